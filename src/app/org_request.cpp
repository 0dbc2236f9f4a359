/*
 * Runs one authenticated request for the organisation methods and maps its reply onto OrgOutcome,
 * then lifts payloads out of that reply for the record builders.
 */
#include "app/org_request.h"

namespace velmoriad::app {

OrgOutcome orgRequest(App& app, const std::string& method, const std::string& path,
                      const std::optional<nlohmann::json>& body, const std::string& fallbackError) {
  app.esperarIP();
  OrgOutcome outcome;
  auto reply = app.peticionAutenticada(method, path, body);
  if (reply.error) {
    outcome.error = "Error de red: " + *reply.error;
    return outcome;
  }
  // Only 200 succeeds: a 201 or 204 is reported as a failure with fallbackError.
  if (reply.status == 200) {
    outcome.ok = true;
    if (reply.object) outcome.reply = std::move(*reply.object);
    return outcome;
  }
  // A "detail" text is the server's word for the user, even an empty one; a
  // validation report (a list or an object) is no text for the user.
  outcome.error = fallbackError;
  if (reply.object) {
    auto detail = reply.object->find("detail");
    // A non-text "detail", say {"detail": [...]}, keeps fallbackError.
    if (detail != reply.object->end() && detail->is_string()) outcome.error = detail->get<std::string>();
  }
  return outcome;
}

std::optional<nlohmann::json> objectPayload(const nlohmann::json& reply, const char* key) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find(key);
  if (it == reply.end() || !it->is_object()) return std::nullopt;
  return *it;
}

std::vector<nlohmann::json> listPayload(const nlohmann::json& reply, const char* key) {
  std::vector<nlohmann::json> out;
  if (!reply.is_object()) return out;
  auto it = reply.find(key);
  if (it == reply.end() || !it->is_array()) return out;
  for (const auto& element : *it) {
    // Non-object elements are dropped, so [{"id":1}, 2] gives one entry.
    if (element.is_object()) out.push_back(element);
  }
  return out;
}

nlohmann::json plainResult(const OrgOutcome& outcome) {
  // A failure keeps its error key even when the text is empty, unlike records::head.
  if (outcome.ok) return {{"ok", true}};
  return {{"ok", false}, {"error", outcome.error}};
}

}  // namespace velmoriad::app
