// The room API as the desktop program uses it, against the real server process.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "server_harness.h"

namespace velmoriad::test {
namespace {

using nlohmann::json;

// Each test gets its own server process through SetUp, so rooms, codes and addresses from one test
// never carry into another.
class RoomApi : public ::testing::Test {
 protected:
  void SetUp() override {
    server = ServerProcess::start();
    // An ASSERT inside SetUp stops the test before its body runs, so no test talks to a server
    // that failed to start.
    ASSERT_TRUE(server) << "velmoriad-server did not start";
  }

  // Creates a room with `host` and returns the creation reply.
  json create(const Identity& host, const std::string& forced = "") {
    // An empty `forced` asks the server to pick the code; a non-empty one asks for that exact
    // code, as ForcedCodeIsTakenOnceWhileTheRoomLives shows.
    auto r = api.post("/crear", jugador(host, "Anfitrión", forced));
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.body;
  }
  json join(const std::string& code, const Identity& who, const std::string& name = "Invitado") {
    auto r = api.post("/unirse/" + code, jugador(who, name));
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.body;
  }

  // A refusal must carry both the expected status and a JSON object whose "detail" is a non-empty
  // string; the ASSERTs only leave this helper, and the calling test goes on.
  static void expectRefusal(const Reply& r, int status) {
    EXPECT_EQ(r.status, status) << r.body.dump();
    ASSERT_TRUE(r.body.is_object()) << "refusal body is not JSON";
    ASSERT_TRUE(r.body.contains("detail") && r.body["detail"].is_string()) << r.body.dump();
    EXPECT_FALSE(r.body["detail"].get<std::string>().empty());
  }

