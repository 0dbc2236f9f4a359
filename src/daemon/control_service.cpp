#include "daemon/control_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/log.h"
#include "daemon/network.h"
#include "daemon/session_token.h"

namespace velmoriad::daemon {
namespace {

// Routes answer whatever the HTTP method.
void route(httplib::Server& server, const std::string& path, httplib::Server::Handler handler) {
  server.Get(path, handler);
  server.Post(path, handler);
  server.Put(path, handler);
  server.Patch(path, handler);
  server.Delete(path, handler);
  server.Options(path, handler);
}

// The reason the control address cannot be bound, in the words of the socket
// layer ("listen tcp 127.0.0.1:51400: bind: address already in use").
std::string bindFailure() {
  std::string prefix = std::string("listen tcp ") + kControlHost + ":" + std::to_string(kControlPort) + ": ";
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return prefix + "socket: " + std::strerror(errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kControlPort);
  ::inet_pton(AF_INET, kControlHost, &addr.sin_addr);
  std::string reason = "bind: cannot bind";
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    reason = std::string("bind: ") + std::strerror(errno);
  } else if (::listen(fd, 1) != 0) {
    reason = std::string("listen: ") + std::strerror(errno);
  }
  ::close(fd);
  return prefix + reason;
}

}  // namespace

void buildRouter(Program& program, httplib::Server& server) {
  route(server, "/ping", [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content("{\"status\":\"ok\"}", "application/json");
  });
  route(server, "/up", [&program](const httplib::Request& req, httplib::Response& res) {
    program.handleUp(req, res);
  });
  route(server, "/add_peer", [&program](const httplib::Request& req, httplib::Response& res) {
    program.handleAddPeer(req, res);
  });
  route(server, "/down", [&program](const httplib::Request& req, httplib::Response& res) {
    program.handleDown(req, res);
  });
  route(server, "/debug", [&program](const httplib::Request& req, httplib::Response& res) {
    program.handleDebug(req, res);
  });
}

void authMiddleware(Program& program, httplib::Server& server) {
  server.set_pre_routing_handler([&program](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/ping") return httplib::Server::HandlerResponse::Unhandled;
    // The first value of the header, exactly as sent.
    auto it = req.headers.find(kTokenHeader);
    if (it != req.headers.end() && !it->second.empty() &&
        tokensEqual(it->second, program.sessionToken)) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    replyText(res, 401, "unauthorized");
    return httplib::Server::HandlerResponse::Handled;
  });
}

void Program::run() {
  log::line("[Velmoriad-DAEMON] Iniciando...");
  osExtractDLL();

  auto token = newSessionToken();
  if (!token.ok()) log::fatal("[Velmoriad-DAEMON] Error generando token: " + *token.error);
  sessionToken = token.value;

  auto tokenPath = getTokenPath();
  if (auto err = writeTokenFile(tokenPath, sessionToken)) {
    log::fatal("[Velmoriad-DAEMON] Error escribiendo token: " + *err);
  }
  log::line("[Velmoriad-DAEMON] Token escrito en " + tokenPath.string());

  httplib::Server server;
  buildRouter(*this, server);
  authMiddleware(*this, server);
  // No time limit of our own inside a request; idle keep-alive connections are
  // still let go so that they do not hold a worker forever.
  server.set_read_timeout(24 * 60 * 60, 0);
  server.set_write_timeout(24 * 60 * 60, 0);
  server.set_keep_alive_max_count(1000);
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // The library's default also sets SO_REUSEPORT, which would let a second
  // daemon share the port instead of failing to start. TCP_NODELAY (inherited by
  // accepted sockets) keeps a reply written as head and body from waiting for
  // the client's delayed acknowledgement.
  // The listener is also marked close-on-exec so that the nft/ip commands and
  // wireguard-go do not hold the control port open.
  server.set_socket_options([](socket_t sock) {
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
    int one = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  });

  log::line(std::string("[Velmoriad-DAEMON] Escuchando en ") + kControlHost + ":" +
            std::to_string(kControlPort) + "...");
  std::string failure;
  if (!server.bind_to_port(kControlHost, kControlPort)) {
    failure = bindFailure();
  } else if (!server.listen_after_bind()) {
    failure = std::string("accept tcp ") + kControlHost + ":" + std::to_string(kControlPort) +
              ": listener closed";
  }
  std::error_code ec;
  std::filesystem::remove(tokenPath, ec);
  log::fatal("[Velmoriad-DAEMON] Error HTTP: " + failure);
}

}  // namespace velmoriad::daemon
