// The sign-in request: a POST to the coordination server that never carries the
// session's token, used by the password and the browser sign-ins.
#include <algorithm>
#include <cctype>

#include "app/app.h"
#include "app/server_selection.h"

namespace velmoriad::app {

std::string App::authBase() {
  std::string base;
  {
    std::lock_guard lock(mu);
    base = apiBase;
  }
  bool blank = std::all_of(base.begin(), base.end(), [](unsigned char c) { return std::isspace(c); });
  if (!blank) return base;
  // Start-up has not set the server yet: the default server's.
  auto fallback = defaultServerAddress(settings_.defaultServer);
  return fallback.ok() ? fallback.value.base : "";
}

App::AuthPostReply App::postAuth(const std::string& path, const nlohmann::json& body) {
  AuthPostReply out;
  HttpRequest request;
  try {
    request.body = body.dump();
  } catch (const nlohmann::json::exception& e) {
    out.error = std::string("json: ") + e.what();
    return out;
  }
  request.method = "POST";
  request.url = authBase() + path;
  request.toCoordinationServer = true;
  request.setHeader("Content-Type", "application/json");

  auto reply = httpClient->roundTrip(request);
  if (!reply.ok()) {
    out.error = reply.error;
    return out;
  }
  out.status = reply.value.status;
  out.reply = decodeAuthAPIResponse(reply.value.body);
  return out;
}

}  // namespace velmoriad::app
