// The request that every account-bound operation (organisations, permanent
// rooms, sections, entering a permanent room, the profile) makes to the
// coordination server: it carries the signed-in user's bearer token.
#include "app/app.h"
#include "app/versioned_transport.h"

namespace velmoriad::app {

App::AuthenticatedReply App::peticionAutenticada(const std::string& method, const std::string& path,
                                                 const std::optional<nlohmann::json>& body) {
  AuthenticatedReply out;

  // A copy taken before the request is built: a sign-out meanwhile does not
  // change a request already on its way.
  std::string token;
  {
    std::lock_guard lock(authMu);
    token = sesionToken;
  }

  HttpRequest request;
  if (body) {
    try {
      request.body = body->dump();
    } catch (const nlohmann::json::exception& e) {
      out.error = std::string("json: ") + e.what();
      return out;
    }
  }

  std::string base;
  {
    std::lock_guard lock(mu);
    base = apiBase;
  }
  request.method = method;
  request.url = base + path;
  request.toCoordinationServer = true;
  request.setHeader("Content-Type", "application/json");
  request.setHeader("X-Client-Version", kClientVersion);
  request.setHeader("X-API-Key", settings_.apiKey);
  if (!token.empty()) request.setHeader("Authorization", "Bearer " + token);

  auto reply = httpClient->roundTrip(request);
  if (!reply.ok()) {
    out.error = reply.error;
    return out;
  }
  out.status = reply.value.status;
  // A body that is not a JSON object gives no object; callers then find none
  // of the keys they look for.
  nlohmann::json doc = nlohmann::json::parse(reply.value.body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_discarded() && doc.is_object()) out.object = std::move(doc);
  return out;
}

}  // namespace velmoriad::app
