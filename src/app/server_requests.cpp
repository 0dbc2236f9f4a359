/*
 * Gives the coordination server's base and builds requests against it. The base is apiBase as set
 * by CambiarServidor when it is not empty, else the settings' default server, else empty text,
 * which leaves the path alone as the URL.
 */
#include "app/app.h"
#include "app/server_selection.h"

namespace velmoriad::app {

std::string App::serverBase() {
  {
    std::lock_guard lock(mu);
    if (!apiBase.empty()) return apiBase;
  }
  auto fallback = defaultServerAddress(settings_.defaultServer);
  return fallback.ok() ? fallback.value.base : "";
}

HttpRequest App::serverRequest(const std::string& method, const std::string& path,
                               const std::string& jsonBody) {
  HttpRequest request;
  request.method = method;
  request.url = serverBase() + path;
  request.toCoordinationServer = true;
  if (!jsonBody.empty()) {
    request.body = jsonBody;
    request.setHeader("Content-Type", "application/json");
  }
  return request;
}

}  // namespace velmoriad::app
