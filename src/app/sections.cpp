// The sections of an organisation (groups of permanent rooms at the server):
// listing, creating, editing and deleting them.
#include "app/org_request.h"

namespace velmoriad::app {
namespace {

std::string groupPath(const std::string& grupoID) { return "/groups/" + escapePathSegment(grupoID); }

}  // namespace

ResultadoGrupos App::ListarGrupos(const std::string& orgID) {
  auto outcome = orgRequest(*this, "GET", "/org/" + escapePathSegment(orgID) + "/groups", std::nullopt,
                            "Error al obtener las secciones de la organización.");
  return listRecord(outcome, &ResultadoGrupos::Grupos, "grupos");
}

ResultadoGrupo App::CrearGrupo(const std::string& orgID, const std::string& nombre,
                               const std::string& descripcion) {
  // The description goes even when empty: the page creates sections without one.
  nlohmann::json body = {{"nombre", nombre}, {"descripcion", descripcion}};
  auto outcome = orgRequest(*this, "POST", "/org/" + escapePathSegment(orgID) + "/groups", body,
                            "Error al crear la sección.");
  return objectRecord(outcome, &ResultadoGrupo::Grupo, "grupo");
}

ResultadoGrupo App::EditarGrupo(const std::string& grupoID, const std::string& nombre,
                                const std::string& descripcion) {
  nlohmann::json body = {{"nombre", nombre}, {"descripcion", descripcion}};
  auto outcome = orgRequest(*this, "PATCH", groupPath(grupoID), body, "Error al editar la sección.");
  return objectRecord(outcome, &ResultadoGrupo::Grupo, "grupo");
}

nlohmann::json App::EliminarGrupo(const std::string& grupoID) {
  return plainResult(orgRequest(*this, "DELETE", groupPath(grupoID), std::nullopt, "Error al eliminar la sección."));
}

}  // namespace velmoriad::app
