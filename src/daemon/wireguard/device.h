#pragma once
// The WireGuard layer as the daemon sees it: a device on a TUN adapter that is
// configured with texts of WireGuard's cross-platform configuration protocol.
#include <string>
#include <string_view>

#include "common/error.h"

namespace velmoriad::wg {

class Device {
 public:
  virtual ~Device() = default;
  // Applies a "set" configuration text.
  virtual Error set(std::string_view config) = 0;
  // The "get" configuration text.
  virtual Result<std::string> get() = 0;
  // Starts listening and exchanging handshakes.
  virtual Error up() = 0;
  // Releases the adapter and the UDP port. Safe to call twice.
  virtual void close() = 0;
};

}  // namespace velmoriad::wg
