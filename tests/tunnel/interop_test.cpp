// Our daemon's tunnel against a plain wireguard-go configured with `wg` from
// wireguard-tools: the daemon must interoperate with the reference tools.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "tunnel/netns_support.h"

namespace velmoriad::test {
namespace {

namespace fs = std::filesystem;

// wireguard-go under its own interface name in the second namespace; its UAPI
// socket lies in the test's shared /run/wireguard, where `wg` finds it.
class ReferencePeer {
 public:
  ReferencePeer(const std::string& ns, const std::string& iface) : ns_(ns), iface_(iface) {
    dir_ = fs::temp_directory_path() / ("velmoriad-ref-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    pid_ = spawnIn(ns, {"wireguard-go", "-f", iface}, (dir_ / "wireguard-go.log").string());
  }
  ~ReferencePeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool ready() const {
    return pid_ > 0 && eventually([&] { return fs::exists("/run/wireguard/" + iface_ + ".sock"); }, 5000);
  }
  // Writes the key to a file of mode 0600, as `wg` wants it.
  std::string keyFile(const std::string& base64) const {
    fs::path path = dir_ / "private.key";
    std::ofstream(path) << base64 << "\n";
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    return path.string();
  }
  std::string wg(std::vector<std::string> args) const {
    std::vector<std::string> argv{"ip", "netns", "exec", ns_, "wg"};
    argv.insert(argv.end(), args.begin(), args.end());
    return mustRun(argv);
  }

 private:
  std::string ns_;
  std::string iface_;
  fs::path dir_;
  pid_t pid_ = -1;
};

TEST(Interoperability, DaemonTunnelTalksToReferenceWireGuard) {
  NamespacePair nets{"velA", "velB"};
  DaemonUnderTest daemon{"velA", "interop"};
  ASSERT_TRUE(daemon.start()) << daemon.log();
  ReferencePeer reference{"velB", "wgref"};
  ASSERT_TRUE(reference.ready());

  KeyPair ours = newKeyPair();
  KeyPair theirs = newKeyPair();
  reference.wg({"set", "wgref", "private-key", reference.keyFile(theirs.privateBase64), "listen-port", "51820",
                "peer", ours.publicBase64, "endpoint", std::string(NamespacePair::kFirstUnderlay) + ":51820",
                "allowed-ips", "10.99.0.1/32"});
  mustRun({"ip", "-n", "velB", "address", "add", "10.99.0.2/24", "dev", "wgref"});
  mustRun({"ip", "-n", "velB", "link", "set", "wgref", "up"});

  ASSERT_EQ(daemon.request("/up", upBody("10.99.0.1", ours.privateHex)).status, 200);
  ASSERT_EQ(daemon.request("/add_peer", peerBody(theirs.publicBase64,
                                                 std::string(NamespacePair::kSecondUnderlay) + ":51820",
                                                 "10.99.0.2"))
                .status,
            200);

  EXPECT_TRUE(pingFrom("velA", "10.99.0.2")) << daemon.log();
  EXPECT_TRUE(pingFrom("velB", "10.99.0.1"));

  // The reference side has completed a handshake with our key.
  auto handshakes = reference.wg({"show", "wgref", "latest-handshakes"});
  auto pos = handshakes.find(ours.publicBase64 + "\t");
  ASSERT_NE(pos, std::string::npos) << handshakes;
  EXPECT_NE(std::stol(handshakes.substr(pos + ours.publicBase64.size() + 1)), 0) << handshakes;
  // Our device has received traffic from the reference peer.
  auto debug = daemon.request("/debug").body;
  EXPECT_NE(debug.find("public_key=" + theirs.publicHex + "\n"), std::string::npos) << debug;
  EXPECT_EQ(debug.find("rx_bytes=0\n"), std::string::npos) << debug;
}

}  // namespace
}  // namespace velmoriad::test
