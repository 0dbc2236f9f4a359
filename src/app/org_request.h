#pragma once
// The steps shared by every organisation, permanent-room and section method:
// wait for the public address, one authenticated request, only 200 counts as
// success, and the refusal's text is the reply's "detail" when it is a text.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "common/encoding.h"

namespace velmoriad::app {

struct OrgOutcome {
  bool ok = false;
  std::string error;    // on failure: "Error de red: ...", the "detail" text or the fallback
  nlohmann::json reply; // the reply object on success; null when the body was none
};

OrgOutcome orgRequest(App& app, const std::string& method, const std::string& path,
                      const std::optional<nlohmann::json>& body, const std::string& fallbackError);

// The reply's value under `key` when it is a JSON object.
std::optional<nlohmann::json> objectPayload(const nlohmann::json& reply, const char* key);
// The JSON objects of the reply's array under `key`, in order; other elements
// are skipped, and anything but an array gives none.
std::vector<nlohmann::json> listPayload(const nlohmann::json& reply, const char* key);
// {"ok": true}, or {"ok": false, "error": text} (the text even when empty).
nlohmann::json plainResult(const OrgOutcome& outcome);

// Builds a record with an object payload (ResultadoOrg, ResultadoSalaPermanente...).
template <class Record, class Field>
Record objectRecord(const OrgOutcome& outcome, Field Record::*payload, const char* key) {
  Record record;
  record.OK = outcome.ok;
  record.Error = outcome.error;
  if (outcome.ok) record.*payload = objectPayload(outcome.reply, key);
  return record;
}

// Builds a record with a list payload (ResultadoMiembros, ResultadoGrupos...).
template <class Record>
Record listRecord(const OrgOutcome& outcome, std::vector<nlohmann::json> Record::*payload,
                  const char* key) {
  Record record;
  record.OK = outcome.ok;
  record.Error = outcome.error;
  if (outcome.ok) record.*payload = listPayload(outcome.reply, key);
  return record;
}

}  // namespace velmoriad::app
