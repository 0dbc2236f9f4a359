/*
 * Checks the argument vectors the netsh helpers build, comparing them element by element, for
 * deleting and adding the two firewall rules and for setting the adapter's static address. Each
 * command is an Argv, not a single command line, so every value stays one argument.
 */
#include "daemon/platform/netsh_commands.h"

#include <gtest/gtest.h>

namespace velmoriad::daemon::netsh {
namespace {

TEST(NetshCommands, FirewallRulesAreDeletedThenAddedWithExactArguments) {
  // The delete commands use the same rule names as the add commands, so deleting first clears
  // earlier copies of a rule.
  EXPECT_EQ(deleteRuleVirtualNetwork(),
            (Argv{"netsh", "advfirewall", "firewall", "delete", "rule", "name=Velmoriad_VPN"}));
  EXPECT_EQ(deleteRuleWireGuardPort(),
            (Argv{"netsh", "advfirewall", "firewall", "delete", "rule", "name=Velmoriad_WG_UDP"}));
  EXPECT_EQ(addRuleVirtualNetwork(),
            (Argv{"netsh", "advfirewall", "firewall", "add", "rule", "name=Velmoriad_VPN", "dir=in",
                  "action=allow", "localip=10.99.0.0/24", "protocol=ANY"}));
  EXPECT_EQ(addRuleWireGuardPort(),
            (Argv{"netsh", "advfirewall", "firewall", "add", "rule", "name=Velmoriad_WG_UDP", "dir=in",
                  "action=allow", "protocol=UDP", "localport=51820"}));
}

TEST(NetshCommands, AdapterNameAndAddressStayOneArgumentEach) {
  EXPECT_EQ(setAdapterAddress("Velmoriad-LAN", "10.99.0.5"),
            (Argv{"netsh", "interface", "ipv4", "set", "address", "name=Velmoriad-LAN", "static",
                  "10.99.0.5", "255.255.255.0"}));
  // A space in the name or the address is neither split nor quoted: the vector still has 9
  // entries.
  Argv spaced = setAdapterAddress("My LAN", "10.99.0.7 extra");
  ASSERT_EQ(spaced.size(), 9u);
  EXPECT_EQ(spaced[5], "name=My LAN");
  EXPECT_EQ(spaced[7], "10.99.0.7 extra");
}

}  // namespace
}  // namespace velmoriad::daemon::netsh
