// The daemon's tunnel routes against real wireguard-go devices, with two
// daemons in two network namespaces joined by a veth pair.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "tunnel/netns_support.h"

namespace velmoriad::test {
namespace {

using namespace std::chrono_literals;

// The TUN adapter's name as the daemon creates it, searched for in iproute2 output.
constexpr const char* kAdapter = "Velmoriad-LAN";
const std::string kFirstEndpoint = std::string(NamespacePair::kFirstUnderlay) + ":51820";
const std::string kSecondEndpoint = std::string(NamespacePair::kSecondUnderlay) + ":51820";

// A bool adds as 0 or 1, so this counts the entries named exactly wireguard-go.
int countWireGuardGo(const std::string& ns) {
  int count = 0;
  for (const auto& [pid, name] : processesIn(ns)) count += name == "wireguard-go";
  return count;
}

// The two rule names are expected to come and go together: a listing with only one of them fails
// the current test through the EXPECT, and the result is true only when both are present.
bool firewallRulesPresent(const std::string& ns) {
  auto listing = runProcess({"ip", "netns", "exec", ns, "nft", "list", "ruleset"}).output;
  bool vpn = listing.find("\"Velmoriad_VPN\"") != std::string::npos;
  bool udp = listing.find("\"Velmoriad_WG_UDP\"") != std::string::npos;
  EXPECT_EQ(vpn, udp) << listing;
  return vpn && udp;
}

// Members are built in declaration order, so the namespaces exist before the daemons are
// constructed, and are destroyed in reverse, so the daemons go before their namespaces are
// removed.
class TunnelRoutes : public ::testing::Test {
 protected:
  NamespacePair nets{"velA", "velB"};
  DaemonUnderTest a{"velA", "a"};
  DaemonUnderTest b{"velB", "b"};
  KeyPair keyA = newKeyPair();
  KeyPair keyB = newKeyPair();

  // A daemon that never answers ends the test here, with its log in the failure message.
  void SetUp() override {
    ASSERT_TRUE(a.start()) << a.log();
    ASSERT_TRUE(b.start()) << b.log();
  }

  void TearDown() override {
    // The daemons' logs are printed only for a failed test.
    if (HasFailure()) {
      std::cerr << "--- daemon a\n" << a.log() << "--- daemon b\n" << b.log();
    }
  }

