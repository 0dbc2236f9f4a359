// The room's polling task against a scripted coordination server and a fake
// daemon (in a network namespace of its own): how each session ends, the
// replies that never end one, the peers handed to the daemon, the events to
// the page, and the cost of a steady room.
#include <gtest/gtest.h>

#include <deque>
#include <future>

#include "room_fakes.h"

namespace velmoriad::app {
namespace {

using namespace velmoriad::app::testing;

const char* const kRelay = "127.0.0.1:51820";
const std::string kHostKey = "HostKey+/0123456789abcdefghijklmnopqrstuvw=";
const std::string kKeyA = "ClientA+/0123456789abcdefghijklmnopqrstuvw=";
const std::string kKeyB = "ClientB+/0123456789abcdefghijklmnopqrstuvw=";

class RoomPollingTest : public RoomFixture {
 protected:
  void SetUp() override {
    RoomFixture::SetUp();
    server.script([this](const Call& c) -> Answer {
      if (c.is("POST", "/crear")) {
        return json({{"codigo", "AB12"}, {"virtual_ip", "10.99.0.1"}, {"admin_token", "adm"}, {"udp_token", "u"}});
      }
      if (c.is("POST", "/unirse/")) {
        return json({{"virtual_ip", "10.99.0.3"}, {"host", member(kHostKey, "Host", "10.99.0.1")}, {"udp_token", "u"}});
      }
      if (c.is("GET", "/estado/")) return nextState(c);
      return {};
    });
  }

  // The state replies: queued ones first, in order, then the steady one.
  Answer nextState(const Call& c) {
    std::unique_lock lock(stateMu);
    Answer a;
    if (!queued.empty()) {
      a = queued.front();
      queued.pop_front();
    } else if (steadyFor) {
      a = steadyFor(c);
    } else {
      a = steady;
    }
    ++inFlight;
    maxInFlight = std::max(maxInFlight, inFlight);
    lock.unlock();
    if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
    a.delay = {};
    lock.lock();
    --inFlight;
    return a;
  }
  void setStates(std::deque<Answer> first, Answer then) {
    std::lock_guard lock(stateMu);
    queued = std::move(first);
    steady = std::move(then);
  }

  // A room state listing this member as host or client.
  nlohmann::json hostedRoom(std::vector<nlohmann::json> clients = {}) {
    return {{"host", member(key, "Ana", "10.99.0.1")}, {"clientes", clients}};
  }
  nlohmann::json joinedRoom() {
    return {{"host", member(kHostKey, "Host", "10.99.0.1")}, {"clientes", {member(key, "Ana", "10.99.0.3")}}};
  }

  void enter(bool asClient) {
    ResultadoConexion r = asClient ? app->UnirseAMundo("AB12", "Ana") : app->CrearMundo("Ana");
    ASSERT_TRUE(r.ok) << r.error;
  }

