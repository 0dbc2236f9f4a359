#pragma once
// Who may do what in an organisation. These rules are checked on every
// request; the desktop program only hides the controls.
#include <optional>
#include <string>

namespace velmoriad::server {

enum class Role { Owner, Admin, Member };

std::optional<Role> parseRole(const std::string& text);
std::string roleName(Role role);

// Create, rename, (de)activate and delete rooms; create, rename and delete sections.
bool mayManageRooms(Role actor);
bool mayReadInviteCode(Role actor);
bool mayRegenerateInviteCode(Role actor);
bool mayDeleteOrganisation(Role actor);
// `self`: the actor acts on their own membership. Only an owner may; that
// the organisation keeps an owner is checked apart, against the stored members.
bool mayChangeRole(Role actor, Role target, Role newRole, bool self);
bool mayExpel(Role actor, Role target, bool self);

}  // namespace velmoriad::server
