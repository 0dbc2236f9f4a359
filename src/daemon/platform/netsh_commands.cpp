/*
 * Returns the fixed netsh argument lists used on Windows: delete and add for each of the two
 * inbound rules, and setting the adapter's static address. The rule names, network and port match
 * the constants in daemon/network.h.
 */
#include "daemon/platform/netsh_commands.h"

namespace velmoriad::daemon::netsh {

Argv deleteRuleVirtualNetwork() {
  return {"netsh", "advfirewall", "firewall", "delete", "rule", "name=Velmoriad_VPN"};
}

Argv deleteRuleWireGuardPort() {
  return {"netsh", "advfirewall", "firewall", "delete", "rule", "name=Velmoriad_WG_UDP"};
}

Argv addRuleVirtualNetwork() {
  return {"netsh",       "advfirewall",  "firewall",          "add",
          "rule",        "name=Velmoriad_VPN", "dir=in",      "action=allow",
          "localip=10.99.0.0/24", "protocol=ANY"};
}

Argv addRuleWireGuardPort() {
  return {"netsh",  "advfirewall",  "firewall",     "add",          "rule",
          "name=Velmoriad_WG_UDP", "dir=in", "action=allow", "protocol=UDP", "localport=51820"};
}

Argv setAdapterAddress(const std::string& adapterName, const std::string& virtualIP) {
  // The adapter's name and the address stay single arguments whatever they hold.
  return {"netsh", "interface", "ipv4", "set", "address", "name=" + adapterName, "static", virtualIP,
          "255.255.255.0"};
}

}  // namespace velmoriad::daemon::netsh
