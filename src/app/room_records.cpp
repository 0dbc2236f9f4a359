/*
 * Builds the room records' JSON forms and the text helpers that sit around them. Request bodies
 * and paths are made for the coordination server, and its replies are parsed and checked before
 * the entry, polling and leaving code reads them. Codes, tokens and public keys reach a path only
 * through the escaping helpers. A reply goes through parseJsonObject first, then through
 * comprobarRespuesta* or stringAt. Those turn a missing or mistyped key into an error text or into
 * empty text, and never throw.
 */
#include "app/room_records.h"

#include "app/text.h"

#include <cctype>

#include "common/encoding.h"

namespace velmoriad::app {

std::string JugadorReq::toJson() const {
  nlohmann::ordered_json body;
  body["pubkey"] = pubkey;
  body["nombre"] = nombre;
  // "endpoint" is always sent as empty text; only the local endpoint and the public address carry
  // values.
  body["endpoint"] = "";
  body["endpoint_local"] = endpointLocal;
  body["public_ip"] = publicIP;
  // With no forced code the key is left out entirely rather than sent as empty text.
  if (!codigoForzado.empty()) body["codigo_forzado"] = codigoForzado;
  // A name that is not valid UTF-8 cannot travel in JSON; its broken bytes are
  // replaced rather than failing the entry.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void to_json(nlohmann::json& out, const ResultadoConexion& r) {
  // These three keys are written even for a failure built by fallo, where they hold false and
  // empty texts.
  out = {{"ok", r.ok}, {"codigo", r.codigo}, {"virtual_ip", r.virtualIP}};
  if (!r.rol.empty()) out["rol"] = r.rol;
  if (!r.nombre.empty()) out["nombre"] = r.nombre;
  if (!r.error.empty()) out["error"] = r.error;
}

void to_json(nlohmann::json& out, const EstadoPeer& p) {
  out = {{"pubkey", p.pubkey},     {"nombre", p.nombre}, {"virtual_ip", p.virtualIP},
         {"endpoint", p.endpoint}, {"rol", p.rol},       {"es_yo", p.esYo}};
}

void to_json(nlohmann::json& out, const EstadoSala& s) {
  out = {{"codigo", s.codigo}, {"miembros", s.miembros}};
}

// Example: "  ab12 " becomes "AB12". Each byte is cast to unsigned char before toupper, so bytes
// above 127 are never passed as negative values.
std::string normalizarCodigo(const std::string& typed) {
  std::string code = trimSpace(typed);
  for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return code;
}

std::string rutaUnirse(const std::string& codigo) { return "/unirse/" + escapePathSegment(codigo); }

std::string rutaEstado(const std::string& codigo) { return "/estado/" + escapePathSegment(codigo); }

std::string rutaCerrarComoHost(const std::string& codigo, const std::string& adminToken) {
  return "/cerrar/" + escapePathSegment(codigo) + "?admin_token=" + escapeQueryComponent(adminToken);
}

std::string rutaCerrarMiembro(const std::string& codigo, const std::string& pubkey) {
  return "/cerrar/" + escapePathSegment(codigo) + "?pubkey=" + escapeQueryComponent(pubkey);
}

std::string rutaExpulsar(const std::string& codigo, const std::string& adminToken,
                         const std::string& pubkey) {
  // Example: code AB, token t, key k gives "/cerrar/AB?admin_token=t&pubkey=k", each value in its
  // escaped form.
  return rutaCerrarComoHost(codigo, adminToken) + "&pubkey=" + escapeQueryComponent(pubkey);
}

HttpRequest peticionServidor(const std::string& base, const std::string& method, const std::string& path,
                             const std::string& jsonBody) {
  HttpRequest request;
  request.method = method;
  // The base carries no trailing slash and each route starts with '/', so the URL gets exactly one
  // slash between them.
  request.url = base + path;
  request.toCoordinationServer = true;
  if (!jsonBody.empty()) {
    request.body = jsonBody;
    request.setHeader("Content-Type", "application/json");
  }
  return request;
}

// Both a parse failure and a valid value of another kind come back as failure. For example, "[1]"
// reports that an object was expected and an array arrived.
Result<nlohmann::json> parseJsonObject(const std::string& body) {
  try {
    auto value = nlohmann::json::parse(body);
    if (!value.is_object()) {
      return Result<nlohmann::json>::failure("se esperaba un objeto JSON y llegó " +
                                             std::string(value.type_name()));
    }
    return Result<nlohmann::json>::success(std::move(value));
  } catch (const nlohmann::json::exception& e) {
    return Result<nlohmann::json>::failure(e.what());
  }
}

std::optional<std::string> firstNonStringKey(const nlohmann::json& object,
                                             const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    auto it = object.find(key);
    // A key that is present but holds a number, null or object counts as missing too.
    if (it == object.end() || !it->is_string()) return key;
  }
  return std::nullopt;
}

namespace {
std::string faltaClave(const std::string& key) { return "Respuesta incompleta: falta '" + key + "'"; }
}  // namespace

// The order matters: a reply lacking both "host" and "udp_token" reports "host", the first failing
// check.
Error comprobarRespuestaUnion(const nlohmann::json& respuesta) {
  if (auto falta = firstNonStringKey(respuesta, {"virtual_ip"})) return faltaClave(*falta);
  auto host = respuesta.find("host");
  if (host == respuesta.end() || !host->is_object()) return faltaClave("host");
  if (auto falta = firstNonStringKey(respuesta, {"udp_token"})) return faltaClave(*falta);
  return std::nullopt;
}

Error comprobarRespuestaCreacion(const nlohmann::json& respuesta, bool conCodigo) {
  std::vector<std::string> keys = {"virtual_ip", "admin_token", "udp_token"};
  // "codigo" goes first, so when it is missing it is the key reported.
  if (conCodigo) keys.insert(keys.begin(), "codigo");
  if (auto falta = firstNonStringKey(respuesta, keys)) return faltaClave(*falta);
  return std::nullopt;
}

std::string stringAt(const nlohmann::json& object, const std::string& key) {
  // A non-object, such as null, gives empty text instead of an exception.
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// The body is quoted as received, with no trimming.
std::string servidorDevolvioError(int status, const std::string& body) {
  return "Servidor devolvió error " + std::to_string(status) + ": " + body;
}

}  // namespace velmoriad::app
