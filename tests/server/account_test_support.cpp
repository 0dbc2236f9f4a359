/*
 * Runs velmoriad-server as a child process and talks to it over HTTP on loopback. Each server gets
 * a free port and its own temporary folder, which holds the database and log. The ServerProcess
 * constructor forks and execs the server, then polls GET /auth/me through ApiClient until any HTTP
 * answer arrives. The destructor sends SIGTERM, reaps the child and deletes the folder. kApiKey is
 * given to the child in its environment and sent as a header on every ApiClient request.
 * registerAccount combines ApiClient with uniqueEmail to make accounts that do not clash between
 * tests.
 */
#include "account_test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace velmoriad::testing {

// Binds port 0 so the kernel picks a free port, reads the port back with getsockname, then closes
// the socket. Returns 0 on any failure.
int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // Short-circuit order: a failed socket skips bind, so close runs only on a valid descriptor.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  ::close(fd);
  // sin_port is in network byte order.
  return ntohs(addr.sin_port);
}

ServerProcess::ServerProcess(std::vector<std::string> extraArgs) {
  // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array.
  char pattern[] = "/tmp/velmoriad-accounts-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  port_ = freeLoopbackPort();
  // The relay port is only a free number passed to the server.
  int relayPort = freeLoopbackPort();
  // The hash options of 1 op and 64 KiB keep registration and sign-in fast. Caller arguments are
  // appended after these defaults.
  std::vector<std::string> args = {VELMORIAD_SERVER_BIN,
                                   "--listen",
                                   "127.0.0.1:" + std::to_string(port_),
                                   "--relay-host",
                                   "127.0.0.1",
                                   "--relay-port",
                                   std::to_string(relayPort),
                                   "--db",
                                   dbPath().string(),
                                   "--http-threads",
                                   "16",
                                   "--pwhash-ops",
                                   "1",
                                   "--pwhash-mem-kib",
                                   "64"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());

  // The child sets the API key, sends stderr to server.log and execs the server. _exit(127) runs
  // only if exec fails.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setenv("VELMORIAD_API_KEY", kApiKey, 1);
    std::string logPath = (dir_ / "server.log").string();
    if (FILE* f = std::freopen(logPath.c_str(), "w", stderr)) (void)f;
    // execv needs mutable char* entries ending in nullptr; data() on a non-const string gives
    // that.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // Ready once it answers; at most 10 s.
  ApiClient api(port_);
  // Any non-zero status means the server answered; a tokenless /auth/me gets 401, which counts. If
  // the child has already exited, pid_ becomes -1, so running() is false and the destructor sends
  // no signal.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (api.call("GET", "/auth/me").status != 0) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    // At 20 ms per try, the loop makes about 500 tries in 10 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Reached on timeout or early exit. The failure does not stop the test, and the object is still
  // built.
  ADD_FAILURE() << "velmoriad-server did not start; log in " << (dir_ / "server.log");
}

ServerProcess::~ServerProcess() {
  // Skipped when startup already found the child gone.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // The error_code overload keeps remove_all from throwing inside a destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

Reply ApiClient::call(const std::string& method, const std::string& path, const json& body,
                      const std::string& token) const {
  // Each call uses a new client, with a 2 s connect timeout and a 10 s read timeout.
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(2);
  client.set_read_timeout(10);
  httplib::Headers headers = {{"X-API-Key", kApiKey}};
  // An empty token sends no Authorization header at all.
  if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
  std::string payload = body.is_null() ? std::string() : body.dump();
  // Starts as a failed result, so a method other than the four below gives status 0.
  httplib::Result result{nullptr, httplib::Error::Unknown};
  if (method == "GET") {
    result = client.Get(path.c_str(), headers);
  } else if (method == "POST") {
    result = client.Post(path.c_str(), headers, payload, "application/json");
  } else if (method == "PATCH") {
    result = client.Patch(path.c_str(), headers, payload, "application/json");
  } else if (method == "DELETE") {
    result = client.Delete(path.c_str(), headers, payload, "application/json");
  }
  Reply reply;
  // No connection leaves status 0 and body null.
  if (!result) return reply;
  reply.status = result->status;
  // Parsing without exceptions: a body that is not JSON, such as an empty one, is discarded and
  // then replaced by null.
  reply.body = json::parse(result->body, nullptr, /*allow_exceptions=*/false);
  if (reply.body.is_discarded()) reply.body = nullptr;
  return reply;
}

std::string uniqueEmail(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "@example.org";
}

Account registerAccount(const ApiClient& api, const std::string& prefix, const std::string& password) {
  Account account;
  account.email = uniqueEmail(prefix);
  // The prefix is also sent as the account's name.
  auto reply = api.call("POST", "/auth/registro",
                        json{{"email", account.email}, {"password", password}, {"nombre", prefix}});
  EXPECT_EQ(reply.status, 200) << reply.body.dump();
  // On refusal the token and id stay empty; the EXPECT above has already failed the test.
  if (reply.status == 200) {
    account.token = reply.body.value("token", "");
    account.id = reply.body["usuario"].value("id", "");
  }
  return account;
}

}  // namespace velmoriad::testing