  // Both tunnels up and each the other's peer.
  void connectBoth() {
    // Each side needs "/up" before "/add_peer", which otherwise answers 400. An ASSERT here
    // returns only from this helper, so the calling test goes on after a failure.
    ASSERT_EQ(a.request("/up", upBody("10.99.0.1", keyA.privateHex)).status, 200);
    ASSERT_EQ(b.request("/up", upBody("10.99.0.2", keyB.privateHex)).status, 200);
    ASSERT_EQ(a.request("/add_peer", peerBody(keyB.publicBase64, kSecondEndpoint, "10.99.0.2")).status, 200);
    ASSERT_EQ(b.request("/add_peer", peerBody(keyA.publicBase64, kFirstEndpoint, "10.99.0.1")).status, 200);
  }
};

TEST_F(TunnelRoutes, PeersReachEachOtherOverTheirVirtualAddresses) {
  connectBoth();
  EXPECT_TRUE(pingFrom("velA", "10.99.0.2"));
  EXPECT_TRUE(pingFrom("velB", "10.99.0.1"));

  // The adapter is a real TUN interface with the tunnel's MTU and address.
  auto link = mustRun({"ip", "-n", "velA", "-o", "address", "show", "dev", kAdapter});
  // The adapter holds the /24 prefix, while each peer is allowed only its own /32.
  EXPECT_NE(link.find("10.99.0.1/24"), std::string::npos) << link;
  auto details = mustRun({"ip", "-n", "velA", "-d", "link", "show", "dev", kAdapter});
  // The trailing space keeps a longer MTU such as 13600 from matching.
  EXPECT_NE(details.find("mtu 1360 "), std::string::npos) << details;
  EXPECT_NE(details.find("tun type tun"), std::string::npos) << details;
  EXPECT_TRUE(firewallRulesPresent("velA"));

  // "/debug" shows the peer and the port, never a secret key.
  auto debug = a.request("/debug");
  EXPECT_EQ(debug.status, 200);
  EXPECT_NE(debug.body.find("listen_port=51820\n"), std::string::npos) << debug.body;
  EXPECT_NE(debug.body.find("public_key=" + keyB.publicHex + "\n"), std::string::npos) << debug.body;
  EXPECT_NE(debug.body.find("endpoint=" + kSecondEndpoint + "\n"), std::string::npos) << debug.body;
  EXPECT_NE(debug.body.find("allowed_ip=10.99.0.2/32\n"), std::string::npos) << debug.body;
  EXPECT_NE(debug.body.find("persistent_keepalive_interval=12\n"), std::string::npos) << debug.body;
  // Neither the key's name nor this daemon's own private key in hex may appear anywhere in the
  // reply.
  EXPECT_EQ(debug.body.find("private_key"), std::string::npos) << debug.body;
  EXPECT_EQ(debug.body.find(keyA.privateHex), std::string::npos);
  // The body must end with an empty line: at least two characters, and the last two are both
  // newlines.
  ASSERT_GE(debug.body.size(), 2u);
  EXPECT_EQ(debug.body.substr(debug.body.size() - 2), "\n\n");
}

TEST_F(TunnelRoutes, SecondUpLeavesOneAdapterWithTheNewKeyAndNoPeers) {
  connectBoth();
  KeyPair second = newKeyPair();
  ASSERT_EQ(a.request("/up", upBody("10.99.0.1", second.privateHex)).status, 200);

  auto links = mustRun({"ip", "-n", "velA", "-o", "link", "show"});
  std::size_t adapters = 0;
  // Each link is one line of the listing, so an old adapter left beside the new one would raise
  // the count above one.
  for (auto pos = links.find(kAdapter); pos != std::string::npos; pos = links.find(kAdapter, pos + 1)) ++adapters;
  EXPECT_EQ(adapters, 1u) << links;
  EXPECT_EQ(countWireGuardGo("velA"), 1);

  auto dump = a.deviceDump();
  EXPECT_NE(dump.find("private_key=" + second.privateHex + "\n"), std::string::npos) << dump;
  // No public_key line: peers from the replaced device are not carried over.
  EXPECT_EQ(dump.find("public_key="), std::string::npos) << dump;
  EXPECT_TRUE(firewallRulesPresent("velA"));
}

TEST_F(TunnelRoutes, DownRemovesAdapterProcessPortAndRules) {
  // Without a tunnel: still 200, and no rules left behind.
  auto first = a.request("/down");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "");
  EXPECT_FALSE(firewallRulesPresent("velA"));

  connectBoth();
  ASSERT_TRUE(linkExists("velA", kAdapter));
  ASSERT_TRUE(firewallRulesPresent("velA"));

  EXPECT_EQ(a.request("/down").status, 200);
  EXPECT_FALSE(linkExists("velA", kAdapter));
  EXPECT_FALSE(firewallRulesPresent("velA"));
  EXPECT_EQ(countWireGuardGo("velA"), 0);
  auto debug = a.request("/debug");
  // After "/down" the device is gone, so both routes below answer 400 instead of trying the
  // device.
  EXPECT_EQ(debug.status, 400);
  EXPECT_EQ(debug.body, "WireGuard device not initialized\n");
  auto peer = a.request("/add_peer", peerBody(keyB.publicBase64, kSecondEndpoint, "10.99.0.2"));
  EXPECT_EQ(peer.status, 400);
  EXPECT_EQ(peer.body, "interface not up\n");

