#include "tunnel/netns_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sched.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "common/encoding.h"
#include "daemon/wireguard/uapi_client.h"

extern char** environ;

namespace velmoriad::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string mustRun(const std::vector<std::string>& argv) {
  auto outcome = runProcess(argv);
  std::string line;
  for (const auto& a : argv) line += a + " ";
  // A failing command records a non-fatal test failure with its command line and output but still
  // returns, so the test carries on.
  EXPECT_FALSE(outcome.error) << line << "-> " << outcome.error.value_or("") << "\n" << outcome.output;
  return outcome.output;
}

pid_t spawnIn(const std::string& ns, const std::vector<std::string>& command, const std::string& logPath) {
  std::vector<std::string> argv{"ip", "netns", "exec", ns};
  argv.insert(argv.end(), command.begin(), command.end());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // O_TRUNC starts the log afresh on each spawn, unlike the appending log of ChildProcess.
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "ip", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

void inNetns(const std::string& ns, const std::function<void()>& fn) {
  // setns changes only the calling thread's namespace, so a new thread is used and the caller's
  // thread stays where it was.
  std::thread worker([&] {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    // A failed assertion here returns from the lambda only: fn is not run and the test is marked
    // failed.
    ASSERT_GE(fd, 0) << "no namespace " << ns;
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0) << "setns " << ns;
    ::close(fd);
    fn();
  });
  // Joining before returning keeps the references captured by the thread valid.
  worker.join();
}

NamespacePair::NamespacePair(std::string a, std::string b) : first(std::move(a)), second(std::move(b)) {
  mustRun({"ip", "netns", "add", first});
  mustRun({"ip", "netns", "add", second});
  // Each veth end is named vt-<namespace> and placed in its namespace, so the two names must
  // differ.
  mustRun({"ip", "link", "add", "vt-" + first, "netns", first, "type", "veth", "peer", "name", "vt-" + second,
           "netns", second});
  mustRun({"ip", "-n", first, "address", "add", std::string(kFirstUnderlay) + "/24", "dev", "vt-" + first});
  mustRun({"ip", "-n", second, "address", "add", std::string(kSecondUnderlay) + "/24", "dev", "vt-" + second});
  for (const auto& ns : {first, second}) {
    mustRun({"ip", "-n", ns, "link", "set", "lo", "up"});
    mustRun({"ip", "-n", ns, "link", "set", "vt-" + ns, "up"});
  }
}

NamespacePair::~NamespacePair() {
  // runProcess rather than mustRun, so a namespace that is already gone does not fail the test
  // during cleanup.
  runProcess({"ip", "netns", "delete", first});
  runProcess({"ip", "netns", "delete", second});
}

DaemonUnderTest::DaemonUnderTest(std::string nsName, std::string name) : ns(std::move(nsName)) {
  std::string templ = (fs::temp_directory_path() / ("velmoriad-" + name + "-XXXXXX")).string();
  dir_ = ::mkdtemp(templ.data());
  // start() runs this copy and later reads the token file from the same directory.
  fs::copy_file(VELMORIAD_DAEMON_BINARY, dir_ / "velmoriad-daemon");
}

