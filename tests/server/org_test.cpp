// Organisations of velmoriad-server over HTTP: creating and joining with an
// invitation code, reading, members and roles, new codes, deletion, and the
// rule that an organisation always keeps an owner. The role rules are checked
// by the server for every request, whatever the page shows.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "account_test_support.h"
#include "org_world.h"

namespace velmoriad::testing {
namespace {

// The whole suite shares one server. Each test, and each table case, builds its own organisation
// with makeOrgWorld, so state never carries over.
class OrgTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ServerProcess(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  ApiClient api() const { return ApiClient(server_->port()); }
  static ServerProcess* server_;
};
ServerProcess* OrgTest::server_ = nullptr;

// Eight upper-case letters or digits.
const std::regex kInviteCode("[A-Z0-9]{8}");

// Checks the status, ok set to false, and a non-empty detail string. Defaulting ok to true makes a
// missing field fail.
void expectRefusal(const Reply& reply, int status, const std::string& what) {
  EXPECT_EQ(reply.status, status) << what << ": " << reply.body.dump();
  EXPECT_EQ(reply.body.value("ok", true), false) << what;
  EXPECT_TRUE(reply.body["detail"].is_string() && !reply.body["detail"].get<std::string>().empty()) << what;
}

TEST_F(OrgTest, CreatorBecomesOwnerAndGetsAnEightCharacterCode) {
  auto user = registerAccount(api(), "creator");
  // The answer must show the name trimmed.
  auto reply = api().call("POST", "/org/crear", json{{"nombre", "  Acme  "}}, user.token);
  ASSERT_EQ(reply.status, 200) << reply.body.dump();
  const auto& org = reply.body["organizacion"];
  EXPECT_EQ(org["name"], "Acme");
  EXPECT_EQ(org["role"], "owner");
  // A missing code defaults to "", which fails the pattern.
  EXPECT_TRUE(std::regex_match(org.value("invite_code", ""), kInviteCode)) << org.dump();
  EXPECT_TRUE(org["id"].is_string() && !org["id"].get<std::string>().empty());

  auto me = api().call("GET", "/auth/me", nullptr, user.token);
  ASSERT_EQ(me.body["usuario"]["organizaciones"].size(), 1u);
  EXPECT_EQ(me.body["usuario"]["organizaciones"][0]["id"], org["id"]);
  EXPECT_EQ(me.body["usuario"]["organizaciones"][0]["role"], "owner");

  expectRefusal(api().call("POST", "/org/crear", json{{"nombre", "   "}}, user.token), 400, "blank name");
  expectRefusal(api().call("POST", "/org/crear", json{{"nombre", "Sin sesión"}}), 401, "no token");
}

TEST_F(OrgTest, InvitationCodeJoinsAsMemberOnce) {
  auto owner = registerAccount(api(), "o");
  auto created = api().call("POST", "/org/crear", json{{"nombre", "Club"}}, owner.token);
  std::string code = created.body["organizacion"]["invite_code"];
  std::string lower = code;
  // The code is lower-cased here and padded with blanks below, so joining must ignore both case
  // and blanks.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  auto joiner = registerAccount(api(), "j");
  auto joined = api().call("POST", "/org/unirse", json{{"codigo_invitacion", " " + lower + " "}}, joiner.token);
  ASSERT_EQ(joined.status, 200) << joined.body.dump();
  EXPECT_EQ(joined.body["organizacion"]["id"], created.body["organizacion"]["id"]);
  EXPECT_EQ(joined.body["organizacion"]["name"], "Club");
  EXPECT_EQ(joined.body["organizacion"]["role"], "member");
  EXPECT_FALSE(joined.body["organizacion"].contains("invite_code"));  // members do not see the code

  // Already a member: 409.
  expectRefusal(api().call("POST", "/org/unirse", json{{"codigo_invitacion", code}}, joiner.token), 409, "twice");
  // A code of the right form that matches no organisation gives 404.
  expectRefusal(api().call("POST", "/org/unirse", json{{"codigo_invitacion", "ZZZZZZZZ"}}, joiner.token), 404,
                "unknown code");
  // An empty code is a bad request, not an unknown code.
  expectRefusal(api().call("POST", "/org/unirse", json{{"codigo_invitacion", ""}}, joiner.token), 400, "empty");
  auto me = api().call("GET", "/auth/me", nullptr, joiner.token);
  // The refused joins added no second membership.
  ASSERT_EQ(me.body["usuario"]["organizaciones"].size(), 1u);
  EXPECT_EQ(me.body["usuario"]["organizaciones"][0]["role"], "member");
}

TEST_F(OrgTest, ReadingTheOrganisationAndItsMembersByRole) {
  auto w = makeOrgWorld(api());
  // Each name is both the account that w.who returns and the role expected in the answer.
  for (const char* name : {"owner", "admin", "member"}) {
    auto reply = api().call("GET", "/org/" + w.orgId, nullptr, w.who(name).token);
    ASSERT_EQ(reply.status, 200) << name;
    EXPECT_EQ(reply.body["organizacion"]["role"], name);
    // Owner and admin see the code. A member sees none, so the default "" is expected.
    bool seesCode = std::string(name) != "member";
    EXPECT_EQ(reply.body["organizacion"].value("invite_code", ""), seesCode ? w.inviteCode : "") << name;

    auto members = api().call("GET", "/org/" + w.orgId + "/members", nullptr, w.who(name).token);
    ASSERT_EQ(members.status, 200) << name;
    // The test expects five members, with the owner listed first.
    ASSERT_EQ(members.body["members"].size(), 5u);
    const auto& first = members.body["members"][0];
    EXPECT_EQ(first["id"], w.owner.id);
    EXPECT_EQ(first["email"], w.owner.email);
    EXPECT_EQ(first["username"], "owner");
    EXPECT_EQ(first["role"], "owner");
  }
  // A non-member gets 403; an organisation that does not exist gets 404.
  expectRefusal(api().call("GET", "/org/" + w.orgId, nullptr, w.outsider.token), 403, "outsider reads");
  expectRefusal(api().call("GET", "/org/" + w.orgId + "/members", nullptr, w.outsider.token), 403,
                "outsider lists");
  expectRefusal(api().call("GET", "/org/no-existe", nullptr, w.owner.token), 404, "unknown organisation");
}

TEST_F(OrgTest, RoleChangesFollowTheRoleRules) {
  struct Case {
    const char* actor;
    const char* target;
    const char* newRole;
    int status;
  };
  // Rules: the owner may give any member any role, including owner. An admin may move a member to
  // admin or another admin to member, but may not touch the owner, grant owner, or change its own
  // role. Members and outsiders may change nothing. An unknown role gives 400, and a target
  // outside the organisation gives 404.
  const Case cases[] = {
      {"owner", "member", "admin", 200},    {"owner", "admin", "member", 200},
      {"owner", "member", "owner", 200},    {"owner", "admin", "owner", 200},
      {"admin", "member", "admin", 200},    {"admin", "admin2", "member", 200},
      {"admin", "member", "owner", 403},    {"admin", "owner", "member", 403},
      {"admin", "owner", "admin", 403},     {"admin", "admin", "member", 403},
      {"member", "member2", "admin", 403},  {"member", "member", "admin", 403},
      {"member", "admin", "member", 403},   {"outsider", "member", "admin", 403},
      {"owner", "member", "superuser", 400}, {"owner", "outsider", "admin", 404},
  };
  for (const auto& c : cases) {
    // A fresh organisation per case keeps earlier changes out.
    auto w = makeOrgWorld(api());
    const auto& target = w.who(c.target);
    // Taken before the call, to show that a refused change left the role untouched.
    std::string before = roleOf(api(), w, target.id);
    std::string what = std::string(c.actor) + " sets " + c.target + " to " + c.newRole;
    auto reply = api().call("PATCH", "/org/" + w.orgId + "/members/" + target.id, json{{"new_role", c.newRole}},
                            w.who(c.actor).token);
    if (c.status == 200) {
      ASSERT_EQ(reply.status, 200) << what << ": " << reply.body.dump();
      EXPECT_EQ(reply.body["member"]["id"], target.id) << what;
      EXPECT_EQ(reply.body["member"]["role"], c.newRole) << what;
      // Reads the stored role back, not just the reply.
      EXPECT_EQ(roleOf(api(), w, target.id), c.newRole) << what;
    } else {
      expectRefusal(reply, c.status, what);
      EXPECT_EQ(roleOf(api(), w, target.id), before) << what;
    }
  }
}

TEST_F(OrgTest, ExpulsionsFollowTheRoleRules) {
  struct Case {
    const char* actor;
    const char* target;
    int status;
  };
  // The owner may expel an admin or a member, and an admin only a member. Nobody else may expel,
  // nobody may expel themselves, and a non-member target gives 404.
  const Case cases[] = {
      {"owner", "admin", 200},   {"owner", "member", 200},    {"admin", "member", 200},
      {"admin", "admin2", 403},  {"admin", "owner", 403},     {"admin", "admin", 403},
      {"member", "member2", 403}, {"member", "member", 403},  {"outsider", "member", 403},
      {"owner", "outsider", 404},
  };
  for (const auto& c : cases) {
    auto w = makeOrgWorld(api());
    const auto& target = w.who(c.target);
    std::string what = std::string(c.actor) + " expels " + c.target;
    auto reply = api().call("DELETE", "/org/" + w.orgId + "/members/" + target.id, nullptr, w.who(c.actor).token);
    if (c.status == 200) {
      ASSERT_EQ(reply.status, 200) << what << ": " << reply.body.dump();
      // An empty role means the account is no longer a member.
      EXPECT_EQ(roleOf(api(), w, target.id), "") << what;
      // The expelled account has lost its access.
      EXPECT_EQ(api().call("GET", "/org/" + w.orgId, nullptr, target.token).status, 403) << what;
    } else {
      expectRefusal(reply, c.status, what);
      // Only 403 cases have a target that is a member; the 404 target never was one.
      if (c.status == 403) {
        EXPECT_NE(roleOf(api(), w, target.id), "") << what;
      }
    }
  }
}

TEST_F(OrgTest, AnOrganisationAlwaysKeepsAnOwner) {
  auto w = makeOrgWorld(api());
  const std::string self = "/org/" + w.orgId + "/members/" + w.owner.id;
  // The only owner may neither step down nor leave: 409.
  expectRefusal(api().call("PATCH", self, json{{"new_role", "admin"}}, w.owner.token), 409, "last owner demoted");
  expectRefusal(api().call("DELETE", self, nullptr, w.owner.token), 409, "last owner leaves");
  EXPECT_EQ(roleOf(api(), w, w.owner.id), "owner");

  // With a second owner, the first may step down; the second is then the last one.
  ASSERT_EQ(api().call("PATCH", "/org/" + w.orgId + "/members/" + w.admin.id, json{{"new_role", "owner"}},
                       w.owner.token).status,
            200);
  // With the admin now an owner, the first owner may drop to member.
  ASSERT_EQ(api().call("PATCH", self, json{{"new_role", "member"}}, w.owner.token).status, 200);
  EXPECT_EQ(roleOf(api(), w, w.owner.id), "member");
  // The former admin is now the only owner, so the same 409 applies to it.
  expectRefusal(api().call("PATCH", "/org/" + w.orgId + "/members/" + w.admin.id, json{{"new_role", "admin"}},
                           w.admin.token),
                409, "new last owner demoted");
  expectRefusal(api().call("DELETE", "/org/" + w.orgId + "/members/" + w.admin.id, nullptr, w.admin.token), 409,
                "new last owner leaves");
  // The former owner is an ordinary member now.
  expectRefusal(api().call("DELETE", "/org/" + w.orgId, nullptr, w.owner.token), 403, "former owner deletes");
}

// Five rounds, each with a fresh organisation that has two owners, race mutual demotions.
TEST_F(OrgTest, TwoOwnersDemotingEachOtherAtOnceLeaveOneOwner) {
  for (int round = 0; round < 5; ++round) {
    auto w = makeOrgWorld(api());
    ASSERT_EQ(api().call("PATCH", "/org/" + w.orgId + "/members/" + w.admin.id, json{{"new_role", "owner"}},
                         w.owner.token).status,
              200);
    // Each thread writes only its own reply; both are read after the joins.
    Reply a, b;
    std::thread first([&] {
      a = api().call("PATCH", "/org/" + w.orgId + "/members/" + w.admin.id, json{{"new_role", "member"}},
                     w.owner.token);
    });
    std::thread second([&] {
      b = api().call("PATCH", "/org/" + w.orgId + "/members/" + w.owner.id, json{{"new_role", "member"}},
                     w.admin.token);
    });
    first.join();
    second.join();
    // Whichever came second found its actor no longer an owner, or found the last owner.
    EXPECT_EQ((a.status == 200) + (b.status == 200), 1) << a.status << " " << b.status;
    // Counts the owners after the race; it must be exactly one, never zero.
    int owners = (roleOf(api(), w, w.owner.id) == "owner") + (roleOf(api(), w, w.admin.id) == "owner");
    EXPECT_EQ(owners, 1);
  }
}

TEST_F(OrgTest, OnlyTheOwnerMakesANewInvitationCode) {
  auto w = makeOrgWorld(api());
  const std::string path = "/org/" + w.orgId + "/invite-code/regenerate";
  // Admin, member and outsider are all refused.
  for (const char* name : {"admin", "member", "outsider"}) {
    expectRefusal(api().call("POST", path, nullptr, w.who(name).token), 403, name);
  }
  auto reply = api().call("POST", path, nullptr, w.owner.token);
  ASSERT_EQ(reply.status, 200) << reply.body.dump();
  std::string code = reply.body.value("invite_code", "");
  EXPECT_TRUE(std::regex_match(code, kInviteCode)) << code;
  // The new code must differ from the old one.
  EXPECT_NE(code, w.inviteCode);
  // The admin now reads the new code.
  EXPECT_EQ(api().call("GET", "/org/" + w.orgId, nullptr, w.admin.token).body["organizacion"]["invite_code"], code);

  auto late = registerAccount(api(), "late");
  // The old code no longer joins, and the new one does.
  expectRefusal(api().call("POST", "/org/unirse", json{{"codigo_invitacion", w.inviteCode}}, late.token), 404,
                "old code");
  EXPECT_EQ(api().call("POST", "/org/unirse", json{{"codigo_invitacion", code}}, late.token).status, 200);
}

TEST_F(OrgTest, OnlyTheOwnerDeletesTheOrganisation) {
  auto w = makeOrgWorld(api());
  for (const char* name : {"admin", "member", "outsider"}) {
    expectRefusal(api().call("DELETE", "/org/" + w.orgId, nullptr, w.who(name).token), 403, name);
  }
  ASSERT_EQ(api().call("DELETE", "/org/" + w.orgId, nullptr, w.owner.token).status, 200);
  // After deletion, former members get 404 and their account lists no organisations.
  for (const char* name : {"owner", "member"}) {
    EXPECT_EQ(api().call("GET", "/org/" + w.orgId, nullptr, w.who(name).token).status, 404) << name;
    EXPECT_TRUE(api().call("GET", "/auth/me", nullptr, w.who(name).token).body["usuario"]["organizaciones"].empty())
        << name;
  }
  auto late = registerAccount(api(), "late");
  // The deleted organisation's code joins nothing.
  EXPECT_EQ(api().call("POST", "/org/unirse", json{{"codigo_invitacion", w.inviteCode}}, late.token).status, 404);
}

TEST_F(OrgTest, EveryOrganisationRouteWantsASession) {
  auto w = makeOrgWorld(api());
  // Every organisation route, each called with an invented token.
  const std::pair<const char*, std::string> routes[] = {
      {"POST", "/org/crear"},
      {"POST", "/org/unirse"},
      {"GET", "/org/" + w.orgId},
      {"DELETE", "/org/" + w.orgId},
      {"GET", "/org/" + w.orgId + "/members"},
      {"PATCH", "/org/" + w.orgId + "/members/" + w.member.id},
      {"DELETE", "/org/" + w.orgId + "/members/" + w.member.id},
      {"POST", "/org/" + w.orgId + "/invite-code/regenerate"},
  };
  for (const auto& [method, path] : routes) {
    // The body carries fields that the routes read, so the token alone is at fault.
    expectRefusal(api().call(method, path, json{{"nombre", "x"}, {"new_role", "admin"}}, "no-es-un-token"), 401,
                  std::string(method) + " " + path);
  }
  // None of the refused calls changed the member's role or removed the organisation.
  EXPECT_EQ(roleOf(api(), w, w.member.id), "member");
  EXPECT_EQ(api().call("GET", "/org/" + w.orgId, nullptr, w.owner.token).status, 200);
}

}  // namespace
}  // namespace velmoriad::testing
