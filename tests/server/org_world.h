/*
 * Builds a test organisation over the server's HTTP API: six freshly registered accounts, an
 * organisation created by the owner, four accounts joined through its invite code and two of them
 * promoted to admin, while the outsider never joins. OrgWorld holds the accounts with the
 * organisation's id and invite code, who picks an account by role name, and roleOf reads a
 * member's role back from the owner's member list.
 */
#pragma once
// A fresh organisation with one account in each role, and one outsider.
#include <regex>

#include "account_test_support.h"

namespace velmoriad::testing {

struct OrgWorld {
  Account owner, admin, admin2, member, member2, outsider;
  std::string orgId, inviteCode;

  // Any name other than the five listed, a misspelt one included, yields the outsider.
  const Account& who(const std::string& name) const {
    if (name == "owner") return owner;
    if (name == "admin") return admin;
    if (name == "admin2") return admin2;
    if (name == "member") return member;
    if (name == "member2") return member2;
    return outsider;
  }
};

inline OrgWorld makeOrgWorld(const ApiClient& api) {
  OrgWorld w;
  w.owner = registerAccount(api, "owner");
  w.admin = registerAccount(api, "admin");
  w.admin2 = registerAccount(api, "admin2");
  w.member = registerAccount(api, "member");
  w.member2 = registerAccount(api, "member2");
  w.outsider = registerAccount(api, "outsider");
  auto created = api.call("POST", "/org/crear", json{{"nombre", "Empresa de pruebas"}}, w.owner.token);
  // EXPECT rather than ASSERT, so setup goes on after a failure, and the defaults below then leave
  // orgId and inviteCode empty.
  EXPECT_EQ(created.status, 200) << created.body.dump();
  w.orgId = created.body["organizacion"].value("id", "");
  w.inviteCode = created.body["organizacion"].value("invite_code", "");
  for (const Account* a : {&w.admin, &w.admin2, &w.member, &w.member2}) {
    EXPECT_EQ(api.call("POST", "/org/unirse", json{{"codigo_invitacion", w.inviteCode}}, a->token).status, 200);
  }
  for (const Account* a : {&w.admin, &w.admin2}) {
    EXPECT_EQ(api.call("PATCH", "/org/" + w.orgId + "/members/" + a->id, json{{"new_role", "admin"}}, w.owner.token)
                  .status,
              200);
  }
  return w;
}

// The role of `userId` in the organisation as its owner's member list shows it; "" when absent.
inline std::string roleOf(const ApiClient& api, const OrgWorld& w, const std::string& userId) {
  auto reply = api.call("GET", "/org/" + w.orgId + "/members", nullptr, w.owner.token);
  if (reply.status != 200) return "?";
  for (const auto& m : reply.body["members"]) {
    if (m["id"] == userId) return m["role"];
  }
  return "";
}

}  // namespace velmoriad::testing
