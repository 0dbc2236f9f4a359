// An organisation's permanent rooms: listing, creating, editing and deleting
// them. Entering one is a room-session matter.
#include <algorithm>
#include <cctype>

#include "app/org_request.h"

namespace velmoriad::app {
namespace {

std::string roomPath(const std::string& salaID) { return "/rooms/" + escapePathSegment(salaID); }

bool blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

}  // namespace

ResultadoSalasPermanentes App::ListarSalasPermanentes(const std::string& orgID) {
  auto outcome = orgRequest(*this, "GET", "/org/" + escapePathSegment(orgID) + "/rooms", std::nullopt,
                            "Error al obtener las salas de la organización.");
  return listRecord(outcome, &ResultadoSalasPermanentes::Salas, "salas");
}

ResultadoSalaPermanente App::CrearSalaPermanente(const std::string& orgID, const std::string& nombre,
                                                 const std::string& groupID) {
  nlohmann::json body = {{"nombre", nombre}};
  // A blank group id puts the room in the general list; any other is sent as given.
  if (!blank(groupID)) body["group_id"] = groupID;
  auto outcome = orgRequest(*this, "POST", "/org/" + escapePathSegment(orgID) + "/rooms", body,
                            "Error al crear la sala.");
  return objectRecord(outcome, &ResultadoSalaPermanente::Sala, "sala");
}

ResultadoSalaPermanente App::EditarSalaPermanente(const std::string& salaID, const std::string& nombre,
                                                  bool activa) {
  // "is_active" always goes: a false flag left out would read as "no change".
  nlohmann::json body = {{"nombre", nombre}, {"is_active", activa}};
  auto outcome = orgRequest(*this, "PATCH", roomPath(salaID), body, "Error al editar la sala.");
  return objectRecord(outcome, &ResultadoSalaPermanente::Sala, "sala");
}

nlohmann::json App::EliminarSalaPermanente(const std::string& salaID) {
  return plainResult(orgRequest(*this, "DELETE", roomPath(salaID), std::nullopt, "Error al eliminar la sala."));
}

}  // namespace velmoriad::app
