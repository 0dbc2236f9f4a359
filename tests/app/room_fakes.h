#pragma once
// Fakes for room-session tests, all in-process: a scriptable HTTP server that
// records every request as it arrived on the wire (raw target included) and
// stands in for the coordination server or the daemon, a UDP socket standing
// in for the relay, and a fixture that builds a started App against them.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app_fixture.h"
#include "fake_http_server.h"

namespace velmoriad::app::testing {

using namespace std::chrono_literals;

struct Call {
  std::string method;
  std::string target;  // as sent: path and query, still escaped
  std::string path;    // decoded path, without query
  std::string body;
  httplib::Headers headers;
  std::chrono::steady_clock::time_point at;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool is(const std::string& m, const std::string& prefix) const {
    return method == m && target.rfind(prefix, 0) == 0;
  }
};

struct Answer {
  int status = 200;
  std::string body;
  // Breaks the connection after the headers: a transport failure for the client.
  bool drop = false;
  // Held until the gate opens (bounded by the client's own limit).
  Gate* gate = nullptr;
  std::chrono::milliseconds delay{0};
};

inline Answer json(const nlohmann::json& body, int status = 200) { return {status, body.dump()}; }

class ScriptedServer {
 public:
  using Script = std::function<Answer(const Call&)>;

  // Listens on 127.0.0.1:`port` (0: any free port).
  explicit ScriptedServer(int port = 0) {
    http_.set_socket_options([](socket_t sock) {
      int one = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    });
    auto any = [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); };
    http_.Get(".*", any);
    http_.Post(".*", any);
    http_.Delete(".*", any);
    http_.Patch(".*", any);
    http_.Put(".*", any);
    port_ = port == 0 ? http_.bind_to_any_port("127.0.0.1") : (http_.bind_to_port("127.0.0.1", port) ? port : -1);
    if (port_ <= 0) return;
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    // stop() only ends a listener that already runs: wait for it, so that a
    // server destroyed at once still stops.
    while (!http_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~ScriptedServer() {
    http_.stop();
    if (thread_.joinable()) thread_.join();
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  bool listening() const { return port_ > 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void script(Script s) {
    std::lock_guard lock(m_);
    script_ = std::move(s);
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(m_);
    return calls_;
  }
  // Requests with this method whose target starts with `prefix`.
  std::vector<Call> calls(const std::string& method, const std::string& prefix) const {
    std::vector<Call> out;
    for (auto& c : calls()) {
      if (c.is(method, prefix)) out.push_back(c);
    }
    return out;
  }
  std::size_t count(const std::string& method, const std::string& prefix) const {
    return calls(method, prefix).size();
  }
  // Requests other than the room's state polls.
  std::vector<Call> callsBesidesPolls() const {
    std::vector<Call> out;
    for (auto& c : calls()) {
      if (!c.is("GET", "/estado/")) out.push_back(c);
    }
    return out;
  }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    Call call{req.method, req.target, req.path, req.body, req.headers, std::chrono::steady_clock::now()};
    Script script;
    {
      std::lock_guard lock(m_);
      calls_.push_back(call);
      script = script_;
    }
    Answer a = script ? script(call) : Answer{};
    if (a.gate) a.gate->waitOpen(15s);
    if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
    res.status = a.status;
    if (a.drop) {
      res.set_content_provider(64, "application/json",
                               [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
      return;
    }
    res.set_content(a.body, "application/json");
  }

  httplib::Server http_;
  std::thread thread_;
  int port_ = -1;
  mutable std::mutex m_;
  Script script_;
  std::vector<Call> calls_;
};

// Stands in for the relay on 127.0.0.1:51820 and keeps what arrives.
class FakeRelay {
 public:
  FakeRelay() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(kRelayPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~FakeRelay() { ::close(fd_); }
  bool bound() const { return bound_; }

  // Everything received so far (the greeting is over before an entry returns).
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    char buffer[2048];
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) break;
      out.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// Waits, in small steps and at most `limit`, for `condition`.
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A started App against a fake coordination server, a fake daemon on
// 127.0.0.1:51400 (so: in a network namespace of its own) and a fake relay.
class RoomFixture : public ::testing::Test {
 protected:
  static constexpr auto kPoll = 25ms;

  void SetUp() override {
    ASSERT_TRUE(daemon->listening()) << "port 51400 is taken";
    ASSERT_TRUE(server.listening());
    ASSERT_TRUE(relay.bound()) << "port 51820 is taken";
    writeFile(dir.path() / "velmoriad_daemon.token", "daemon-token\n");
    AppSeams seams = testSeams(dir);
    seams.hostPollInterval = kPoll;
    seams.clientPollInterval = kPoll;
    app = std::make_unique<App>(testSettings(server.url(), "http://127.0.0.1:9/"), seams);
    app->startup(context);
    key = app->pubKey.get();
  }

  // The events of this name sent to the page so far.
  std::vector<nlohmann::json> events(const std::string& name) {
    std::lock_guard lock(context->m_);
    std::vector<nlohmann::json> out;
    for (auto& [n, data] : context->events) {
      if (n == name) out.push_back(data);
    }
    return out;
  }
  std::size_t eventCount() {
    std::lock_guard lock(context->m_);
    return context->events.size();
  }

  bool connected() { return app->ObtenerEstadoSesion()["conectado"].get<bool>(); }

  TempDir dir;
  std::unique_ptr<ScriptedServer> daemon = std::make_unique<ScriptedServer>(51400);
  ScriptedServer server;
  FakeRelay relay;
  std::shared_ptr<RecordingContext> context = std::make_shared<RecordingContext>();
  // Last, so that it goes first: its tasks still talk to the fakes.
  std::unique_ptr<App> app;
  std::string key;
};

// A member record as the server lists it.
inline nlohmann::json member(const std::string& key, const std::string& name, const std::string& vip) {
  return {{"pubkey", key}, {"nombre", name}, {"virtual_ip", vip}, {"endpoint_local", "192.168.1.5:51820"},
          {"public_ip", "198.51.100.7"}, {"endpoint", ""}};
}

// A base64 key as a query value: "+", "/" and "=" percent-encoded.
inline std::string escapedBase64(const std::string& k) {
  std::string out;
  for (char c : k) {
    if (c == '+') out += "%2B";
    else if (c == '/') out += "%2F";
    else if (c == '=') out += "%3D";
    else out += c;
  }
  return out;
}

}  // namespace velmoriad::app::testing
