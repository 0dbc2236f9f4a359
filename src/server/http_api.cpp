#include "server/http_api.h"

#include <sys/socket.h>

#include "common/log.h"
#include "server/secrets.h"

namespace velmoriad::server {
namespace {

constexpr std::size_t kMaxRequestBody = 1 << 20;

}  // namespace

void replyJson(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void replyError(httplib::Response& res, int status, const std::string& detail) {
  replyJson(res, status, nlohmann::json{{"detail", detail}});
}

std::optional<nlohmann::json> jsonObjectBody(const httplib::Request& req, httplib::Response& res) {
  auto body = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object()) {
    replyError(res, 400, "El cuerpo de la petición no es un objeto JSON válido.");
    return std::nullopt;
  }
  return body;
}

std::string clientAddress(const Settings& settings, const httplib::Request& req) {
  if (!settings.clientAddressHeader.empty() && req.has_header(settings.clientAddressHeader.c_str())) {
    // With X-Forwarded-For the proxy appends the address it saw last.
    std::string value = req.get_header_value(settings.clientAddressHeader.c_str());
    auto comma = value.rfind(',');
    if (comma != std::string::npos) value = value.substr(comma + 1);
    auto first = value.find_first_not_of(' ');
    auto last = value.find_last_not_of(' ');
    return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
  }
  return req.remote_addr;
}

HttpApi::HttpApi(const Settings& settings) : settings_(settings) {
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (openPaths_.count(req.path)) return httplib::Server::HandlerResponse::Unhandled;
    auto it = req.headers.find("X-API-Key");
    if (it == req.headers.end() || !secretsEqual(it->second, settings_.apiKey)) {
      replyError(res, 401, "Clave de API inválida o ausente.");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Statuses set without a body (no route, wrong method) still answer JSON.
  server_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    const char* detail = res.status == 404   ? "Ruta no encontrada."
                         : res.status == 413 ? "La petición es demasiado grande."
                                             : "Petición no válida.";
    replyError(res, res.status, detail);
  });
  server_.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "desconocida";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    log::line("[Servidor] Excepción en " + req.method + " " + req.path + ": " + what);
    replyError(res, 500, "Error interno del servidor.");
  });
  server_.set_keep_alive_max_count(100000);
  // An idle keep-alive connection holds a worker thread: a host polling every
  // second keeps one, a client polling every 6 s lets it go in between.
  server_.set_keep_alive_timeout(5);
  // Request bodies here are small JSON objects; this bounds what one request
  // can make the server hold in memory.
  server_.set_payload_max_length(kMaxRequestBody);
  server_.set_tcp_nodelay(true);
  int threads = settings_.httpThreads;
  server_.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  // The library's default adds SO_REUSEPORT, which would let a second server
  // share the port instead of failing to start.
  server_.set_socket_options([this](socket_t sock) {
    int one = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    listenSocket_ = sock;
  });
}

Error HttpApi::bind() {
  if (!server_.bind_to_port(settings_.httpHost.c_str(), settings_.httpPort)) {
    return "listen tcp " + settings_.httpHost + ":" + std::to_string(settings_.httpPort) +
           ": no se pudo escuchar";
  }
  port_ = settings_.httpPort;
  // The library listens with a backlog of 5: a burst of clients connecting
  // at once would see SYNs dropped and a one-second retransmission. Listening
  // again on the same socket only raises the backlog.
  if (listenSocket_ >= 0 && ::listen(listenSocket_, SOMAXCONN) != 0) {
    log::line("[Servidor] No se pudo ampliar la cola de conexiones");
  }
  return std::nullopt;
}

void HttpApi::run() { server_.listen_after_bind(); }

}  // namespace velmoriad::server
