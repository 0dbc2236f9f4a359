// Organisations and their members. Each method is one authenticated request;
// the server decides who may do what, the client keeps no organisation state.
// Identifiers from earlier replies go into the path as one escaped segment.
#include "app/org_request.h"

namespace velmoriad::app {
namespace {

// Every organisation route starts here. The escaping keeps an id that contains '/' or other
// reserved characters inside this one segment, so it cannot add path levels.
std::string orgPath(const std::string& orgID) { return "/org/" + escapePathSegment(orgID); }

// The organisation and member ids are escaped separately, giving /org/<org>/members/<member>. The
// role change and the removal share this path and differ only in method.
std::string memberPath(const std::string& orgID, const std::string& memberID) {
  return orgPath(orgID) + "/members/" + escapePathSegment(memberID);
}

}  // namespace

// The name goes as the body's "nombre". objectRecord is given the member to fill and the reply key
// "organizacion" that the value comes from.
ResultadoOrg App::CrearOrganizacion(const std::string& nombre) {
  auto outcome = orgRequest(*this, "POST", "/org/crear", nlohmann::json{{"nombre", nombre}},
                            "Error al crear la organización.");
  return objectRecord(outcome, &ResultadoOrg::Organizacion, "organizacion");
}

// Joining answers in the same shape as creating, so it fills the same ResultadoOrg from the same
// "organizacion" key.
ResultadoOrg App::UnirseOrganizacion(const std::string& codigoInvitacion) {
  auto outcome = orgRequest(*this, "POST", "/org/unirse",
                            nlohmann::json{{"codigo_invitacion", codigoInvitacion}},
                            "Error al unirse a la organización.");
  return objectRecord(outcome, &ResultadoOrg::Organizacion, "organizacion");
}

ResultadoOrganizacion App::GetOrganization(const std::string& orgID) {
  auto outcome = orgRequest(*this, "GET", orgPath(orgID), std::nullopt, "Error al obtener la organización.");
  return objectRecord(outcome, &ResultadoOrganizacion::Organizacion, "organizacion");
}

// The list comes from the reply's "members" key through listRecord, the list counterpart of
// objectRecord.
ResultadoMiembros App::GetOrganizationMembers(const std::string& orgID) {
  auto outcome = orgRequest(*this, "GET", orgPath(orgID) + "/members", std::nullopt,
                            "Error al obtener los miembros.");
  return listRecord(outcome, &ResultadoMiembros::Members, "members");
}

ResultadoMiembro App::UpdateOrganizationMemberRole(const std::string& orgID, const std::string& memberID,
                                                   const std::string& newRole) {
  // The role is passed through unchecked: the server knows which roles exist.
  auto outcome = orgRequest(*this, "PATCH", memberPath(orgID, memberID),
                            nlohmann::json{{"new_role", newRole}}, "Error al cambiar el rol.");
  return objectRecord(outcome, &ResultadoMiembro::Member, "member");
}

// Removal and deletion return plainResult's JSON as it is, not a typed record.
nlohmann::json App::RemoveOrganizationMember(const std::string& orgID, const std::string& memberID) {
  return plainResult(orgRequest(*this, "DELETE", memberPath(orgID, memberID), std::nullopt,
                                "Error al expulsar el miembro."));
}

// Built by hand instead of through objectRecord, because the wanted value is a bare string. OK and
// Error are copied whatever happened. InviteCode is set only when the request succeeded, the reply
// is an object and "invite_code" is a string. A reply of {"invite_code": 42} gives OK true with
// InviteCode left default-constructed.
ResultadoInviteCode App::RegenerateOrganizationInviteCode(const std::string& orgID) {
  auto outcome = orgRequest(*this, "POST", orgPath(orgID) + "/invite-code/regenerate", std::nullopt,
                            "Error al regenerar el código.");
  ResultadoInviteCode record;
  record.OK = outcome.ok;
  record.Error = outcome.error;
  if (outcome.ok && outcome.reply.is_object()) {
    auto code = outcome.reply.find("invite_code");
    if (code != outcome.reply.end() && code->is_string()) record.InviteCode = code->get<std::string>();
  }
  return record;
}

nlohmann::json App::DeleteOrganization(const std::string& orgID) {
  return plainResult(orgRequest(*this, "DELETE", orgPath(orgID), std::nullopt,
                                "Error al eliminar la organización."));
}

}  // namespace velmoriad::app
