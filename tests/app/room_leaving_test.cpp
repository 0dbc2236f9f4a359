// Leaving a room, shutdown's leave, the host's expulsion of a member and the
// session status, against a scripted coordination server and a fake daemon
// (in a network namespace of its own); and the room methods as the shell
// reaches them by name.
#include <gtest/gtest.h>

#include <future>

#include "app/shell/method_table.h"
#include "room_fakes.h"

namespace velmoriad::app {
namespace {

using namespace velmoriad::app::testing;

// A key with "+", "/" and "=", so any target built from it shows whether those characters were
// percent-encoded; the join reply names it as the host, never as this app's own key.
const std::string kHostKey = "HostKey+/0123456789abcdefghijklmnopqrstuvw=";
// Its "=" sits mid-string as well as at the end, so the expected expel target checks that every
// "=" is escaped, not just trailing padding.
const std::string kVictim = "Victim+/=0123456789abcdefghijklmnopqrstuvw=";

// Gives every test a server that always knows room AB12, so each test only scripts the leave or
// expel answers it is about.
class RoomLeavingTest : public RoomFixture {
 protected:
  void SetUp() override {
    RoomFixture::SetUp();
    // An empty 200 for everything else, so a leave or an expulsion succeeds unless a test scripts
    // otherwise.
    scriptServer([](const Call&) { return Answer{}; });
  }
  // The room AB12 for creation and join, the given answer for anything else.
  void scriptServer(std::function<Answer(const Call&)> other, std::string adminToken = "adm+/=tok en") {
    // Captures `other` and `adminToken` by value, so each scriptServer call replaces the whole
    // script; `key` is read through `this` on each request, after SetUp has filled it.
    server.script([this, other, adminToken](const Call& c) -> Answer {
      if (c.is("POST", "/crear")) {
        // The default token "adm+/=tok en" reaches the server as "adm%2B%2F%3Dtok+en": a space
        // becomes "+" while a literal "+" becomes "%2B".
        return json({{"codigo", "AB12"}, {"virtual_ip", "10.99.0.1"}, {"admin_token", adminToken}, {"udp_token", "u"}});
      }
      if (c.is("POST", "/unirse/")) {
        // The join reply carries no room code, yet a join with "ab12" later leaves "/cerrar/AB12",
        // so the app upper-cases the code it was given.
        return json({{"virtual_ip", "10.99.0.3"}, {"host", member(kHostKey, "Host", "10.99.0.1")}, {"udp_token", "u"}});
      }
      if (c.is("GET", "/estado/")) {
        // Every poll lists this app's own key, so no poll ever ends the session here.
        return json({{"host", member(key, "Ana", "10.99.0.1")}, {"clientes", {member(key, "Ana", "10.99.0.1")}}});
      }
      return other(c);
    });
  }
};

TEST_F(RoomLeavingTest, WithoutASessionLeavingDoesNothing) {
  // Both the exported leave and the internal one that takes a reason answer ok:false when there is
  // no session.
  EXPECT_EQ(app->Desconectar(), nlohmann::json({{"ok", false}}));
  EXPECT_EQ(app->desconectar(false, "kicked"), nlohmann::json({{"ok", false}}));
  app->shutdown();
  EXPECT_TRUE(daemon->calls().empty());
  EXPECT_TRUE(server.calls().empty());
  EXPECT_EQ(eventCount(), 0u);
  EXPECT_EQ(app->ObtenerEstadoSesion(), nlohmann::json({{"conectado", false}}));
}

TEST_F(RoomLeavingTest, TheUsersLeaveTakesTheTunnelDownBeforeTellingTheServerAndEmitsNothing) {
  ASSERT_TRUE(app->CrearMundo("Ana").ok);
  // Two polls prove the polling task runs, so the later check that polling has stopped means
  // something.
  ASSERT_TRUE(waitUntil([&] { return server.count("GET", "/estado/") >= 2; }));

  EXPECT_EQ(app->Desconectar(), nlohmann::json({{"ok", true}}));
  auto down = daemon->calls("POST", "/down");
  auto leave = server.calls("DELETE", "/cerrar/");
  ASSERT_EQ(down.size(), 1u);
  ASSERT_EQ(leave.size(), 1u);
  // The fakes stamp each request on arrival, so this proves the tunnel is down before the server
  // hears of the leave.
  EXPECT_LT(down[0].at, leave[0].at);
  EXPECT_EQ(leave[0].target, "/cerrar/AB12?pubkey=" + escapedBase64(key));
  EXPECT_EQ(leave[0].body, "");
  EXPECT_EQ(leave[0].header("X-API-Key"), kTestApiKey);

  EXPECT_TRUE(events(kEventSalaCerrada).empty());
  EXPECT_EQ(app->ObtenerEstadoSesion(), nlohmann::json({{"conectado", false}}));
  {
    // The App fields are read under its mutex, since the polling task may still be touching them.
    std::lock_guard lock(app->mu);
    EXPECT_EQ(app->codigoActual, "AB12");  // kept until the next entry
    EXPECT_EQ(app->rol, "HOST");
    EXPECT_FALSE(app->cancelPoll);
  }

  // The polling has stopped (one poll may have been on its way).
  auto polls = server.count("GET", "/estado/");
  // Four poll intervals give a task that is still running several chances to poll again.
  std::this_thread::sleep_for(RoomFixture::kPoll * 4);
  EXPECT_LE(server.count("GET", "/estado/"), polls + 1);

  // Leaving again finds no session.
  EXPECT_EQ(app->Desconectar(), nlohmann::json({{"ok", false}}));
  EXPECT_EQ(daemon->count("POST", "/down"), 1u);
  // The prefix "/" matches every DELETE, so no second leave of any kind was sent.
  EXPECT_EQ(server.count("DELETE", "/"), 1u);
}

TEST_F(RoomLeavingTest, ShutdownLeavesLikeTheUserAndALeaveSucceedsWhateverTheOthersAnswer) {
  ASSERT_TRUE(app->UnirseAMundo("ab12", "Ana").ok);
  // Shutdown runs the same leave as the user's: one tunnel down, the same target, and no event for
  // the page.
  app->shutdown();
  EXPECT_EQ(daemon->count("POST", "/down"), 1u);
  auto leave = server.calls("DELETE", "/cerrar/");
  ASSERT_EQ(leave.size(), 1u);
  EXPECT_EQ(leave[0].target, "/cerrar/AB12?pubkey=" + escapedBase64(key));
  EXPECT_EQ(eventCount(), 0u);
  EXPECT_FALSE(connected());

  // A daemon that refuses and a server that breaks the connection: the
  // session is over locally all the same.
  ASSERT_TRUE(app->UnirseAMundo("ab12", "Ana").ok);
  daemon->script([](const Call&) { return Answer{500, "no"}; });
  // The third field is `drop`: the server breaks the connection after the headers, yet the leave
  // still reports ok.
  scriptServer([](const Call&) { return Answer{200, "", true}; });
  EXPECT_EQ(app->Desconectar(), nlohmann::json({{"ok", true}}));
  EXPECT_FALSE(connected());
}

TEST_F(RoomLeavingTest, ExpellingAnswersWithItsMessagesAndChangesNothingLocally) {
  // No session at all.
  EXPECT_EQ(app->ExpulsarCliente(kVictim), nlohmann::json({{"ok", false}, {"error", "No hay sesión activa"}}));

  // A client may not expel.
  ASSERT_TRUE(app->UnirseAMundo("AB12", "Ana").ok);
  // Polls are left out because they keep arriving on their own; any other new request would mean
  // the refused expulsion reached the server.
  auto before = server.callsBesidesPolls().size();
  EXPECT_EQ(app->ExpulsarCliente(kVictim), nlohmann::json({{"ok", false}, {"error", "Solo el host puede expulsar"}}));
  EXPECT_EQ(server.callsBesidesPolls().size(), before) << "nothing is sent";
  app->Desconectar();

  // A host whose room came without an administration token.
  scriptServer([](const Call&) { return Answer{}; }, "");
  ASSERT_TRUE(app->CrearMundo("Ana").ok);
  EXPECT_EQ(app->ExpulsarCliente(kVictim),
            nlohmann::json({{"ok", false}, {"error", "No se tiene token de administrador"}}));
  app->Desconectar();

  // A host with its token: the server's answer decides.
  struct Case {
    Answer reply;
    nlohmann::json result;
  };
  // A 200 with "{}" is success; a 403 with a detail and a bare 404 both give the same generic
  // message.
  const Case cases[] = {
      {{200, "{}"}, {{"ok", true}}},
      {{403, "{\"detail\":\"no\"}"}, {{"ok", false}, {"error", "Error en el servidor"}}},
      {{404, ""}, {{"ok", false}, {"error", "Error en el servidor"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.status);
    Answer reply = c.reply;
    scriptServer([reply](const Call&) { return reply; });
    ASSERT_TRUE(app->CrearMundo("Ana").ok);
    EXPECT_EQ(app->ExpulsarCliente(kVictim), c.result);
    auto expel = server.calls("DELETE", "/cerrar/");
    ASSERT_FALSE(expel.empty());
    EXPECT_EQ(expel.back().target,
              "/cerrar/AB12?admin_token=adm%2B%2F%3Dtok+en&pubkey=" + escapedBase64(kVictim));
    EXPECT_TRUE(connected()) << "the host's session goes on";
    // Leaving before the next case matters, because entering with a session still active is
    // refused with "Operación en curso.".
    app->Desconectar();
  }

  // A broken connection: the transport's own message.
  scriptServer([](const Call& c) { return c.is("DELETE", "/cerrar/AB12?admin_token") ? Answer{200, "", true} : Answer{}; });
  ASSERT_TRUE(app->CrearMundo("Ana").ok);
  auto broken = app->ExpulsarCliente(kVictim);
  EXPECT_EQ(broken["ok"], false);
  EXPECT_FALSE(broken["error"].get<std::string>().empty());
  // A transport failure passes its own message through instead of the status-based one.
  EXPECT_NE(broken["error"], "Error en el servidor");
}

TEST_F(RoomLeavingTest, WhileAnExpulsionHangsTheSessionStatusWaitsForIt) {
  Gate gate;
  // The gate holds the expel request at the server for up to 15 s, until the test opens it.
  scriptServer([&](const Call& c) { return c.is("DELETE", "/cerrar/") ? Answer{200, "", false, &gate} : Answer{}; });
  ASSERT_TRUE(app->CrearMundo("Ana").ok);
  auto expel = std::async(std::launch::async, [&] { return app->ExpulsarCliente(kVictim); });
  // Waiting until the server has the request makes sure the expulsion is hanging before the status
  // is asked for.
  ASSERT_TRUE(waitUntil([&] { return server.count("DELETE", "/cerrar/") == 1; }));

  auto status = std::async(std::launch::async, [&] { return app->ObtenerEstadoSesion(); });
  // The status call cannot return while the expulsion is still in progress.
  EXPECT_EQ(status.wait_for(RoomFixture::kPoll * 4), std::future_status::timeout);
  gate.open();
  EXPECT_EQ(expel.get(), nlohmann::json({{"ok", true}}));
  EXPECT_EQ(status.get()["conectado"], true);
}

TEST_F(RoomLeavingTest, TheShellReachesEveryRoomMethodByName) {
  // The shell passes arguments as a JSON array, in the order of the method's parameters.
  MethodTable table = buildMethodTable();
  for (const char* name : {"CrearMundo", "UnirseAMundo", "EntrarSalaPermanente", "Desconectar", "ExpulsarCliente",
                           "ObtenerEstadoSesion"}) {
    EXPECT_TRUE(table.has(name)) << name;
  }
  auto created = table.call(*app, "CrearMundo", nlohmann::json::array({"Ana"}));
  ASSERT_EQ(created.status, CallOutcome::Status::kOk) << created.message;
  EXPECT_EQ(created.result, nlohmann::json({{"ok", true}, {"codigo", "AB12"}, {"virtual_ip", "10.99.0.1"}}));
  // Joining while the created session is active is refused before the code "x" is even used.
  auto again = table.call(*app, "UnirseAMundo", nlohmann::json::array({"x", "Ana"}));
  EXPECT_EQ(again.result,
            nlohmann::json({{"ok", false}, {"codigo", ""}, {"virtual_ip", ""}, {"error", "Operación en curso."}}));
  EXPECT_EQ(table.call(*app, "ObtenerEstadoSesion", nlohmann::json::array()).result["codigo"], "AB12");
  EXPECT_EQ(table.call(*app, "Desconectar", nlohmann::json::array()).result, nlohmann::json({{"ok", true}}));
  // After the leave above, an expulsion finds no session.
  EXPECT_EQ(table.call(*app, "ExpulsarCliente", nlohmann::json::array({kVictim})).result["error"],
            "No hay sesión activa");
}

}  // namespace
}  // namespace velmoriad::app