DaemonUnderTest::~DaemonUnderTest() {
  if (pid_ > 0) stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

bool DaemonUnderTest::start() {
  std::string exe = (dir_ / "velmoriad-daemon").string();
  std::string logPath = (dir_ / "daemon.log").string();
  // `ip netns exec` gives the daemon a mount namespace of its own; a tmpfs on
  // /run/wireguard there keeps its wireguard-go socket apart from the others'.
  pid_ = spawnIn(ns, {"sh", "-c", "mkdir -p /run/wireguard && mount -t tmpfs tmpfs /run/wireguard && exec \"$0\"", exe},
                 logPath);
  if (pid_ < 0) return false;
  return eventually([&] {
    std::ifstream in(dir_ / "velmoriad_daemon.token");
    // The token is read again on every attempt until it has 64 characters and /ping answers 200,
    // all within 5 s.
    if (!(in >> token_) || token_.size() != 64) return false;
    HttpReply reply;
    inNetns(ns, [&] {
      httplib::Client cli("127.0.0.1", 51400);
      auto res = cli.Get("/ping");
      if (res) reply.status = res->status;
    });
    return reply.status == 200;
  }, 5000);
}

HttpReply DaemonUnderTest::request(const std::string& path, const std::string& body) const {
  HttpReply reply;
  inNetns(ns, [&] {
    httplib::Client cli("127.0.0.1", 51400);
    cli.set_connection_timeout(5);
    cli.set_read_timeout(30);
    httplib::Headers headers{{"X-Velmoriad-Token", token_}};
    auto res = cli.Post(path.c_str(), headers, body, "application/json");
    // Without an answer the reply keeps its default status and an empty body.
    if (res) {
      reply.status = res->status;
      reply.body = res->body;
    }
  });
  return reply;
}

int DaemonUnderTest::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Polls for about 5 s after SIGTERM; if the daemon is still running, kill() ends it and -1 is
  // returned.
  bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 5000);
  if (!ended) {
    kill();
    return -1;
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void DaemonUnderTest::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string DaemonUnderTest::log() const {
  std::ifstream in(dir_ / "daemon.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string DaemonUnderTest::deviceDump() const {
  // /proc/<pid>/root sees the daemon's own mount namespace, where the tmpfs holding its UAPI
  // socket is mounted.
  std::string socket = "/proc/" + std::to_string(pid_) + "/root/run/wireguard/Velmoriad-LAN.sock";
  auto reply = wg::uapiRequest(socket, "get=1\n\n", 5000ms);
  EXPECT_TRUE(reply.ok()) << reply.error.value_or("");
  return reply.value.body;
}

std::vector<std::pair<pid_t, std::string>> processesIn(const std::string& ns) {
  std::vector<std::pair<pid_t, std::string>> found;
  auto outcome = runProcess({"ip", "netns", "pids", ns});
  std::istringstream pids(outcome.output);
  pid_t pid;
  while (pids >> pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    // The comm file holds the process name on one line; a PID that has exited meanwhile gives an
    // empty name.
    std::getline(comm, name);
    found.emplace_back(pid, name);
  }
  return found;
}

bool linkExists(const std::string& ns, const std::string& name) {
  return !runProcess({"ip", "-n", ns, "link", "show", "dev", name}).error;
}

bool pingFrom(const std::string& ns, const std::string& address) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Up to three single pings with a 2 s wait each, to allow for a handshake still in progress.
    if (!runProcess({"ip", "netns", "exec", ns, "ping", "-c", "1", "-W", "2", address}).error) return true;
  }
  return false;
}

bool eventually(const std::function<bool()>& condition, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // The condition is checked before the deadline, so it is always tried at least once even with
    // a zero timeout.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

KeyPair newKeyPair() {
  if (sodium_init() < 0) ADD_FAILURE() << "sodium_init";
  unsigned char priv[32], pub[32];
  randombytes_buf(priv, sizeof priv);
  // X25519 clamping: the three low bits are cleared, the top bit cleared and the next one set.
  priv[0] &= 248;
  priv[31] &= 127;
  priv[31] |= 64;
  crypto_scalarmult_base(pub, priv);
  // Brace order: private key hex, private key Base64, public key Base64, public key hex.
  return {hexEncode(priv, 32), base64Encode(priv, 32), base64Encode(pub, 32), hexEncode(pub, 32)};
}

std::string upBody(const std::string& virtualIP, const std::string& privateKey) {
  return nlohmann::json{{"virtual_ip", virtualIP}, {"private_key", privateKey}}.dump();
}

std::string peerBody(const std::string& publicKey, const std::string& endpoint, const std::string& virtualIP) {
  return nlohmann::json{{"public_key", publicKey}, {"endpoint", endpoint}, {"virtual_ip", virtualIP}}.dump();
}

}  // namespace velmoriad::test