  std::unique_ptr<ServerProcess> server;
  ApiClient api;
};

TEST_F(RoomApi, CreateJoinAndStateCarryWhatTheClientReads) {
  Identity host = newIdentity(), guest = newIdentity();
  json created = create(host);
  // Each of these four fields must be present and a string before the test reads any of them as
  // one.
  for (const char* key : {"codigo", "virtual_ip", "admin_token", "udp_token"}) {
    ASSERT_TRUE(created.contains(key) && created[key].is_string()) << key << " in " << created.dump();
  }
  std::string code = created["codigo"];
  // A generated code is exactly four characters from A–Z and 0–9, and the host always gets the
  // first address, 10.99.0.1.
  EXPECT_TRUE(std::regex_match(code, std::regex("[A-Z0-9]{4}"))) << code;
  EXPECT_EQ(created["virtual_ip"], "10.99.0.1");
  EXPECT_GE(created["udp_token"].get<std::string>().size(), 16u);
  EXPECT_GE(created["admin_token"].get<std::string>().size(), 16u);

  json joined = join(code, guest, "Invitado Uno");
  EXPECT_EQ(joined["virtual_ip"], "10.99.0.2");
  ASSERT_TRUE(joined["host"].is_object());
  EXPECT_EQ(joined["host"]["pubkey"], host.publicKeyBase64);
  EXPECT_EQ(joined["host"]["virtual_ip"], "10.99.0.1");
  ASSERT_TRUE(joined["udp_token"].is_string());
  // Tokens are per member.
  EXPECT_NE(joined["udp_token"], created["udp_token"]);

  auto state = api.get("/estado/" + code);
  ASSERT_EQ(state.status, 200);
  ASSERT_TRUE(state.body["server_boot_id"].is_string());
  EXPECT_FALSE(state.body["server_boot_id"].get<std::string>().empty());
  // "endpoint" is empty because no member has greeted the relay yet; the relay tests show it
  // filled in after a greeting.
  json expectedHost = {{"pubkey", host.publicKeyBase64}, {"nombre", "Anfitrión"},
                       {"virtual_ip", "10.99.0.1"},      {"endpoint_local", "192.168.1.20:51820"},
                       {"public_ip", "203.0.113.7"},     {"endpoint", ""}};
  EXPECT_EQ(state.body["host"], expectedHost);
  ASSERT_TRUE(state.body["clientes"].is_array());
  ASSERT_EQ(state.body["clientes"].size(), 1u);
  // The guest's record equals the host's with only key, name and address replaced, so all other
  // fields the server reports come through unchanged.
  json expectedGuest = expectedHost;
  expectedGuest["pubkey"] = guest.publicKeyBase64;
  expectedGuest["nombre"] = "Invitado Uno";
  expectedGuest["virtual_ip"] = "10.99.0.2";
  EXPECT_EQ(state.body["clientes"][0], expectedGuest);

  // Codes of live rooms never repeat.
  std::set<std::string> codes = {code};
  // Twenty more live rooms plus the first must give 21 distinct codes; any repeat would leave the
  // set smaller.
  for (int i = 0; i < 20; ++i) codes.insert(create(newIdentity())["codigo"].get<std::string>());
  EXPECT_EQ(codes.size(), 21u);
}

TEST_F(RoomApi, ForcedCodeIsTakenOnceWhileTheRoomLives) {
  Identity first = newIdentity(), second = newIdentity();
  json created = create(first, "SALA-GENERAL");
  EXPECT_EQ(created["codigo"], "SALA-GENERAL");
  // A second create with the same forced code, while the first room lives, gets 409.
  expectRefusal(api.post("/crear", jugador(second, "B", "SALA-GENERAL")), 409);
  // A guest finds it under that code.
  EXPECT_EQ(join("SALA-GENERAL", second)["host"]["pubkey"], first.publicKeyBase64);
  // Once closed, the code is free again.
  ASSERT_EQ(api.del("/cerrar/SALA-GENERAL?admin_token=" + q(created["admin_token"])).status, 200);
  // After the admin closed the room, another identity can take the same forced code.
  EXPECT_EQ(create(second, "SALA-GENERAL")["codigo"], "SALA-GENERAL");
  // A code that could not travel in a greeting or a path is refused.
  expectRefusal(api.post("/crear", jugador(newIdentity(), "C", "A:B")), 400);
}

TEST_F(RoomApi, UnknownRoomsAndMalformedBodiesAreRefusedWithADetail) {
  Identity who = newIdentity();
  // An unknown room gives 404 on each of the three room routes.
  expectRefusal(api.post("/unirse/NOPE", jugador(who, "x")), 404);
  expectRefusal(api.get("/estado/NOPE"), 404);
  expectRefusal(api.del("/cerrar/NOPE?pubkey=" + q(who.publicKeyBase64)), 404);
  // These four bodies fail for different reasons: not an object, a key that is not base64, a
  // non-string name, a missing key; each gets 400.
  expectRefusal(api.post("/crear", json::array()), 400);
  expectRefusal(api.post("/crear", json{{"pubkey", "no-es-base64"}, {"nombre", "x"}}), 400);
  expectRefusal(api.post("/crear", json{{"pubkey", who.publicKeyBase64}, {"nombre", 5}}), 400);
  expectRefusal(api.post("/crear", json{{"nombre", "sin clave"}}), 400);
  // 2 << 20 is 2 MiB of name, which the server refuses as too large with 413.
  expectRefusal(api.post("/crear", jugador(who, std::string(2 << 20, 'n'))), 413);
  // The server is still there after all of that.
  EXPECT_EQ(api.post("/crear", jugador(who, "x")).status, 200);
}

TEST_F(RoomApi, EveryRouteWantsTheApiKey) {
  Identity host = newIdentity();
  std::string code = create(host)["codigo"];
  // Both an empty key and a wrong one must be refused with 401 on all four routes.
  for (const std::string key : {"", "clave-equivocada"}) {
    ApiClient stranger(key);
    expectRefusal(stranger.post("/crear", jugador(newIdentity(), "x")), 401);
    expectRefusal(stranger.post("/unirse/" + code, jugador(newIdentity(), "x")), 401);
    expectRefusal(stranger.get("/estado/" + code), 401);
    expectRefusal(stranger.del("/cerrar/" + code + "?pubkey=" + q(host.publicKeyBase64)), 401);
  }
  // Nothing of that changed the room.
  auto state = api.get("/estado/" + code);
  ASSERT_EQ(state.status, 200);
  // Still zero guests proves the refused joins added nobody.
  EXPECT_EQ(state.body["clientes"].size(), 0u);
}

TEST_F(RoomApi, AddressEchoAnswersTheCallersAddressWithoutTheKey) {
  httplib::Client plain("127.0.0.1", kHttpPort);
  // "/ip" is reached without an API key and answers the caller's address as plain text.
  auto r = plain.Get("/ip");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "127.0.0.1");
  // Only that exact path is open.
  auto other = plain.Get("/ip/");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 401);
}

