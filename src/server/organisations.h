#pragma once
// Organisations, their members with roles, and invitation codes, kept in the
// store. Every operation takes the acting user and applies the role rules.
#include <optional>
#include <string>
#include <vector>

#include "server/role_rules.h"
#include "server/rooms.h"  // Outcome, Refusal, Done
#include "server/store.h"

namespace velmoriad::server {

// An organisation as one user sees it; the code is empty when that user may not read it.
struct OrgView {
  std::string id, name;
  Role role = Role::Member;
  std::string inviteCode;
};

struct MemberView {
  std::string id, username, email;
  Role role = Role::Member;
};

class Organisations {
 public:
  explicit Organisations(Store& store) : store_(store) {}

  Outcome<OrgView> create(const std::string& userId, const std::string& name);
  Outcome<OrgView> joinByCode(const std::string& userId, const std::string& code);
  Outcome<OrgView> get(const std::string& orgId, const std::string& userId);
  Outcome<Done> remove(const std::string& orgId, const std::string& userId);
  Outcome<std::vector<MemberView>> members(const std::string& orgId, const std::string& userId);
  Outcome<MemberView> changeRole(const std::string& orgId, const std::string& actorId, const std::string& memberId,
                                 const std::string& newRole);
  Outcome<Done> expel(const std::string& orgId, const std::string& actorId, const std::string& memberId);
  Outcome<std::string> regenerateInviteCode(const std::string& orgId, const std::string& userId);

  // The user's organisations, oldest membership first, without invitation codes.
  std::vector<OrgView> listForUser(const std::string& userId);

  // The user's role in the organisation: 404 when there is no such
  // organisation, 403 when the user is not one of its members.
  Outcome<Role> roleIn(const std::string& orgId, const std::string& userId);

 private:
  Outcome<OrgView> view(const std::string& orgId, Role role);
  std::optional<MemberView> member(const std::string& orgId, const std::string& userId);
  Error countOwners(const std::string& orgId, std::int64_t& owners);

  Store& store_;
};

}  // namespace velmoriad::server
