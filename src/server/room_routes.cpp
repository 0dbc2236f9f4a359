/*
 * Registers the HTTP endpoints for live rooms: create, join, state and close. Each handler parses
 * and checks the request, calls the RoomRegistry, and either turns a Refusal into an error reply
 * through accepted or writes the result as JSON. settings and rooms are captured by reference and
 * must outlive the server. bootId is copied into the state handler, which returns it with every
 * state.
 */
#include "server/room_routes.h"

#include "common/log.h"

namespace velmoriad::server {
namespace {

using nlohmann::json;

// Codes forced by a permanent room come from its slug; they travel inside
// the relay's colon-separated greeting and in paths, so only these characters.
bool validForcedCode(const std::string& code) {
  // "ABC-12" passes; "abc", "A B", an empty code and a 65-character code all fail.
  if (code.empty() || code.size() > 64) return false;
  for (char c : code) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Reads one optional text key; a present non-text value is a refusal.
bool readText(const json& body, const char* key, std::string& out) {
  auto it = body.find(key);
  // A missing or null key leaves `out` unchanged, so the field keeps its default value.
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The member's registration body; nothing when it was refused.
std::optional<MemberRequest> memberRequest(const json& body, std::string& forcedCode,
                                           httplib::Response& res) {
  MemberRequest m;
  // A field of the wrong type, such as "nombre": 5, refuses the whole body with 400.
  // codigo_forzado goes to the caller's forcedCode, not into the request.
  if (!readText(body, "pubkey", m.pubkey) || !readText(body, "nombre", m.nombre) ||
      !readText(body, "endpoint", m.endpoint) || !readText(body, "endpoint_local", m.endpointLocal) ||
      !readText(body, "public_ip", m.publicIp) || !readText(body, "codigo_forzado", forcedCode)) {
    replyError(res, 400, "Datos del jugador inválidos.");
    return std::nullopt;
  }
  if (m.pubkey.empty()) {
    replyError(res, 400, "Falta la clave pública.");
    return std::nullopt;
  }
  return m;
}

json memberJson(const MemberRecord& m) {
  return json{{"pubkey", m.pubkey},
              {"nombre", m.nombre},
              {"virtual_ip", m.virtualIp},
              {"endpoint_local", m.endpointLocal},
              {"public_ip", m.publicIp},
              {"endpoint", m.endpoint}};
}

template <class T>
const T* accepted(const Outcome<T>& outcome, httplib::Response& res) {
  if (auto* refusal = std::get_if<Refusal>(&outcome)) {
    replyError(res, refusal->status, refusal->detail);
    return nullptr;
  }
  return &std::get<T>(outcome);
}

std::string clientVersion(const httplib::Request& req) {
  auto v = req.get_header_value("X-Client-Version");
  // Capped at 32 characters because the value is copied into log lines.
  return v.empty() ? "?" : v.substr(0, 32);
}

std::optional<std::string> queryValue(const httplib::Request& req, const char* key) {
  // Keeps an absent parameter apart from an empty one, so rooms.close receives them as different
  // values.
  if (!req.has_param(key)) return std::nullopt;
  return req.get_param_value(key);
}

}  // namespace

void addRoomRoutes(HttpApi& api, const Settings& settings, RoomRegistry& rooms,
                   const std::string& bootId) {
  auto& server = api.server();

  server.Post("/crear", [&settings, &rooms](const httplib::Request& req, httplib::Response& res) {
    auto body = jsonObjectBody(req, res);
    if (!body) return;
    std::string forcedCode;
    auto member = memberRequest(*body, forcedCode, res);
    if (!member) return;
    // An empty forced code is passed on unchanged; only a code that is given must have the allowed
    // form.
    if (!forcedCode.empty() && !validForcedCode(forcedCode)) {
      replyError(res, 400, "El código de sala no es válido.");
      return;
    }
    auto outcome = rooms.create(*member, forcedCode, clientAddress(settings, req));
    auto* created = accepted(outcome, res);
    if (!created) return;
    log::line("[Servidor] Sala " + created->code + " creada (cliente " + clientVersion(req) + ")");
    replyJson(res, 200,
              json{{"codigo", created->code},
                   {"virtual_ip", created->virtualIp},
                   {"admin_token", created->adminToken},
                   {"udp_token", created->udpToken}});
  });

  server.Post(R"(/unirse/([^/]+))", [&settings, &rooms](const httplib::Request& req,
                                                        httplib::Response& res) {
    auto body = jsonObjectBody(req, res);
    if (!body) return;
    // The join path already names the room, so a codigo_forzado in the body is read but ignored.
    std::string ignoredCode;
    auto member = memberRequest(*body, ignoredCode, res);
    if (!member) return;
    auto outcome = rooms.join(req.matches[1], *member, clientAddress(settings, req));
    auto* joined = accepted(outcome, res);
    if (!joined) return;
    log::line("[Servidor] Miembro " + member->pubkey.substr(0, 8) + " en la sala " +
              std::string(req.matches[1]) + " (cliente " + clientVersion(req) + ")");
    replyJson(res, 200,
              json{{"virtual_ip", joined->virtualIp},
                   {"host", memberJson(joined->host)},
                   {"udp_token", joined->udpToken}});
  });

  server.Get(R"(/estado/([^/]+))", [&settings, &rooms, bootId](const httplib::Request& req,
                                                               httplib::Response& res) {
    // There is no body and no member check here: the registry receives only the code from the path
    // and the caller's address.
    auto outcome = rooms.state(req.matches[1], clientAddress(settings, req));
    auto* state = accepted(outcome, res);
    if (!state) return;
    json clientes = json::array();
    for (const auto& c : state->clients) clientes.push_back(memberJson(c));
    replyJson(res, 200,
              json{{"server_boot_id", bootId},
                   {"codigo", std::string(req.matches[1])},
                   {"host", memberJson(state->host)},
                   {"clientes", std::move(clientes)}});
  });

  server.Delete(R"(/cerrar/([^/]+))", [&rooms](const httplib::Request& req, httplib::Response& res) {
    // Both credentials come from the query string, and either may be absent.
    auto outcome = rooms.close(req.matches[1], queryValue(req, "pubkey"), queryValue(req, "admin_token"));
    if (!accepted(outcome, res)) return;
    replyJson(res, 200, json{{"ok", true}});
  });
}

}  // namespace velmoriad::server
