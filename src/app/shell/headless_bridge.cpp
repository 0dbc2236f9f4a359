#include "app/shell/headless_bridge.h"

#include <sodium.h>
#include <sys/socket.h>

#include <chrono>

#include "common/log.h"
#include "common/random.h"

namespace velmoriad::app {
namespace {

// How long an idle event stream waits before it writes a comment line; the
// write is what notices a reader that went away.
constexpr std::chrono::seconds kEventKeepAlive{15};
// Bound methods may wait (public address, name lookups, the server's 10 s);
// enough workers keep one slow call and open event streams from starving others.
constexpr std::size_t kWorkers = 16;

bool constantTimeEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void replyText(httplib::Response& response, int status, const std::string& text) {
  response.status = status;
  response.set_content(text + "\n", "text/plain; charset=utf-8");
}

}  // namespace

Result<std::string> generateBridgeToken() {
  auto bytes = secureRandomBytes(32);
  if (!bytes.ok()) return Result<std::string>::failure(*bytes.error);
  return Result<std::string>::success(hexEncode(bytes.value));
}

HeadlessBridge::HeadlessBridge(App& app, const MethodTable& table, std::shared_ptr<EventHub> hub,
                               std::string token)
    : app_(app), table_(table), hub_(std::move(hub)), token_(std::move(token)) {
  // Only SO_REUSEADDR: the library's default also sets SO_REUSEPORT, which
  // would let a second process share the port.
  server_.set_socket_options([](socket_t sock) {
    int one = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  });
  server_.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };

  server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
    if (!originAllowed(request)) {
      replyText(response, 403, "origin not allowed");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!tokenPresent(request)) {
      replyText(response, 401, "unauthorized");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server_.Post(R"(/call/([A-Za-z0-9_]+))",
               [this](const httplib::Request& request, httplib::Response& response) {
                 handleCall(request, response);
               });
  server_.Get("/events", [this](const httplib::Request& request, httplib::Response& response) {
    handleEvents(request, response);
  });
}

HeadlessBridge::~HeadlessBridge() { stop(); }

Result<int> HeadlessBridge::bind(int port) {
  int bound = port == 0 ? server_.bind_to_any_port("127.0.0.1")
                        : (server_.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) {
    return Result<int>::failure("no se pudo escuchar en 127.0.0.1:" + std::to_string(port));
  }
  port_ = bound;
  return Result<int>::success(bound);
}

void HeadlessBridge::start() {
  serving_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() does nothing to a listener that has not begun, so start() returns
  // only once it has; otherwise an early stop would leave it running forever.
  for (int i = 0; i < 5000 && !server_.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void HeadlessBridge::stop() {
  hub_->close();
  server_.stop();
  if (serving_.joinable()) serving_.join();
}

bool HeadlessBridge::originAllowed(const httplib::Request& request) const {
  if (!request.has_header("Origin")) return true;  // not sent by a web page
  const std::string origin = request.get_header_value("Origin");
  const std::string port = std::to_string(port_);
  return origin == "http://127.0.0.1:" + port || origin == "http://localhost:" + port;
}

bool HeadlessBridge::tokenPresent(const httplib::Request& request) const {
  if (request.has_header(kBridgeTokenHeader) &&
      constantTimeEqual(request.get_header_value(kBridgeTokenHeader), token_)) {
    return true;
  }
  return request.has_param(kBridgeTokenQuery) &&
         constantTimeEqual(request.get_param_value(kBridgeTokenQuery), token_);
}

void HeadlessBridge::handleCall(const httplib::Request& request, httplib::Response& response) {
  const std::string method = request.matches[1];
  nlohmann::json args = nlohmann::json::array();
  if (!request.body.empty()) {
    args = nlohmann::json::parse(request.body, nullptr, /*allow_exceptions=*/false);
    if (args.is_discarded()) return replyText(response, 400, "the body is not JSON");
  }
  CallOutcome outcome;
  try {
    outcome = table_.call(app_, method, args);
  } catch (const std::exception& e) {
    log::line("[ERROR] " + method + ": " + e.what());
    return replyText(response, 500, "internal error");
  }
  switch (outcome.status) {
    case CallOutcome::Status::kUnknownMethod:
      return replyText(response, 404, outcome.message);
    case CallOutcome::Status::kBadArguments:
      return replyText(response, 400, outcome.message);
    case CallOutcome::Status::kOk:
      response.status = 200;
      response.set_content(outcome.result.dump(), "application/json");
      return;
  }
}

void HeadlessBridge::handleEvents(const httplib::Request&, httplib::Response& response) {
  auto stream = hub_->subscribe();
  response.set_header("Cache-Control", "no-store");
  response.set_chunked_content_provider(
      "text/event-stream",
      [stream, opened = false](size_t, httplib::DataSink& sink) mutable {
        if (!opened) {
          // Sends the headers at once, so the reader knows it is subscribed.
          opened = true;
          const std::string hello = ": subscribed\n\n";
          return sink.write(hello.data(), hello.size());
        }
        std::string frame;
        switch (stream->next(frame, kEventKeepAlive)) {
          case EventStream::Next::kFrame:
            return sink.write(frame.data(), frame.size());
          case EventStream::Next::kIdle: {
            const std::string keepAlive = ": keep-alive\n\n";
            return sink.write(keepAlive.data(), keepAlive.size());
          }
          case EventStream::Next::kClosed:
            sink.done();
            return true;
        }
        return false;
      },
      [hub = hub_, stream](bool) { hub->unsubscribe(stream); });
}

}  // namespace velmoriad::app
