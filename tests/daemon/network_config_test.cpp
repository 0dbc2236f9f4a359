// Firewall rules and the adapter's address, read back with nft and ip inside the
// test's own network namespace. A plain TUN interface stands in for the tunnel adapter.
#include <gtest/gtest.h>

#include "common/process.h"
#include "daemon/network.h"
#include "daemon_harness.h"

namespace velmoriad::testing {
namespace {

// Counts how often the rule's comment appears in the whole nft listing. If nft fails, the output
// is empty and the count is 0.
int countRules(const std::string& name) {
  auto listing = runProcess({"nft", "list", "ruleset"}).output;
  std::string marker = "comment \"" + name + "\"";
  int n = 0;
  // The search restarts one past each hit, so every occurrence is counted.
  for (auto pos = listing.find(marker); pos != std::string::npos; pos = listing.find(marker, pos + 1)) ++n;
  return n;
}

class NetworkConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    // Any adapter left over from an earlier run is removed first, and its error is ignored.
    runProcess({"ip", "link", "del", daemon::kAdapterName});
    auto made = runProcess({"ip", "tuntap", "add", "dev", daemon::kAdapterName, "mode", "tun"});
    ASSERT_FALSE(made.error) << made.output;
  }
  void TearDown() override {
    runProcess({"ip", "link", "del", daemon::kAdapterName});
    // Cleanup in TearDown keeps rules from leaking into later tests, even when an assertion stops
    // a test early.
    daemon::osCleanupNetwork();
  }
};

TEST_F(NetworkConfig, RepeatedConfigurationKeepsOneRuleOfEachAndSetsTheAddress) {
  // The address changes once and then repeats, which exercises both replacing and reapplying the
  // configuration.
  for (const char* ip : {"10.99.0.9", "10.99.0.5", "10.99.0.5"}) {
    daemon::osConfigureNetwork(daemon::kAdapterName, ip);
  }
  // Three configurations leave one rule of each kind, so configuring replaces rules rather than
  // appending them.
  EXPECT_EQ(countRules("Velmoriad_VPN"), 1);
  EXPECT_EQ(countRules("Velmoriad_WG_UDP"), 1);
  auto ruleset = runProcess({"nft", "list", "ruleset"}).output;
  EXPECT_NE(ruleset.find("ip daddr 10.99.0.0/24 accept comment \"Velmoriad_VPN\""), std::string::npos) << ruleset;
  EXPECT_NE(ruleset.find("udp dport 51820 accept comment \"Velmoriad_WG_UDP\""), std::string::npos) << ruleset;

  // The last address replaces the earlier ones, with a /24 prefix.
  auto addrs = runProcess({"ip", "-4", "-o", "address", "show", "dev", daemon::kAdapterName}).output;
  EXPECT_NE(addrs.find("inet 10.99.0.5/24"), std::string::npos) << addrs;
  EXPECT_EQ(addrs.find("10.99.0.9"), std::string::npos) << addrs;

  daemon::osCleanupNetwork();
  EXPECT_EQ(countRules("Velmoriad_VPN"), 0);
  EXPECT_EQ(countRules("Velmoriad_WG_UDP"), 0);
  daemon::osCleanupNetwork();  // nothing left to remove is not a failure
}

TEST_F(NetworkConfig, CleanupLeavesOtherRulesAlone) {
  // A separate table with a rule commented "keep" plays the part of another program's firewall
  // rules.
  runProcess({"nft", "add", "table", "inet", "other"});
  runProcess({"nft", "add", "chain", "inet", "other", "input",
              "{ type filter hook input priority 0 ; policy accept ; }"});
  runProcess({"nft", "add", "rule", "inet", "other", "input", "tcp", "dport", "22", "accept", "comment",
              "\"keep\""});
  daemon::osConfigureNetwork(daemon::kAdapterName, "10.99.0.3");
  daemon::osCleanupNetwork();
  EXPECT_EQ(countRules("keep"), 1);
  // The test removes its own table, since TearDown cleans up only the daemon's rules.
  runProcess({"nft", "delete", "table", "inet", "other"});
}

// The daemon and the directly configured rules share the test's network namespace, so /down acts
// on them.
TEST_F(NetworkConfig, DownRouteRemovesTheRulesOnlyWithTheToken) {
  DaemonHarness d;
  ASSERT_TRUE(d.start());
  daemon::osConfigureNetwork(daemon::kAdapterName, "10.99.0.5");
  ASSERT_EQ(countRules("Velmoriad_VPN"), 1);

  auto refused = d.request("/down", std::nullopt);
  ASSERT_TRUE(refused);
  // Without the token the request is refused, and the rules stay in place.
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(countRules("Velmoriad_VPN"), 1);

  // A second /down, with nothing left to remove, still answers 200.
  for (int i = 0; i < 2; ++i) {
    auto r = d.request("/down", d.token());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(countRules("Velmoriad_VPN"), 0);
    EXPECT_EQ(countRules("Velmoriad_WG_UDP"), 0);
  }
}

TEST_F(NetworkConfig, AddressFailureIsLoggedWithTheCommandOutput) {
  ::testing::internal::CaptureStderr();
  // ip fails on an adapter that does not exist. The error is logged with the exit status and the
  // command output, and the success line is not written.
  daemon::osConfigureNetwork("no-such-adapter", "10.99.0.5");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[UP] Error configurando IP: exit status 1, output: "), std::string::npos) << log;
  EXPECT_EQ(log.find("IP configurada correctamente"), std::string::npos);
}

}  // namespace
}  // namespace velmoriad::testing
