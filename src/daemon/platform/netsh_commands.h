#pragma once
// The netsh argument lists that configure Windows for the tunnel. Pure, so that
// they are tested on every OS.
#include <string>
#include <vector>

namespace velmoriad::daemon::netsh {

using Argv = std::vector<std::string>;

// Each list starts with "netsh".
Argv deleteRuleVirtualNetwork();
Argv deleteRuleWireGuardPort();
Argv addRuleVirtualNetwork();
Argv addRuleWireGuardPort();
Argv setAdapterAddress(const std::string& adapterName, const std::string& virtualIP);

}  // namespace velmoriad::daemon::netsh