  std::mutex stateMu;
  std::deque<Answer> queued;
  Answer steady;
  std::function<Answer(const Call&)> steadyFor;
  int inFlight = 0;
  int maxInFlight = 0;
};

TEST_F(RoomPollingTest, EachEndOfASessionCarriesItsReasonAndLeavesTheServerUntold) {
  struct Case {
    const char* name;
    bool asClient;
    std::deque<Answer> first;
    bool steadyOwnKeyMissing;  // else: a 404 or a dropped connection below
    Answer steady;
    std::string reason;
    std::size_t pollsUntilEnd;  // state requests, the last one included
  };
  auto room = [&](const nlohmann::json& state, const char* boot) {
    nlohmann::json s = state;
    if (boot) s["server_boot_id"] = boot;
    return json(s);
  };
  const Answer drop{200, "", true};
  const Case cases[] = {
      {"client's room closed", true, {json(joinedRoom())}, false, {404, "{}"}, "room_closed", 2},
      {"host's room gone", false, {json(hostedRoom())}, false, {404, ""}, "room_gone_server", 2},
      // The first identifier is kept; missing or empty ones change nothing.
      {"server restarted", false,
       {room(hostedRoom(), "boot-1"), room(hostedRoom(), nullptr), room(hostedRoom(), ""), room(hostedRoom(), "boot-1")},
       false, room(hostedRoom(), "boot-2"), "server_restarted", 5},
      {"expelled client", true, {json(joinedRoom())}, true, {}, "kicked", 2},
      // Four failures and an answer reset the count; five in a row end it.
      {"connection lost", true, {drop, drop, drop, drop, json(joinedRoom()), drop, drop, drop, drop, json(joinedRoom())},
       false, drop, "connection_lost", 15},
  };

  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer then = c.steady;
    if (c.steadyOwnKeyMissing) {
      then = json({{"host", member(kHostKey, "Host", "10.99.0.1")}, {"clientes", {member(kKeyA, "Otro", "10.99.0.4")}}});
    }
    setStates(c.first, then);
    auto pollsBefore = server.count("GET", "/estado/");
    auto closedBefore = events(kEventSalaCerrada).size();
    auto downsBefore = daemon->count("POST", "/down");
    enter(c.asClient);

    ASSERT_TRUE(waitUntil([&] { return events(kEventSalaCerrada).size() > closedBefore; }));
    EXPECT_EQ(events(kEventSalaCerrada).back(), nlohmann::json({{"motivo", c.reason}}));
    EXPECT_FALSE(connected());
    EXPECT_EQ(daemon->count("POST", "/down"), downsBefore + 1);
    auto polls = server.count("GET", "/estado/") - pollsBefore;
    EXPECT_EQ(polls, c.pollsUntilEnd);
    // The task is over: no further poll follows.
    std::this_thread::sleep_for(kPoll * 4);
    EXPECT_EQ(server.count("GET", "/estado/") - pollsBefore, polls);
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(server.count("DELETE", "/"), 0u) << "the server is never told from a poll";
  EXPECT_EQ(events(kEventSalaCerrada).size(), std::size(cases));
  EXPECT_NE(log.find("[INFO] Detectado reinicio del servidor (boot_id cambió). Desconectando sesión local."),
            std::string::npos);
  EXPECT_NE(log.find("[EXPLUSION] Usuario " + key.substr(0, 8) + " expulsado de la sala AB12"), std::string::npos);
  EXPECT_NE(log.find("[ERROR] 5 fallos de conexión consecutivos. Desconectando."), std::string::npos);
  EXPECT_EQ(log.find("[ERROR] 4 fallos"), std::string::npos) << "only the fifth failure is logged";
  EXPECT_NE(log.find("[ERROR] Error en GET /estado: "), std::string::npos);
}

TEST_F(RoomPollingTest, ErrorStatusesAndUndecodableBodiesNeverEndTheSessionNorEmit) {
  std::deque<Answer> bad;
  for (int i = 0; i < 4; ++i) {
    bad.push_back({500, "{\"detail\":\"error\"}"});
    bad.push_back({200, "<html>oops</html>"});
    bad.push_back({200, "[1,2,3]"});
  }
  setStates(bad, json(hostedRoom()));
  ::testing::internal::CaptureStderr();
  enter(false);
  ASSERT_TRUE(waitUntil([&] { return !events(kEventSalaActualizada).empty(); }));
  std::string log = ::testing::internal::GetCapturedStderr();

  // The first event came from the first good reply, after every bad one.
  EXPECT_GE(server.count("GET", "/estado/"), 13u);
  EXPECT_TRUE(events(kEventSalaCerrada).empty());
  EXPECT_TRUE(connected());
  EXPECT_NE(log.find("[ERROR] GET /estado devolvió 500"), std::string::npos);
  EXPECT_NE(log.find("[ERROR] Error decodificando estado: "), std::string::npos);
}

TEST_F(RoomPollingTest, EachOtherMemberBecomesAPeerOnceAndTheListFollowsTheRoom) {
  setStates({}, json(hostedRoom()));
  enter(false);
  ASSERT_TRUE(waitUntil([&] { return !events(kEventSalaActualizada).empty(); }));
  EXPECT_EQ(events(kEventSalaActualizada).front(),
            nlohmann::json({{"codigo", "AB12"},
                            {"miembros",
                             {{{"pubkey", key}, {"nombre", "Ana"}, {"virtual_ip", "10.99.0.1"}, {"endpoint", kRelay},
                               {"rol", "HOST"}, {"es_yo", true}}}}}));

  auto lastMembers = [&] { return events(kEventSalaActualizada).back()["miembros"]; };
  auto settle = [&] {
    // Long enough for several polls of the current state.
    auto from = server.count("GET", "/estado/");
    ASSERT_TRUE(waitUntil([&] { return server.count("GET", "/estado/") >= from + 4; }));
  };

  // A client appears: one add-peer call for it, through the relay.
  setStates({}, json(hostedRoom({member(kKeyA, "Bea", "10.99.0.2")})));
  settle();
  auto peers = daemon->calls("POST", "/add_peer");
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(peers[0].body),
            nlohmann::json({{"public_key", kKeyA}, {"endpoint", kRelay}, {"virtual_ip", "10.99.0.2"}}));
  EXPECT_EQ(lastMembers()[1], nlohmann::json({{"pubkey", kKeyA}, {"nombre", "Bea"}, {"virtual_ip", "10.99.0.2"},
                                              {"endpoint", kRelay}, {"rol", "CLIENTE"}, {"es_yo", false}}));

