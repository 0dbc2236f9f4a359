/*
 * Each Resultado struct becomes the page's record through its own to_json, which nlohmann::json
 * finds through the struct's namespace. Assigning a record to a json value or returning it as one
 * therefore serialises it. The three records helpers build every record from the same head and
 * payload rules.
 */
#pragma once
// The result records of the organisation, permanent-room and section methods,
// as the page receives them: "ok" always, "error" only when not empty, and the
// payload only when present (an object) or not empty (a list or a text).
// Objects are passed on exactly as the server sent them.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmoriad::app {

namespace records {

// With ok false and an empty Error, the record is just {"ok": false}.
inline nlohmann::json head(bool ok, const std::string& error) {
  nlohmann::json out = {{"ok", ok}};
  if (!error.empty()) out["error"] = error;
  return out;
}

inline void putObject(nlohmann::json& out, const char* key, const std::optional<nlohmann::json>& value) {
  // A present payload is copied even when it holds JSON null.
  if (value) out[key] = *value;
}

inline void putList(nlohmann::json& out, const char* key, const std::vector<nlohmann::json>& value) {
  // An empty list and a missing one look alike to the page; only "ok" tells a failure from no
  // entries.
  if (!value.empty()) out[key] = value;
}

}  // namespace records

struct ResultadoOrg {
  // Default false, so a default-built record reads as a failure.
  bool OK = false;
  std::string Error;
  std::optional<nlohmann::json> Organizacion;
};
inline void to_json(nlohmann::json& out, const ResultadoOrg& r) {
  out = records::head(r.OK, r.Error);
  records::putObject(out, "organizacion", r.Organizacion);
}

// Same fields and same JSON as ResultadoOrg, under the same "organizacion" key.
struct ResultadoOrganizacion {
  bool OK = false;
  std::string Error;
  std::optional<nlohmann::json> Organizacion;
};
inline void to_json(nlohmann::json& out, const ResultadoOrganizacion& r) {
  out = records::head(r.OK, r.Error);
  records::putObject(out, "organizacion", r.Organizacion);
}

struct ResultadoMiembros {
  bool OK = false;
  std::string Error;
  // Serialised under the lower-case key "members"; the list holds whole member objects.
  std::vector<nlohmann::json> Members;
};
inline void to_json(nlohmann::json& out, const ResultadoMiembros& r) {
  out = records::head(r.OK, r.Error);
  records::putList(out, "members", r.Members);
}

struct ResultadoMiembro {
  bool OK = false;
  std::string Error;
  std::optional<nlohmann::json> Member;
};
inline void to_json(nlohmann::json& out, const ResultadoMiembro& r) {
  out = records::head(r.OK, r.Error);
  records::putObject(out, "member", r.Member);
}

struct ResultadoInviteCode {
  bool OK = false;
  std::string Error;
  std::string InviteCode;
};
inline void to_json(nlohmann::json& out, const ResultadoInviteCode& r) {
  out = records::head(r.OK, r.Error);
  // An empty InviteCode leaves the key out, as the other payloads do.
  if (!r.InviteCode.empty()) out["invite_code"] = r.InviteCode;
}

struct ResultadoSalasPermanentes {
  bool OK = false;
  std::string Error;
  std::vector<nlohmann::json> Salas;
};
inline void to_json(nlohmann::json& out, const ResultadoSalasPermanentes& r) {
  out = records::head(r.OK, r.Error);
  records::putList(out, "salas", r.Salas);
}

struct ResultadoSalaPermanente {
  bool OK = false;
  std::string Error;
  std::optional<nlohmann::json> Sala;
};
inline void to_json(nlohmann::json& out, const ResultadoSalaPermanente& r) {
  out = records::head(r.OK, r.Error);
  records::putObject(out, "sala", r.Sala);
}

struct ResultadoGrupos {
  bool OK = false;
  std::string Error;
  std::vector<nlohmann::json> Grupos;
};
inline void to_json(nlohmann::json& out, const ResultadoGrupos& r) {
  out = records::head(r.OK, r.Error);
  records::putList(out, "grupos", r.Grupos);
}

struct ResultadoGrupo {
  bool OK = false;
  std::string Error;
  std::optional<nlohmann::json> Grupo;
};
inline void to_json(nlohmann::json& out, const ResultadoGrupo& r) {
  out = records::head(r.OK, r.Error);
  // The single section goes under "grupo"; the list record uses "grupos".
  records::putObject(out, "grupo", r.Grupo);
}

}  // namespace velmoriad::app
