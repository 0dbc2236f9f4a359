// The WireGuard layer against a real wireguard-go, inside the test's own
// network namespace: adapter, device, UAPI set/get and their error texts, and
// the clean-up that closing must leave behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "common/process.h"
#include "daemon/wireguard/device.h"
#include "tunnel/netns_support.h"

namespace velmoriad::test {
namespace {

const std::string kKeyHex = "b8e93c5f46ce478425d5ee0fd2f1cbcebcc5ded1a66064b7a361b7cc9d032a60";

// Read through iproute2: /sys shows the host's interfaces, not this namespace's.
int linkMtu(const std::string& name) {
  auto out = runProcess({"ip", "-o", "link", "show", "dev", name}).output;
  auto pos = out.find(" mtu ");
  return pos == std::string::npos ? -1 : std::stoi(out.substr(pos + 5));
}

bool linkIsUp(const std::string& name) {
  auto out = runProcess({"ip", "-o", "link", "show", "dev", name}).output;
  return out.find(",UP") != std::string::npos || out.find("<UP") != std::string::npos;
}

bool portFree(int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// No child of this process is left, running or unreaped.
bool noChildren() {
  errno = 0;
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

struct CollectingLogger {
  std::mutex mu;
  std::vector<std::string> lines;
  wg::Logger logger() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu);
      lines.push_back(line);
    };
  }
  bool sawPrefix(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& l : lines) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
};

class WireGuardDevice : public ::testing::Test {
 protected:
  CollectingLogger log;
  std::shared_ptr<wg::TunAdapter> adapter;
  std::unique_ptr<wg::Device> device;

  void SetUp() override {
    auto created = wg::createTunAdapter("wgtest0", 1360);
    ASSERT_TRUE(created.ok()) << created.error.value_or("");
    adapter = created.value;
    auto dev = wg::createDevice(adapter, log.logger());
    ASSERT_TRUE(dev.ok()) << dev.error.value_or("");
    device = std::move(dev.value);
  }

  void TearDown() override {
    if (device) device->close();
  }
};

TEST_F(WireGuardDevice, CarriesTheAdapterUntilClosed) {
  // wireguard-go sets an MTU of its own on start; the adapter's stays.
  EXPECT_EQ(linkMtu("wgtest0"), 1360);

  ASSERT_FALSE(device->set("private_key=" + kKeyHex + "\nlisten_port=51820\n"));
  auto dump = device->get();
  ASSERT_TRUE(dump.ok()) << dump.error.value_or("");
  EXPECT_EQ(dump.value, "private_key=" + kKeyHex + "\nlisten_port=51820\n");
  EXPECT_FALSE(portFree(51820));

  EXPECT_FALSE(linkIsUp("wgtest0"));
  ASSERT_FALSE(device->up());
  EXPECT_TRUE(linkIsUp("wgtest0"));

  device->close();
  EXPECT_EQ(if_nametoindex("wgtest0"), 0u);
  EXPECT_TRUE(portFree(51820));
  EXPECT_TRUE(noChildren());

  device->close();  // a second close changes nothing
  EXPECT_TRUE(device->set("listen_port=51820\n"));
  EXPECT_FALSE(device->get().ok());
}

TEST_F(WireGuardDevice, RefusedSetsComeBackWithReadableReasons) {
  struct Case {
    std::string config;
    std::string reasonStart;
  };
  const Case cases[] = {
      {"private_key=zz\n", "IPC error -22: failed to set private_key"},
      {"listen_port=notaport\n", "IPC error -22: "},
      {"public_key=" + kKeyHex + "\nendpoint=peer.example:51820\n", "IPC error -22: "},
      {"no_such_key=1\n", "IPC error -22: "},
      {"listen_port=51820\n\nprivate_key=" + kKeyHex + "\n", "configuration text holds an empty line"},
  };
  for (const auto& c : cases) {
    auto err = device->set(c.config);
    ASSERT_TRUE(err) << c.config;
    EXPECT_EQ(err->rfind(c.reasonStart, 0), 0u) << c.config << " -> " << *err;
  }
  // The device's own error lines reach the logger, without wireguard-go's prefix.
  EXPECT_TRUE(log.sawPrefix("IPC error -22: failed to set private_key"));
  // The device still answers.
  EXPECT_TRUE(device->get().ok());
}

TEST_F(WireGuardDevice, TakenPortIsAnError) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(51820);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto err = device->set("private_key=" + kKeyHex + "\nlisten_port=51820\n");
  ::close(fd);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->rfind("IPC error -98: ", 0), 0u) << *err;
  EXPECT_NE(err->find("address already in use"), std::string::npos) << *err;
}

TEST(WireGuardAdapter, CreationFailuresAreErrors) {
  EXPECT_FALSE(wg::createTunAdapter("a-name-far-too-long-for-linux", 1360).ok());
  EXPECT_FALSE(wg::createTunAdapter("", 1360).ok());
  auto first = wg::createTunAdapter("wgtest1", 1360);
  ASSERT_TRUE(first.ok());
  // The name is taken while the first adapter is open.
  auto second = wg::createTunAdapter("wgtest1", 1360);
  EXPECT_FALSE(second.ok());
  first.value->close();
  EXPECT_EQ(if_nametoindex("wgtest1"), 0u);

  // A device needs an open adapter.
  EXPECT_FALSE(wg::createDevice(first.value, nullptr).ok());
  EXPECT_TRUE(noChildren());
}

// A daemon killed by SIGKILL leaves its device's socket file behind; the next
// device of that name must still start.
TEST(WireGuardAdapter, DeviceStartsOverAStaleSocket) {
  ::mkdir("/run/wireguard", 0755);
  const std::string path = "/run/wireguard/wgtest2.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);  // the file stays, nobody listens

  auto adapter = wg::createTunAdapter("wgtest2", 1360);
  ASSERT_TRUE(adapter.ok()) << adapter.error.value_or("");
  auto device = wg::createDevice(adapter.value, nullptr);
  ASSERT_TRUE(device.ok()) << device.error.value_or("");
  EXPECT_TRUE(device.value->get().ok());
  device.value->close();
  EXPECT_TRUE(noChildren());
}

// Another process answering UAPI on the socket path of our adapter's name is
// never taken for our device.
TEST(WireGuardAdapter, ForeignSocketOfTheSameNameIsNotOurDevice) {
  ::mkdir("/run/wireguard", 0755);
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", "/run/wireguard/wgtest3.sock");
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  std::atomic<bool> done{false};
  // Answers every request like a healthy device would.
  std::thread impostor([&] {
    while (!done) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int conn = ::accept(listener, nullptr, nullptr);
      std::string request;
      char buf[512];
      ssize_t n;
      while (request.find("\n\n") == std::string::npos && (n = ::read(conn, buf, sizeof buf)) > 0) {
        request.append(buf, static_cast<std::size_t>(n));
      }
      (void)!::send(conn, "errno=0\n\n", 9, MSG_NOSIGNAL);
      ::close(conn);
    }
  });

  auto adapter = wg::createTunAdapter("wgtest3", 1360);
  ASSERT_TRUE(adapter.ok());
  auto device = wg::createDevice(adapter.value, nullptr);
  done = true;
  impostor.join();
  ::close(listener);
  EXPECT_FALSE(device.ok());
  if (device.ok()) device.value->close();
  EXPECT_TRUE(noChildren());
}

}  // namespace
}  // namespace velmoriad::test