  // A second one: one more call, for it alone. Elements that are no member
  // record are skipped.
  setStates({}, json(hostedRoom({member(kKeyA, "Bea", "10.99.0.2"), "basura", member(kKeyB, "Caro", "10.99.0.5")})));
  settle();
  ASSERT_EQ(daemon->count("POST", "/add_peer"), 2u);
  EXPECT_EQ(nlohmann::json::parse(daemon->calls("POST", "/add_peer")[1].body)["public_key"], kKeyB);
  EXPECT_EQ(lastMembers().size(), 3u);

  // The first leaves: gone from the list, but no request to the daemon.
  setStates({}, json(hostedRoom({member(kKeyB, "Caro", "10.99.0.5")})));
  settle();
  auto members = lastMembers();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[1]["pubkey"], kKeyB);

  // A steady room: one server request per poll, and nothing for the daemon.
  auto daemonBefore = daemon->calls().size();
  auto otherBefore = server.callsBesidesPolls().size();
  auto pollsBefore = server.count("GET", "/estado/");
  auto eventsBefore = events(kEventSalaActualizada).size();
  settle();
  settle();
  auto polls = server.count("GET", "/estado/") - pollsBefore;
  auto updates = events(kEventSalaActualizada).size() - eventsBefore;
  EXPECT_EQ(daemon->calls().size(), daemonBefore);
  EXPECT_EQ(server.callsBesidesPolls().size(), otherBefore);
  // One event per answered poll (one poll may still be on its way).
  EXPECT_LE(updates, polls + 1);
  EXPECT_GE(updates + 1, polls);
}

TEST_F(RoomPollingTest, SlowRepliesNeverMakePollsOverlap) {
  Answer slow = json(hostedRoom());
  slow.delay = kPoll * 3;
  setStates({slow, slow, slow}, json(hostedRoom()));
  enter(false);
  ASSERT_TRUE(waitUntil([&] { return server.count("GET", "/estado/") >= 6; }));
  std::lock_guard lock(stateMu);
  EXPECT_EQ(maxInFlight, 1);
}

TEST_F(RoomPollingTest, APollOfAnEndedSessionDoesNotTouchTheNextOne) {
  // The first room's poll hangs at the server while the user leaves and joins
  // another room; its late 404 must not end the new session.
  Gate gate;
  steadyFor = [&](const Call& c) -> Answer {
    if (c.target == "/estado/AB12") return {404, "", false, &gate};
    return json(joinedRoom());
  };
  enter(false);
  ASSERT_TRUE(waitUntil([&] { return server.count("GET", "/estado/AB12") == 1; }));
  EXPECT_EQ(app->Desconectar()["ok"], true);

  ResultadoConexion joined = app->UnirseAMundo("cd34", "Ana");
  ASSERT_TRUE(joined.ok) << joined.error;
  ASSERT_TRUE(waitUntil([&] { return server.count("GET", "/estado/CD34") >= 2; }));
  gate.open();
  // The old task sees its answer and ends; the new session goes on polling.
  auto pollsAfter = server.count("GET", "/estado/CD34");
  ASSERT_TRUE(waitUntil([&] { return server.count("GET", "/estado/CD34") >= pollsAfter + 3; }));
  EXPECT_TRUE(connected());
  EXPECT_TRUE(events(kEventSalaCerrada).empty());
  EXPECT_EQ(server.count("GET", "/estado/AB12"), 1u);
}

}  // namespace
}  // namespace velmoriad::app