TEST_F(RoomApi, AKeyAlreadyInTheRoomKeepsItsAddressAndToken) {
  Identity host = newIdentity(), guest = newIdentity();
  std::string code = create(host)["codigo"];
  json first = join(code, guest, "Antes");
  // Joining again with the same key keeps the address and UDP token of the first join, but the
  // name becomes the latest one sent.
  json again = join(code, guest, "Después");
  EXPECT_EQ(again["virtual_ip"], first["virtual_ip"]);
  EXPECT_EQ(again["udp_token"], first["udp_token"]);
  auto state = api.get("/estado/" + code);
  ASSERT_EQ(state.body["clientes"].size(), 1u);
  EXPECT_EQ(state.body["clientes"][0]["nombre"], "Después");
}

TEST_F(RoomApi, AddressesAreReusedAfterAMemberLeaves) {
  Identity host = newIdentity();
  std::string code = create(host)["codigo"];
  std::vector<Identity> guests;
  for (int i = 0; i < 3; ++i) {
    guests.push_back(newIdentity());
    // Guests receive .2, .3 and .4 in order of joining.
    EXPECT_EQ(join(code, guests.back())["virtual_ip"], "10.99.0." + std::to_string(i + 2));
  }
  // Removing guests[1] frees .3; the next join takes that lowest free address, and the one after
  // goes past .4 to .5.
  ASSERT_EQ(api.del("/cerrar/" + code + "?pubkey=" + q(guests[1].publicKeyBase64)).status, 200);
  EXPECT_EQ(join(code, newIdentity())["virtual_ip"], "10.99.0.3");
  EXPECT_EQ(join(code, newIdentity())["virtual_ip"], "10.99.0.5");
}

TEST_F(RoomApi, AFullRoomRefusesTheNextMember) {
  Identity host = newIdentity();
  std::string code = create(host)["codigo"];
  std::set<std::string> addresses = {"10.99.0.1"};
  // The host holds .1 and 253 guests fill .2 through .254, 254 addresses in all; the next join has
  // no address left and gets 409.
  for (int i = 0; i < 253; ++i) {
    auto r = api.post("/unirse/" + code, jugador(newIdentity(), "m"));
    ASSERT_EQ(r.status, 200) << "member " << i << ": " << r.body.dump();
    addresses.insert(r.body["virtual_ip"].get<std::string>());
  }
  EXPECT_EQ(addresses.size(), 254u);
  EXPECT_EQ(addresses.count("10.99.0.254"), 1u);
  expectRefusal(api.post("/unirse/" + code, jugador(newIdentity(), "uno más")), 409);
}

