#pragma once
// The operating system's network settings for the tunnel: two inbound firewall
// rules and the adapter's address. Called with Program::mu held.
#include <string>

namespace velmoriad::daemon {

inline constexpr const char* kAdapterName = "Velmoriad-LAN";
inline constexpr const char* kRuleVirtualNetwork = "Velmoriad_VPN";  // all traffic to 10.99.0.0/24
inline constexpr const char* kRuleWireGuardPort = "Velmoriad_WG_UDP";  // UDP to port 51820
inline constexpr const char* kVirtualNetwork = "10.99.0.0/24";
inline constexpr int kWireGuardPort = 51820;

// Opens the firewall (each rule exactly once) and gives the adapter its address
// with a /24 mask. Failures are logged, never reported.
void osConfigureNetwork(const std::string& adapterName, const std::string& virtualIP);

// Removes both firewall rules; the address goes with the adapter.
void osCleanupNetwork();

// Writes the carried tunnel library beside the executable when it is missing
// (Windows only) and makes the executable's directory the working directory.
void osExtractDLL();

}  // namespace velmoriad::daemon
