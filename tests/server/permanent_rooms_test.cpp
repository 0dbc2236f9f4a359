// Permanent rooms and sections of velmoriad-server over HTTP: who may list,
// create, edit and delete them, what a deleted section leaves behind, the
// rooms' slugs, and the access check before a member enters a room.
#include <gtest/gtest.h>

#include <regex>

#include "account_test_support.h"
#include "org_world.h"

namespace velmoriad::testing {
namespace {

class PermanentRoomsTest : public ::testing::Test {
 protected:
  // One server process serves the whole suite, and each test makes its own OrgWorld, so a new
  // organisation keeps counts such as the room list's size free of other tests' rooms.
  static void SetUpTestSuite() { server_ = new ServerProcess(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // A new client per call, aimed at the suite's server; only usable between SetUpTestSuite and
  // TearDownTestSuite.
  ApiClient api() const { return ApiClient(server_->port()); }

  // Creates a room as the owner and returns the reply's sala object; group_id is sent only when
  // non-empty, so the default puts the room in no section.
  json createRoom(const OrgWorld& w, const std::string& name, const std::string& groupId = "") {
    json body{{"nombre", name}};
    if (!groupId.empty()) body["group_id"] = groupId;
    auto reply = api().call("POST", "/org/" + w.orgId + "/rooms", body, w.owner.token);
    EXPECT_EQ(reply.status, 200) << reply.body.dump();
    return reply.body["sala"];
  }
  // Works like createRoom, as the owner and with an empty description, and returns the reply's
  // grupo object.
  json createGroup(const OrgWorld& w, const std::string& name) {
    auto reply = api().call("POST", "/org/" + w.orgId + "/groups", json{{"nombre", name}, {"descripcion", ""}},
                            w.owner.token);
    EXPECT_EQ(reply.status, 200) << reply.body.dump();
    return reply.body["grupo"];
  }
  // The owner's view of the room list, read without checking the status; tests use it to see what
  // really changed after other actors' calls.
  json rooms(const OrgWorld& w) {
    return api().call("GET", "/org/" + w.orgId + "/rooms", nullptr, w.owner.token).body["salas"];
  }

  static ServerProcess* server_;
};
ServerProcess* PermanentRoomsTest::server_ = nullptr;

// Checks the shape of a refusal: the given status, an ok field that is present and false, and a
// non-empty string detail.
void expectRefusal(const Reply& reply, int status, const std::string& what) {
  EXPECT_EQ(reply.status, status) << what << ": " << reply.body.dump();
  // The default true makes a body that lacks ok fail this check, just as one with ok true does.
  EXPECT_EQ(reply.body.value("ok", true), false) << what;
  EXPECT_TRUE(reply.body["detail"].is_string() && !reply.body["detail"].get<std::string>().empty()) << what;
}

TEST_F(PermanentRoomsTest, RoomsAndSectionsCarryTheKeysTheClientReads) {
  auto w = makeOrgWorld(api());
  auto group = createGroup(w, "Oficina Norte");
  EXPECT_EQ(group["name"], "Oficina Norte");
  EXPECT_EQ(group["description"], "");
  // general is sent without group_id, so it must come back with an empty group_id rather than no
  // key at all.
  auto general = createRoom(w, "Sala General");
  auto inGroup = createRoom(w, "Sala Norte", group["id"]);
  EXPECT_EQ(general["name"], "Sala General");
  EXPECT_EQ(general["is_active"], true);
  EXPECT_EQ(general["group_id"], "");
  EXPECT_EQ(inGroup["group_id"], group["id"]);

  auto list = rooms(w);
  // Rooms come back in creation order, general first.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], general["id"]);
  EXPECT_EQ(list[1]["id"], inGroup["id"]);
  // Sections are listed with a plain member's token, not the owner's.
  auto groups = api().call("GET", "/org/" + w.orgId + "/groups", nullptr, w.member.token);
  ASSERT_EQ(groups.status, 200);
  ASSERT_EQ(groups.body["grupos"].size(), 1u);
  EXPECT_EQ(groups.body["grupos"][0]["id"], group["id"]);
}

TEST_F(PermanentRoomsTest, SlugIsMadeOnceUniqueAndNeverARoomCode) {
  auto w = makeOrgWorld(api());
  auto a = createRoom(w, "Sala de Juegos");
  auto b = createRoom(w, "Sala de Juegos");
  auto shortName = createRoom(w, "LAN1");
  // Lower-case letters and digits in hyphen-joined runs, with no leading, trailing or doubled
  // hyphen.
  const std::regex slugForm("[a-z0-9]+(-[a-z0-9]+)*");
  for (const auto& room : {a, b, shortName}) {
    std::string slug = room["slug"];
    EXPECT_TRUE(std::regex_match(slug, slugForm)) << slug;
    // A length of four is ruled out, so the slug of LAN1 may not be the bare lower-cased name
    // lan1.
    EXPECT_NE(slug.size(), 4u) << slug;
  }
  // rfind from position 0 tests for a prefix: even the first room of this name gets something
  // after sala-de-juegos-, and the second one's slug differs from it.
  EXPECT_EQ(std::string(a["slug"]).rfind("sala-de-juegos-", 0), 0u) << a["slug"];
  EXPECT_NE(a["slug"], b["slug"]);
  // Renaming keeps the slug: it is the code of the room's live session.
  auto renamed = api().call("PATCH", "/rooms/" + std::string(a["id"]), json{{"nombre", "Otra"}, {"is_active", true}},
                            w.owner.token);
  ASSERT_EQ(renamed.status, 200);
  EXPECT_EQ(renamed.body["sala"]["name"], "Otra");
  EXPECT_EQ(renamed.body["sala"]["slug"], a["slug"]);
}

TEST_F(PermanentRoomsTest, RoomOperationsFollowTheRoleRules) {
  struct Case {
    const char* actor;
    int status;
  };
  // Expected status for creating, editing and deleting; listing differs, since a member may list
  // (200) and only the outsider is refused.
  const Case cases[] = {{"owner", 200}, {"admin", 200}, {"member", 403}, {"outsider", 403}};
  for (const auto& c : cases) {
    // A new world per case, so the single room left at the end comes from this case alone.
    auto w = makeOrgWorld(api());
    const auto& token = w.who(c.actor).token;
    const std::string who = c.actor;
    auto room = createRoom(w, "Existente");
    const std::string roomPath = "/rooms/" + std::string(room["id"]);

    auto list = api().call("GET", "/org/" + w.orgId + "/rooms", nullptr, token);
    EXPECT_EQ(list.status, who == "outsider" ? 403 : 200) << who << " lists";

    auto created = api().call("POST", "/org/" + w.orgId + "/rooms", json{{"nombre", "Nueva"}}, token);
    // The edit also deactivates the room; for refused actors the final check shows it stayed
    // active.
    auto edited = api().call("PATCH", roomPath, json{{"nombre", "Editada"}, {"is_active", false}}, token);
    if (c.status == 200) {
      EXPECT_EQ(created.status, 200) << who << " creates";
      ASSERT_EQ(edited.status, 200) << who << " edits";
      EXPECT_EQ(edited.body["sala"]["is_active"], false);
    } else {
      expectRefusal(created, c.status, who + " creates");
      expectRefusal(edited, c.status, who + " edits");
    }
    // Deletes the pre-existing room, already renamed Editada when the edit was allowed, so an
    // allowed actor leaves only Nueva behind.
    auto deleted = api().call("DELETE", roomPath, nullptr, token);
    if (c.status == 200) {
      EXPECT_EQ(deleted.status, 200) << who << " deletes";
    } else {
      expectRefusal(deleted, c.status, who + " deletes");
    }
    // What the owner sees afterwards tells whether anything changed.
    auto after = rooms(w);
    if (c.status == 200) {
      ASSERT_EQ(after.size(), 1u) << who;
      EXPECT_EQ(after[0]["name"], "Nueva");
    } else {
      ASSERT_EQ(after.size(), 1u) << who;
      EXPECT_EQ(after[0]["name"], "Existente");
      EXPECT_EQ(after[0]["is_active"], true);
    }
  }
}

TEST_F(PermanentRoomsTest, SectionOperationsFollowTheRoleRules) {
  // The same table as the room test: 403 for member and outsider on every write.
  const std::pair<const char*, int> cases[] = {{"owner", 200}, {"admin", 200}, {"member", 403}, {"outsider", 403}};
  for (const auto& [actor, status] : cases) {
    auto w = makeOrgWorld(api());
    const auto& token = w.who(actor).token;
    const std::string who = actor;
    auto group = createGroup(w, "Existente");
    const std::string groupPath = "/groups/" + std::string(group["id"]);

    auto list = api().call("GET", "/org/" + w.orgId + "/groups", nullptr, token);
    EXPECT_EQ(list.status, who == "outsider" ? 403 : 200) << who << " lists";
    auto created = api().call("POST", "/org/" + w.orgId + "/groups", json{{"nombre", "Nueva"}, {"descripcion", ""}},
                              token);
    auto edited = api().call("PATCH", groupPath, json{{"nombre", "Editada"}, {"descripcion", "d"}}, token);
    // The delete follows the edit on the same section, so an allowed actor leaves only Nueva and a
    // refused one leaves Existente untouched.
    auto deleted = api().call("DELETE", groupPath, nullptr, token);
    if (status == 200) {
      EXPECT_EQ(created.status, 200) << who;
      ASSERT_EQ(edited.status, 200) << who;
      EXPECT_EQ(edited.body["grupo"]["name"], "Editada");
      EXPECT_EQ(edited.body["grupo"]["description"], "d");
      EXPECT_EQ(deleted.status, 200) << who;
    } else {
      expectRefusal(created, status, who + " creates");
      expectRefusal(edited, status, who + " edits");
      expectRefusal(deleted, status, who + " deletes");
    }
    auto after = api().call("GET", "/org/" + w.orgId + "/groups", nullptr, w.owner.token).body["grupos"];
    ASSERT_EQ(after.size(), 1u) << who;
    EXPECT_EQ(after[0]["name"], status == 200 ? "Nueva" : "Existente") << who;
  }
}

TEST_F(PermanentRoomsTest, DeletingASectionMovesItsRoomsToTheGeneralList) {
  auto w = makeOrgWorld(api());
  auto keep = createGroup(w, "Se queda");
  auto drop = createGroup(w, "Se va");
  auto r1 = createRoom(w, "Uno", drop["id"]);
  createRoom(w, "Dos", drop["id"]);
  auto r3 = createRoom(w, "Tres", keep["id"]);
  // Deleted with an admin's token, not the owner's.
  ASSERT_EQ(api().call("DELETE", "/groups/" + std::string(drop["id"]), nullptr, w.admin.token).status, 200);

  auto list = rooms(w);
  ASSERT_EQ(list.size(), 3u);
  for (const auto& room : list) {
    // Uno and Dos lost their section and carry an empty group_id, while Tres still points at the
    // kept one.
    EXPECT_EQ(room["group_id"], room["id"] == r3["id"] ? keep["id"] : json("")) << room.dump();
  }
  auto groups = api().call("GET", "/org/" + w.orgId + "/groups", nullptr, w.owner.token).body["grupos"];
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["id"], keep["id"]);
  // The rooms still admit members.
  EXPECT_EQ(api().call("POST", "/rooms/" + std::string(r1["id"]) + "/join", nullptr, w.member.token).status, 200);
}

TEST_F(PermanentRoomsTest, RoomsOnlyGoIntoSectionsOfTheirOwnOrganisation) {
  auto w = makeOrgWorld(api());
  // A second, separate organisation with its own owner, whose section w's owner then tries to use.
  auto other = makeOrgWorld(api());
  auto foreign = createGroup(other, "Ajena");
  auto reply = api().call("POST", "/org/" + w.orgId + "/rooms",
                          json{{"nombre", "Intrusa"}, {"group_id", foreign["id"]}}, w.owner.token);
  // 404 rather than 403: another organisation's section is treated as not found, and no room is
  // created.
  expectRefusal(reply, 404, "section of another organisation");
  EXPECT_TRUE(rooms(w).empty());
  // A section id with blanks around it is the same section; blanks alone mean none.
  auto mine = createGroup(w, "Propia");
  // A section id padded with one space on each side must come back as the bare id.
  auto padded = api().call("POST", "/org/" + w.orgId + "/rooms",
                           json{{"nombre", "A"}, {"group_id", " " + std::string(mine["id"]) + " "}}, w.owner.token);
  ASSERT_EQ(padded.status, 200) << padded.body.dump();
  EXPECT_EQ(padded.body["sala"]["group_id"], mine["id"]);
  // Two spaces alone are stored as an empty group_id, not refused.
  auto blank = api().call("POST", "/org/" + w.orgId + "/rooms", json{{"nombre", "B"}, {"group_id", "  "}},
                          w.owner.token);
  ASSERT_EQ(blank.status, 200);
  EXPECT_EQ(blank.body["sala"]["group_id"], "");
  // A name of spaces only counts as blank and gets 400, as does an empty section name.
  expectRefusal(api().call("POST", "/org/" + w.orgId + "/rooms", json{{"nombre", "  "}}, w.owner.token), 400,
                "blank room name");
  expectRefusal(api().call("POST", "/org/" + w.orgId + "/groups", json{{"nombre", ""}}, w.owner.token), 400,
                "blank section name");
}

TEST_F(PermanentRoomsTest, JoinAdmitsMembersOfTheOrganisationToActiveRooms) {
  auto w = makeOrgWorld(api());
  auto room = createRoom(w, "Sala Viva");
  // The join path of this room, reused for every check below.
  const std::string join = "/rooms/" + std::string(room["id"]) + "/join";
  // All three member roles get 200 along with the room's slug and name.
  for (const char* name : {"owner", "admin", "member"}) {
    auto reply = api().call("POST", join, nullptr, w.who(name).token);
    ASSERT_EQ(reply.status, 200) << name << ": " << reply.body.dump();
    EXPECT_EQ(reply.body["sala"]["slug"], room["slug"]) << name;
    EXPECT_EQ(reply.body["sala"]["name"], "Sala Viva") << name;
  }
  // The slug, upper-cased, is accepted as the code of the room's live session.
  std::string code = room["slug"];
  // Upper-cases each byte through unsigned char, since std::toupper on a negative char is
  // undefined.
  for (auto& ch : code) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string pubkey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
  // Opens a live session with no account token, forcing its code to the upper-cased slug; the
  // reply must echo that code unchanged.
  auto live = api().call("POST", "/crear", json{{"pubkey", pubkey}, {"nombre", "m"}, {"codigo_forzado", code}});
  ASSERT_EQ(live.status, 200) << live.body.dump();
  EXPECT_EQ(live.body["codigo"], code);

  // Status per refusal: 403 for a non-member, 401 with no session token, and 404 for an id that
  // matches no room.
  expectRefusal(api().call("POST", join, nullptr, w.outsider.token), 403, "outsider");
  expectRefusal(api().call("POST", join, nullptr), 401, "no session");
  expectRefusal(api().call("POST", "/rooms/no-existe/join", nullptr, w.member.token), 404, "unknown room");

  // An admin deactivates the room; after this even the owner is refused with 403.
  ASSERT_EQ(api().call("PATCH", "/rooms/" + std::string(room["id"]), json{{"nombre", "Sala Viva"}, {"is_active", false}},
                       w.admin.token).status,
            200);
  expectRefusal(api().call("POST", join, nullptr, w.member.token), 403, "inactive room");
  expectRefusal(api().call("POST", join, nullptr, w.owner.token), 403, "inactive room, owner");
  // A PATCH carrying only is_active reactivates the room without resending the name.
  ASSERT_EQ(api().call("PATCH", "/rooms/" + std::string(room["id"]), json{{"is_active", true}}, w.admin.token).status,
            200);
  EXPECT_EQ(api().call("POST", join, nullptr, w.member.token).status, 200);

  // An expelled member loses access at once.
  ASSERT_EQ(api().call("DELETE", "/org/" + w.orgId + "/members/" + w.member.id, nullptr, w.owner.token).status, 200);
  expectRefusal(api().call("POST", join, nullptr, w.member.token), 403, "expelled member");
}

TEST_F(PermanentRoomsTest, DeletingTheOrganisationTakesItsRoomsAndSections) {
  auto w = makeOrgWorld(api());
  auto group = createGroup(w, "S");
  auto room = createRoom(w, "R", group["id"]);
  // Once the owner deletes the organisation, both its room and its section answer 404, not 403.
  ASSERT_EQ(api().call("DELETE", "/org/" + w.orgId, nullptr, w.owner.token).status, 200);
  EXPECT_EQ(api().call("POST", "/rooms/" + std::string(room["id"]) + "/join", nullptr, w.member.token).status, 404);
  EXPECT_EQ(api().call("PATCH", "/groups/" + std::string(group["id"]), json{{"nombre", "x"}}, w.owner.token).status,
            404);
}

}  // namespace
}  // namespace velmoriad::testing