// How DELETE "/cerrar/<code>" answers, case by case.
TEST_F(RoomApi, LeavingExpellingAndClosing) {
  // One row per way of calling DELETE "/cerrar": the query to send, the expected status, and what
  // is left afterwards.
  struct Case {
    const char* name;
    // Query built from the room's tokens and keys.
    std::function<std::string(const json& created, const Identity& host, const Identity& guest)> query;
    int status;
    bool roomLives;    // after the request
    // Only checked when roomLives is true, since a closed room has no member list to look at.
    bool guestStays;   // when the room lives
  };
  const Identity stranger = newIdentity();
  std::vector<Case> cases = {
      {"guest leaves", [](auto&, auto&, auto& g) { return "pubkey=" + q(g.publicKeyBase64); }, 200, true, false},
      {"unknown member", [&](auto&, auto&, auto&) { return "pubkey=" + q(stranger.publicKeyBase64); }, 404, true, true},
      {"host leaves", [](auto&, auto& h, auto&) { return "pubkey=" + q(h.publicKeyBase64); }, 200, false, false},
      {"admin closes", [](auto& c, auto&, auto&) { return "admin_token=" + q(c["admin_token"]); }, 200, false, false},
      {"wrong admin token", [](auto&, auto&, auto&) { return std::string("admin_token=falso"); }, 403, true, true},
      {"host expels guest",
       [](auto& c, auto&, auto& g) { return "admin_token=" + q(c["admin_token"]) + "&pubkey=" + q(g.publicKeyBase64); },
       200, true, false},
      {"expel with wrong token",
       [](auto&, auto&, auto& g) { return "admin_token=falso&pubkey=" + q(g.publicKeyBase64); }, 403, true, true},
      {"expel unknown member",
       [&](auto& c, auto&, auto&) { return "admin_token=" + q(c["admin_token"]) + "&pubkey=" + q(stranger.publicKeyBase64); },
       404, true, true},
      {"neither key nor token", [](auto&, auto&, auto&) { return std::string(); }, 400, true, true},
  };
  // Each case builds a fresh room with one host and one guest, so no case depends on what an
  // earlier one removed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Identity host = newIdentity(), guest = newIdentity();
    json created = create(host);
    std::string code = created["codigo"];
    join(code, guest);
    // The last case gives an empty query, so the path ends in a bare "?".
    auto r = api.del("/cerrar/" + code + "?" + c.query(created, host, guest));
    if (c.status == 200) {
      EXPECT_EQ(r.status, 200) << r.body.dump();
    } else {
      expectRefusal(r, c.status);
    }
    auto state = api.get("/estado/" + code);
    // A closed room must be gone for both state and joining; a late guest gets 404.
    if (!c.roomLives) {
      expectRefusal(state, 404);
      expectRefusal(api.post("/unirse/" + code, jugador(newIdentity(), "tarde")), 404);
      continue;
    }
    ASSERT_EQ(state.status, 200);
    // findMember yields an optional, so has_value tells whether the guest is still listed.
    EXPECT_EQ(findMember(state.body, guest.publicKeyBase64).has_value(), c.guestStays);
    EXPECT_EQ(state.body["host"]["pubkey"], host.publicKeyBase64);
  }
}

// Reads one text value from the database at `path`.
std::string sqliteText(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  // Read-only, so the check cannot change the server's database.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    // Only the first column of the first row is read; a failed prepare, a failed step or no row
    // leaves the result empty.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      auto* text = sqlite3_column_text(stmt, 0);
      // A NULL column gives a null pointer, turned into an empty string.
      out = text ? reinterpret_cast<const char*>(text) : "";
    }
    // sqlite3_finalize accepts a null statement, so this is reached even when prepare failed.
    sqlite3_finalize(stmt);
  }
  // sqlite3_open_v2 can hand back a handle even when opening fails, so the close is outside the
  // if; closing a null handle does nothing.
  sqlite3_close(db);
  return out;
}

