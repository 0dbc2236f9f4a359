#pragma once
// Settings of a network interface by name (MTU, up), through the socket ioctls.
#include <string>

#include "common/error.h"

namespace velmoriad::wg {

Error setLinkMtu(const std::string& name, int mtu);
Error setLinkUp(const std::string& name);

}  // namespace velmoriad::wg
