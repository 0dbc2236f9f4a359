// The request to the coordination server on behalf of the signed-in user:
// every organisation, permanent-room and section operation, entering a
// permanent room and the profile update go through it.
#include "app/app.h"
#include "app/versioned_transport.h"

namespace velmoriad::app {

Result<AuthenticatedReply> App::peticionAutenticada(const std::string& method, const std::string& path,
                                                     const std::optional<nlohmann::json>& body) {
  std::string token;
  {
    // A copy: a sign-out during the request does not change this request.
    std::lock_guard lock(authMu);
    token = sesionToken;
  }

  HttpRequest request;
  request.method = method;
  if (body) {
    try {
      request.body = body->dump();
    } catch (const nlohmann::json::exception& e) {
      return Result<AuthenticatedReply>::failure(e.what());
    }
  }
  {
    // No fallback to the default server: start-up sets the base.
    std::lock_guard lock(mu);
    request.url = apiBase + path;
  }
  request.toCoordinationServer = true;
  request.setHeader("Content-Type", "application/json");
  request.setHeader("X-Client-Version", kClientVersion);
  request.setHeader("X-API-Key", settings().apiKey);
  if (!token.empty()) request.setHeader("Authorization", "Bearer " + token);

  auto reply = send(request);
  if (!reply.ok()) return Result<AuthenticatedReply>::failure(*reply.error);

  AuthenticatedReply out;
  out.status = reply.value.status;
  // A body that is not a JSON object gives no object; callers then find none
  // of the keys they look for.
  auto object = parseJsonObject(reply.value.body);
  if (object.ok()) out.object = std::move(object.value);
  return Result<AuthenticatedReply>::success(std::move(out));
}

}  // namespace velmoriad::app
