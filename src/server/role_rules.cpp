/*
 * Converts roles to and from their stored names and answers, for each organisation action, whether
 * a role may perform it. Owners may do everything, admins manage rooms and lesser members, and
 * members may do none of these.
 */
#include "server/role_rules.h"

namespace velmoriad::server {

// Matching is exact, so "Owner" or " admin" give nothing.
std::optional<Role> parseRole(const std::string& text) {
  if (text == "owner") return Role::Owner;
  if (text == "admin") return Role::Admin;
  if (text == "member") return Role::Member;
  return std::nullopt;
}

std::string roleName(Role role) {
  switch (role) {
    case Role::Owner:
      return "owner";
    case Role::Admin:
      return "admin";
    case Role::Member:
      break;
  }
  // Member and any value outside the three roles both come out as "member".
  return "member";
}

bool mayManageRooms(Role actor) { return actor == Role::Owner || actor == Role::Admin; }
bool mayReadInviteCode(Role actor) { return actor == Role::Owner || actor == Role::Admin; }
bool mayRegenerateInviteCode(Role actor) { return actor == Role::Owner; }
bool mayDeleteOrganisation(Role actor) { return actor == Role::Owner; }

bool mayChangeRole(Role actor, Role target, Role newRole, bool self) {
  if (actor == Role::Owner) return true;
  if (actor == Role::Admin && !self) {
    // An admin may not act on their own membership, change an owner, or make anyone owner.
    return target != Role::Owner && newRole != Role::Owner;
  }
  return false;
}

bool mayExpel(Role actor, Role target, bool self) {
  if (actor == Role::Owner) return true;
  if (actor == Role::Admin && !self) return target == Role::Member;
  return false;
}

}  // namespace velmoriad::server