TEST(RoomApiRestart, BootIdIsStableWhileRunningAndNewAfterARestart) {
  ApiClient api;
  std::string bootId, code;
  // mkdtemp replaces the trailing XXXXXX in place, so `dir` holds the created directory's path
  // afterwards.
  char dir[] = "/tmp/velmoriad-restart-test-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  const std::string db = std::string(dir) + "/server.db";
  std::string createdAt;
  {
    auto server = ServerProcess::start({"--db", db});
    ASSERT_TRUE(server);
    code = api.post("/crear", jugador(newIdentity(), "h")).body["codigo"];
    bootId = api.get("/estado/" + code).body["server_boot_id"];
    // Three more reads must show the same boot id while the process keeps running.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(api.get("/estado/" + code).body["server_boot_id"], bootId);
    // The database is read only after the server has stopped.
    EXPECT_EQ(server->stop(), 0);
    // The database was created and migrated at start, in WAL mode.
    EXPECT_EQ(sqliteText(db, "PRAGMA journal_mode"), "wal");
    // A non-zero user_version shows the schema was migrated at start.
    EXPECT_NE(sqliteText(db, "PRAGMA user_version"), "0");
    createdAt = sqliteText(db, "SELECT value FROM server_meta WHERE key = 'created_at'");
    EXPECT_FALSE(createdAt.empty());
  }
  // Same --db path as before, so created_at must match the value from the first run.
  auto server = ServerProcess::start({"--db", db});
  ASSERT_TRUE(server);
  // The same database is opened again, not made anew.
  EXPECT_EQ(sqliteText(db, "SELECT value FROM server_meta WHERE key = 'created_at'"), createdAt);
  // The restart forgot the room...
  EXPECT_EQ(api.get("/estado/" + code).status, 404);
  // ...and a new room shows a new boot id.
  std::string other = api.post("/crear", jugador(newIdentity(), "h")).body["codigo"];
  auto state = api.get("/estado/" + other);
  ASSERT_EQ(state.status, 200);
  ASSERT_TRUE(state.body["server_boot_id"].is_string());
  // A new room after the restart reports a boot id different from the first run's.
  EXPECT_NE(state.body["server_boot_id"], bootId);
  server->stop();
  std::filesystem::remove_all(dir);
}

// Members are told apart by the address a proxy reports, as behind a reverse proxy.
TEST(RoomApiLiveness, QuietMembersLeaveAndAQuietHostClosesTheRoom) {
  // All requests come from loopback, so each member is told apart by its X-Real-IP value; with a
  // 1500 ms timeout, 80 rounds of 100 ms (about 8 s) leave room for it to expire.
  auto server = ServerProcess::start({"--member-timeout-ms", "1500", "--client-address-header", "X-Real-IP"});
  ASSERT_TRUE(server);
  ApiClient api;
  const httplib::Headers fromHost = {{"X-Real-IP", "198.51.100.1"}};
  const httplib::Headers fromActive = {{"X-Real-IP", "198.51.100.2"}};
  const httplib::Headers fromQuiet = {{"X-Real-IP", "198.51.100.3"}};
  Identity host = newIdentity(), active = newIdentity(), quiet = newIdentity();
  std::string code = api.post("/crear", jugador(host, "h"), fromHost).body["codigo"];
  ASSERT_EQ(api.post("/unirse/" + code, jugador(active, "a"), fromActive).status, 200);
  ASSERT_EQ(api.post("/unirse/" + code, jugador(quiet, "q"), fromQuiet).status, 200);

  // Host and one guest poll; the other guest says nothing and is dropped.
  bool quietGone = false;
  for (int i = 0; i < 80 && !quietGone; ++i) {
    // Each /estado call, as active or as host, counts as that member being alive; the quiet guest
    // makes no call.
    ASSERT_EQ(api.get("/estado/" + code, fromActive).status, 200);
    auto state = api.get("/estado/" + code, fromHost);
    ASSERT_EQ(state.status, 200);
    quietGone = !findMember(state.body, quiet.publicKeyBase64);
    EXPECT_TRUE(findMember(state.body, active.publicKeyBase64)) << "an active member was dropped";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(quietGone);

  // Now the host falls silent: the room closes although a guest still polls.
  bool closed = false;
  for (int i = 0; i < 80 && !closed; ++i) {
    // Only the active guest polls now; once the host has been silent past the timeout, the room
    // closes and state answers 404.
    closed = api.get("/estado/" + code, fromActive).status == 404;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace velmoriad::test
