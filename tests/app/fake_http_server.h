#pragma once
// An in-process HTTP server standing in for the coordination server, the echo
// service or the daemon: it records every request and answers through a
// handler the test sets.
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmoriad::app::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;

  bool hasHeader(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

class FakeHttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Listens on 127.0.0.1:`port` (0: any free port). Every request is answered
  // by the handler (200 with an empty body until one is set).
  explicit FakeHttpServer(int port = 0) {
    server_.set_socket_options([](socket_t sock) {
      int one = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    });
    auto any = [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); };
    for (const char* pattern : {".*"}) {
      server_.Get(pattern, any);
      server_.Post(pattern, any);
      server_.Delete(pattern, any);
      server_.Patch(pattern, any);
      server_.Put(pattern, any);
    }
    port_ = port == 0 ? server_.bind_to_any_port("127.0.0.1")
                      : (server_.bind_to_port("127.0.0.1", port) ? port : -1);
    if (port_ > 0) {
      thread_ = std::thread([this] { server_.listen_after_bind(); });
      // stop() is ignored until the server runs: a test that ends at once
      // would otherwise wait forever in the destructor.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }

  ~FakeHttpServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  bool listening() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void setHandler(Handler handler) {
    std::lock_guard lock(m_);
    handler_ = std::move(handler);
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(m_);
    return requests_;
  }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    Handler handler;
    {
      std::lock_guard lock(m_);
      requests_.push_back({req.method, req.path, req.headers, req.body});
      handler = handler_;
    }
    if (handler) handler(req, res);
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
  mutable std::mutex m_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
};

// A gate a fake's handler waits at until the test opens it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool waitOpen(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A loopback TCP port with nothing listening on it.
inline int unusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace velmoriad::app::testing
