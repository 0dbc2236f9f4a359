/*
 * Turns the server's sign-in reply text into an authAPIResponse without throwing, and writes a
 * ResultadoLogin back as JSON for the page. Each key is read only when it has the expected type,
 * so a partial or malformed reply gives default fields instead of an error.
 */
#include "app/account_records.h"

namespace velmoriad::app {
namespace {

// A missing key or a value of another type gives "", e.g. {"token": 5} reads as an empty token.
std::string textAt(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

authAPIResponse decodeAuthAPIResponse(const std::string& body) {
  authAPIResponse reply;
  // With exceptions off, bad text yields a discarded value; an array or number is refused too, so
  // OK stays false.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return reply;

  if (auto ok = doc.find("ok"); ok != doc.end() && ok->is_boolean()) reply.OK = ok->get<bool>();
  reply.Detail = textAt(doc, "detail");
  reply.Token = textAt(doc, "token");
  if (auto account = doc.find("usuario"); account != doc.end() && account->is_object()) {
    reply.Usuario.email = textAt(*account, "email");
    reply.Usuario.nombre = textAt(*account, "nombre");
    if (auto orgs = account->find("organizaciones"); orgs != account->end() && orgs->is_array()) {
      for (const auto& org : *orgs) {
        // Entries that are not objects are skipped: [{"id":1}, "x"] keeps one.
        if (org.is_object()) reply.Usuario.organizaciones.push_back(org);
      }
    }
  }
  return reply;
}

// Found through argument-dependent lookup when a ResultadoLogin is assigned to a json.
void to_json(nlohmann::json& out, const ResultadoLogin& result) {
  out = nlohmann::json::object();
  out["ok"] = result.OK;
  if (!result.Error.empty()) out["error"] = result.Error;
  if (!result.Email.empty()) out["email"] = result.Email;
  if (!result.Nombre.empty()) out["nombre"] = result.Nombre;
  if (!result.Organizaciones.empty()) out["organizaciones"] = result.Organizaciones;
}

}  // namespace velmoriad::app
