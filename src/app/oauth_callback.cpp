#include "app/oauth_callback.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "app/callback_page.h"
#include "common/encoding.h"

namespace velmoriad::app {
namespace {

constexpr std::chrono::seconds kGracefulLimit{2};

struct PageAndOutcome {
  const char* heading;
  const char* text;
  CallbackOutcome outcome;
};

// The first value of each query parameter, decoded as form values ("+" is a
// blank); a pair with a broken escape is skipped. The library's own parameter
// map keeps "+" as it is.
std::map<std::string, std::string> firstQueryValues(const std::string& target) {
  std::map<std::string, std::string> values;
  auto question = target.find('?');
  if (question == std::string::npos) return values;
  std::string_view query(target);
  query.remove_prefix(question + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = piece.find('=');
    auto key = unescapeQueryComponent(piece.substr(0, eq));
    auto value = unescapeQueryComponent(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (key && value) values.emplace(*key, *value);  // emplace keeps the first
  }
  return values;
}

// The outcome of one callback, checked in this order: the state first (a
// request that is not ours decides nothing else), then a provider's error
// (even alongside a code), then the code. A missing parameter counts as empty.
PageAndOutcome judge(const httplib::Request& request, const std::string& expectedState) {
  using Kind = CallbackOutcome::Kind;
  auto params = firstQueryValues(request.target);
  auto param = [&params](const char* key) {
    auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
  };
  if (param("state") != expectedState) {
    return {"Solicitud no valida", "No se pudo completar el inicio de sesion.", {Kind::kError, "estado invalido"}};
  }
  std::string error = param("error");
  if (!error.empty()) {
    return {"Inicio de sesion cancelado", "La autorizacion fue cancelada o denegada.", {Kind::kError, error}};
  }
  std::string code = param("code");
  if (!code.empty()) {
    return {"Paso completado", "Codigo recibido. Vuelve a Velmoriad para terminar el inicio de sesion.",
            {Kind::kCode, code}};
  }
  return {"Codigo no recibido", "El proveedor no devolvio el codigo de autorizacion.",
          {Kind::kError, "sin codigo de autorizacion"}};
}

}  // namespace

// What the server's task and the sign-in share; the task keeps it alive when a
// slow request outlasts the shutdown's limit.
struct CallbackListener::Shared {
  httplib::Server server;
  std::string expectedState;

  std::mutex m;
  std::condition_variable cv;
  std::optional<CallbackOutcome> first;
  bool listenReturned = false;
};

CallbackListener::CallbackListener(std::string expectedState) : shared_(std::make_shared<Shared>()) {
  shared_->expectedState = std::move(expectedState);
}

CallbackListener::~CallbackListener() { shutdown(); }

Result<int> CallbackListener::start() {
  auto& server = shared_->server;
  // Only SO_REUSEADDR: the library's default also sets SO_REUSEPORT, which
  // would let another process share the port.
  server.set_socket_options([](socket_t sock) {
    int one = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  });
  // One request per connection and short idle waits, so that a browser's
  // spare connection cannot hold the shutdown.
  server.set_keep_alive_max_count(1);
  server.set_keep_alive_timeout(1);
  server.set_read_timeout(std::chrono::seconds(2));
  server.set_write_timeout(std::chrono::seconds(2));

  std::weak_ptr<Shared> weak = shared_;
  server.Get("/callback", [weak](const httplib::Request& request, httplib::Response& response) {
    auto shared = weak.lock();
    if (!shared) return;
    PageAndOutcome judged = judge(request, shared->expectedState);
    response.status = 200;
    response.set_content(callbackPage(judged.heading, judged.text), "text/html; charset=utf-8");
    {
      std::lock_guard lock(shared->m);
      if (shared->first) return;  // the sign-in already has its outcome
      shared->first = std::move(judged.outcome);
    }
    shared->cv.notify_all();
  });

  errno = 0;
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::string reason = errno != 0 ? std::strerror(errno) : "bind failed";
    return Result<int>::failure("listen tcp 127.0.0.1:0: " + reason);
  }

  auto shared = shared_;
  serverTask_ = std::thread([shared] {
    shared->server.listen_after_bind();
    {
      std::lock_guard lock(shared->m);
      shared->listenReturned = true;
    }
    shared->cv.notify_all();
  });
  // stop() is ignored until the server runs; wait for that, so that a shutdown
  // right after start cannot leave the server listening.
  // The library signals nothing when it starts running, hence short polls.
  auto deadline = std::chrono::steady_clock::now() + kGracefulLimit;
  std::unique_lock lock(shared_->m);
  while (!shared_->listenReturned && !shared_->server.is_running() &&
         std::chrono::steady_clock::now() < deadline) {
    shared_->cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  return Result<int>::success(port);
}

CallbackOutcome CallbackListener::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->m);
  if (!shared_->cv.wait_for(lock, limit, [this] { return shared_->first.has_value(); })) return {};
  return *shared_->first;
}

void CallbackListener::shutdown() {
  if (!serverTask_.joinable()) return;
  auto deadline = std::chrono::steady_clock::now() + kGracefulLimit;
  std::unique_lock lock(shared_->m);
  // start() waited for the server to run; stop() before that would be ignored
  // (and the library must not be told to stop twice).
  while (!shared_->listenReturned && !shared_->server.is_running() &&
         std::chrono::steady_clock::now() < deadline) {
    shared_->cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  if (!shared_->listenReturned && shared_->server.is_running()) {
    lock.unlock();
    shared_->server.stop();  // closes the listening socket at once
    lock.lock();
  }
  bool finished = shared_->cv.wait_until(lock, deadline, [this] { return shared_->listenReturned; });
  lock.unlock();
  if (finished) {
    serverTask_.join();
  } else {
    // A request outlasted the limit: it finishes on its own task, which keeps
    // what it needs alive; nothing is accepted any more.
    serverTask_.detach();
  }
}

}  // namespace velmoriad::app