  // UDP 51820 is free again.
  inNetns("velA", [] {
    // The zero-filled address binds any local address; success shows the device's UDP socket was
    // closed.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(51820);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  });
  // And a new tunnel comes up on it.
  EXPECT_EQ(a.request("/up", upBody("10.99.0.1", keyA.privateHex)).status, 200);
  EXPECT_EQ(a.request("/add_peer", peerBody(keyB.publicBase64, kSecondEndpoint, "10.99.0.2")).status, 200);
  EXPECT_TRUE(pingFrom("velA", "10.99.0.2"));
}

TEST_F(TunnelRoutes, UpWithTakenPortFailsAndLeavesNoTunnel) {
  // Another program holds UDP 51820 in the namespace.
  std::promise<void> bound, release;
  // The holder thread enters the namespace and keeps the port bound until released; "bound" makes
  // sure the port is taken before "/up" is sent, and "release" comes only after the reply.
  std::thread holder([&] {
    inNetns("velA", [&] {
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(51820);
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      bound.set_value();
      release.get_future().wait();
      ::close(fd);
    });
  });
  bound.get_future().wait();
  auto reply = a.request("/up", upBody("10.99.0.1", keyA.privateHex));
  release.set_value();
  holder.join();
  EXPECT_EQ(reply.status, 500);
  // rfind with position 0 tests whether the body starts with the prefix.
  EXPECT_EQ(reply.body.rfind("error configurando WireGuard: ", 0), 0u) << reply.body;
  EXPECT_NE(reply.body.find("address already in use"), std::string::npos) << reply.body;
  // A failed "/up" leaves no adapter, no wireguard-go and no device behind.
  EXPECT_FALSE(linkExists("velA", kAdapter));
  EXPECT_EQ(countWireGuardGo("velA"), 0);
  EXPECT_EQ(a.request("/debug").status, 400);

  // Once the port is free again, "/up" succeeds.
  EXPECT_EQ(a.request("/up", upBody("10.99.0.1", keyA.privateHex)).status, 200);
}

TEST_F(TunnelRoutes, RequestDuringUpWaitsForItsResult) {
  ASSERT_EQ(b.request("/up", upBody("10.99.0.2", keyB.privateHex)).status, 200);
  // "/up" runs on another thread so this one can send "/add_peer" while it is still in progress.
  auto upDone = std::async(std::launch::async, [&] { return a.request("/up", upBody("10.99.0.1", keyA.privateHex)); });
  // Once "/up" has logged its first locked step, it holds the lock: the peer
  // request can only succeed by waiting for the tunnel.
  ASSERT_TRUE(eventually([&] { return a.log().find("[UP] Creando interfaz TUN") != std::string::npos; }, 5000));
  // Sent while "/up" holds the lock; had it not waited, it would have met no tunnel and answered
  // 400.
  auto peer = a.request("/add_peer", peerBody(keyB.publicBase64, kSecondEndpoint, "10.99.0.2"));
  EXPECT_EQ(upDone.get().status, 200);
  EXPECT_EQ(peer.status, 200) << peer.body;
  ASSERT_EQ(b.request("/add_peer", peerBody(keyA.publicBase64, kFirstEndpoint, "10.99.0.1")).status, 200);
  EXPECT_TRUE(pingFrom("velB", "10.99.0.1"));
}

TEST_F(TunnelRoutes, KilledDaemonLeavesNoProcessAndNoAdapter) {
  connectBoth();
  ASSERT_EQ(countWireGuardGo("velA"), 1);
  a.kill();
  // No process at all may remain in the namespace, the daemon's wireguard-go included; polled
  // because the exit is not immediate.
  EXPECT_TRUE(eventually([] { return processesIn("velA").empty(); })) << processesIn("velA").size();
  EXPECT_TRUE(eventually([] { return !linkExists("velA", kAdapter); }));
}

TEST_F(TunnelRoutes, DeviceThatDiesIsReapedAndReplacedByTheNextUp) {
  ASSERT_EQ(a.request("/up", upBody("10.99.0.1", keyA.privateHex)).status, 200);
  pid_t device = -1;
  // The last wireguard-go seen is taken; the test expects only one.
  for (const auto& [pid, name] : processesIn("velA")) {
    if (name == "wireguard-go") device = pid;
  }
  ASSERT_GT(device, 0);
  // The device is killed behind the daemon's back, which still holds it as up.
  ASSERT_EQ(::kill(device, SIGKILL), 0);
  // Reaped at once: no zombie entry stays behind.
  EXPECT_TRUE(eventually([&] { return ::access(("/proc/" + std::to_string(device)).c_str(), F_OK) != 0; }));

  auto debug = a.request("/debug");
  // The daemon still holds a device, so both routes try it and answer 500 rather than 400.
  EXPECT_EQ(debug.status, 500);
  EXPECT_EQ(debug.body.rfind("IpcGet error: ", 0), 0u) << debug.body;
  auto peer = a.request("/add_peer", peerBody(keyB.publicBase64, kSecondEndpoint, "10.99.0.2"));
  EXPECT_EQ(peer.status, 500);
  EXPECT_EQ(peer.body.rfind("wg error: ", 0), 0u) << peer.body;

  // A new "/up" replaces the dead device, and the tunnel works again.
  connectBoth();
  EXPECT_TRUE(pingFrom("velA", "10.99.0.2"));
}

TEST_F(TunnelRoutes, ServiceStopClosesTheTunnelAndKeepsTheRules) {
  connectBoth();
  // On SIGTERM the daemon exits with status 0 after closing the tunnel.
  EXPECT_EQ(a.stop(), 0);
  EXPECT_TRUE(processesIn("velA").empty());
  EXPECT_FALSE(linkExists("velA", kAdapter));
  // Unlike "/down", a service stop leaves the firewall rules in place.
  EXPECT_TRUE(firewallRulesPresent("velA"));
}

TEST_F(TunnelRoutes, AddPeerAnswers) {
  // Before any "/up" the missing tunnel is reported first, whatever the key.
  auto early = a.request("/add_peer", peerBody("not a key", kSecondEndpoint, "10.99.0.2"));
  // The missing tunnel is checked before the key is parsed.
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(early.body, "interface not up\n");

  ASSERT_EQ(a.request("/up", upBody("10.99.0.1", keyA.privateHex)).status, 200);
  struct Case {
    std::string body;
    int status;
    std::string replyStart;
  };
  // Decoding and key failures answer 400; values the daemon accepts but the configuration refuses
  // answer 500 with "wg error: ". A hex public key is refused: this route takes base64.
  const Case cases[] = {
      {"", 400, "invalid json\n"},
      {"{", 400, "invalid json\n"},
      {R"({"public_key": 5})", 400, "invalid json\n"},
      {peerBody("not a key", kSecondEndpoint, "10.99.0.2"), 400, "invalid public_key\n"},
      {peerBody(keyB.publicHex, kSecondEndpoint, "10.99.0.2"), 400, "invalid public_key\n"},
      {peerBody(keyB.publicBase64, "", "10.99.0.2"), 500, "wg error: "},
      {peerBody(keyB.publicBase64, "peer.example:51820", "10.99.0.2"), 500, "wg error: "},
      {peerBody(keyB.publicBase64, "198.51.100.2", "10.99.0.2"), 500, "wg error: "},
      {peerBody(keyB.publicBase64, kSecondEndpoint, "10.99.0.0/24"), 500, "wg error: "},
  };
  for (const auto& c : cases) {
    auto reply = a.request("/add_peer", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body.rfind(c.replyStart, 0), 0u) << c.body << " -> " << reply.body;
  }
  // At least one refused configuration is logged.
  EXPECT_NE(a.log().find("[ADD_PEER] Error IpcSet: "), std::string::npos);

  // The same key twice: both addresses stay allowed, the endpoint is replaced.
  ASSERT_EQ(a.request("/add_peer", peerBody(keyB.publicBase64, "198.51.100.9:4000", "10.99.0.2")).status, 200);
  ASSERT_EQ(a.request("/add_peer", peerBody(keyB.publicBase64, kSecondEndpoint, "10.99.0.3")).status, 200);
  auto debug = a.request("/debug").body;
  EXPECT_NE(debug.find("allowed_ip=10.99.0.2/32\n"), std::string::npos) << debug;
  EXPECT_NE(debug.find("allowed_ip=10.99.0.3/32\n"), std::string::npos) << debug;
  EXPECT_NE(debug.find("endpoint=" + kSecondEndpoint + "\n"), std::string::npos) << debug;
  EXPECT_EQ(debug.find("198.51.100.9"), std::string::npos) << debug;
  // The log shows only the first 8 characters of the public key, followed by "...".
  EXPECT_NE(a.log().find("[ADD_PEER] Aplicando configuración de peer (pubkey=" + keyB.publicBase64.substr(0, 8) +
                         "...)"),
            std::string::npos);
}

TEST_F(TunnelRoutes, UpRefusesBadBodiesAndKeys) {
  ASSERT_EQ(a.request("/up", upBody("10.99.0.1", keyA.privateHex)).status, 200);
  // Decoding failures change nothing: the tunnel stays.
  for (const std::string body : {"", "not json", R"({"private_key": ["x"]})", "[1]"}) {
    auto reply = a.request("/up", body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(reply.body, "invalid json\n") << body;
  }
  EXPECT_TRUE(linkExists("velA", kAdapter));

  // A key in base64 instead of hexadecimal ends with no tunnel at all.
  auto reply = a.request("/up", upBody("10.99.0.1", keyA.privateBase64));
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body.rfind("error configurando WireGuard: ", 0), 0u) << reply.body;
  EXPECT_FALSE(linkExists("velA", kAdapter));
  EXPECT_EQ(countWireGuardGo("velA"), 0);
  EXPECT_EQ(a.request("/debug").status, 400);
}

// A line end inside any field must not add configuration of its own.
TEST_F(TunnelRoutes, InjectedLinesChangeNothing) {
  ASSERT_EQ(a.request("/up", upBody("10.99.0.1", keyA.privateHex)).status, 200);
  ASSERT_EQ(a.request("/add_peer", peerBody(keyB.publicBase64, kSecondEndpoint, "10.99.0.2")).status, 200);
  // A key that no request should ever be able to add, looked for in the dump afterwards.
  const std::string stranger = newKeyPair().publicHex;
  // The extra lines try to move the port, add a peer and allow every address.
  const std::string extra = "\nlisten_port=4444\npublic_key=" + stranger + "\nallowed_ip=0.0.0.0/0";

  struct Case {
    std::string name;
    std::string body;
    int status;
  };
  // Bad endpoints and addresses fail when the text is built (500); a bad public key already fails
  // to parse (400).
  const Case cases[] = {
      {"endpoint", peerBody(keyB.publicBase64, kSecondEndpoint + extra, "10.99.0.2"), 500},
      {"peer virtual_ip", peerBody(keyB.publicBase64, kSecondEndpoint, "10.99.0.2" + extra), 500},
      {"public_key", peerBody(keyB.publicBase64 + extra, kSecondEndpoint, "10.99.0.2"), 400},
  };
  for (const auto& c : cases) {
    auto reply = a.request("/add_peer", c.body);
    EXPECT_EQ(reply.status, c.status) << c.name << " -> " << reply.body;
  }
  auto dump = a.deviceDump();
  EXPECT_NE(dump.find("private_key=" + keyA.privateHex + "\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("listen_port=51820\n"), std::string::npos) << dump;
  EXPECT_EQ(dump.find(stranger), std::string::npos) << dump;
  EXPECT_EQ(dump.find("0.0.0.0/0"), std::string::npos) << dump;

  // In "/up" the key is refused; the address never reaches a configuration text.
  auto keyReply = a.request("/up", upBody("10.99.0.1", keyA.privateHex + extra));
  EXPECT_EQ(keyReply.status, 500) << keyReply.body;
  EXPECT_EQ(keyReply.body.rfind("error configurando WireGuard: ", 0), 0u) << keyReply.body;
  EXPECT_FALSE(linkExists("velA", kAdapter));

  KeyPair fresh = newKeyPair();
  // The "/up" text holds only the key and the port, so lines hidden in the address never reach the
  // device: the dump shows the fresh key, not the injected one, and no peer.
  auto addressReply = a.request("/up", upBody("10.99.0.1" + extra + "\nprivate_key=" + keyA.privateHex, fresh.privateHex));
  EXPECT_EQ(addressReply.status, 200);
  dump = a.deviceDump();
  EXPECT_NE(dump.find("private_key=" + fresh.privateHex + "\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("listen_port=51820\n"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("public_key="), std::string::npos) << dump;
}

}  // namespace
}  // namespace velmoriad::test
