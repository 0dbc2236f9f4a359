// Bound methods of the accounts subsystem: password and browser sign-in, the
// saved sign-in, the profile, organisations, permanent rooms and sections.
#include "app/shell/method_table.h"

namespace velmoriad::app {

// Each bind pairs a text name with an App member. Here every name is spelled exactly like its
// member, so the mixed Spanish and English comes from the members themselves.
void bindAccountMethods(MethodTable& table) {
  // Sign-in by password, the saved session, signing out and saving the configuration, then browser
  // sign-in with two providers.
  table.bind("Registrarse", &App::Registrarse);
  table.bind("IniciarSesion", &App::IniciarSesion);
  table.bind("ObtenerSesionGuardada", &App::ObtenerSesionGuardada);
  table.bind("CerrarSesionUsuario", &App::CerrarSesionUsuario);
  table.bind("GuardarConfiguracion", &App::GuardarConfiguracion);
  table.bind("IniciarSesionGoogle", &App::IniciarSesionGoogle);
  table.bind("IniciarSesionGithub", &App::IniciarSesionGithub);

  // Organisations: creating or joining one, reading it and its members, changing a member's role,
  // removing a member, renewing the invite code and deleting it.
  table.bind("CrearOrganizacion", &App::CrearOrganizacion);
  table.bind("UnirseOrganizacion", &App::UnirseOrganizacion);
  table.bind("GetOrganization", &App::GetOrganization);
  table.bind("GetOrganizationMembers", &App::GetOrganizationMembers);
  table.bind("UpdateOrganizationMemberRole", &App::UpdateOrganizationMemberRole);
  table.bind("RemoveOrganizationMember", &App::RemoveOrganizationMember);
  table.bind("RegenerateOrganizationInviteCode", &App::RegenerateOrganizationInviteCode);
  table.bind("DeleteOrganization", &App::DeleteOrganization);

  // Permanent rooms and sections, each with list, create, edit and delete.
  table.bind("ListarSalasPermanentes", &App::ListarSalasPermanentes);
  table.bind("CrearSalaPermanente", &App::CrearSalaPermanente);
  table.bind("EditarSalaPermanente", &App::EditarSalaPermanente);
  table.bind("EliminarSalaPermanente", &App::EliminarSalaPermanente);
  table.bind("ListarGrupos", &App::ListarGrupos);
  table.bind("CrearGrupo", &App::CrearGrupo);
  table.bind("EditarGrupo", &App::EditarGrupo);
  table.bind("EliminarGrupo", &App::EliminarGrupo);
}

}  // namespace velmoriad::app
