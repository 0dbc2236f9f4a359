// Entering a permanent room against a scripted coordination server, a fake
// daemon and a fake relay (in a network namespace of its own): the access
// request, joining a live room, activating one that is not, the activation
// race and the refusals; and the authenticated request underneath.
#include <gtest/gtest.h>

#include "room_fakes.h"

namespace velmoriad::app {
namespace {

using namespace velmoriad::app::testing;

// The host key returned in the live room's join reply; the client test expects it as the
// public_key of the daemon's first add_peer.
const std::string kHostKey = "HostKey+/0123456789abcdefghijklmnopqrstuvw=";

// Builds on the shared room fixture, which supplies the scripted server, daemon and relay, the app
// under test and this member's `key`; the helpers below only shape the server's answers.
class PermanentRoomTest : public RoomFixture {
 protected:
  // Access to room 7 (slug " sala-uno " named "Sala Uno"), then the given
  // answers to the join and the creation; room states list this member.
  void scriptServer(Answer join, Answer create, nlohmann::json access = accessGranted()) {
    // Matching is by method and path prefix, so "/rooms/" catches the access request for any room
    // id and "/estado/" the polls for any code; any other call gets a default Answer.
    server.script([this, join, create, access](const Call& c) -> Answer {
      if (c.is("POST", "/rooms/")) return json(access);
      if (c.is("POST", "/unirse/")) return join;
      if (c.is("POST", "/crear")) return create;
      if (c.is("GET", "/estado/")) {
        // This member's own key is listed both as host and among the clients, so the polling
        // session keeps running whichever role the entry ends in.
        return json({{"host", member(key, "Ana", "10.99.0.1")}, {"clientes", {member(key, "Ana", "10.99.0.1")}}});
      }
      return {};
    });
  }
  static nlohmann::json accessGranted() {
    // The slug has surrounding spaces and lower case, and the tests expect the room code
    // "SALA-UNO": " sala-uno " is trimmed and upper-cased.
    return {{"sala", {{"id", 7}, {"slug", " sala-uno "}, {"name", "Sala Uno"}}}};
  }
  static Answer liveRoom() {
    // Holds the three fields a join needs; the tests expect "u-j" in the greetings and kHostKey as
    // the added peer.
    return json({{"virtual_ip", "10.99.0.4"}, {"host", member(kHostKey, "Host", "10.99.0.1")}, {"udp_token", "u-j"}});
  }
  static Answer activated() {
    // "OTRO" differs from the slug's code, so a test can show that the forced code is kept instead
    // of the one in this reply.
    return json({{"codigo", "OTRO"}, {"virtual_ip", "10.99.0.1"}, {"admin_token", "adm/1"}, {"udp_token", "u-c"}});
  }
};

TEST_F(PermanentRoomTest, ALiveRoomIsJoinedAsClientUnderTheSlugsCode) {
  // The creation answer is an error, so any fall-through to creating would change the result and
  // the call list.
  scriptServer(liveRoom(), {500, "no debería llegar"});
  {
    // The token is written under authMu, the lock the app uses for it.
    std::lock_guard lock(app->authMu);
    app->sesionToken = "tok-123";
  }
  // Room id "7" becomes the path /rooms/7/join; "nombre" comes from the access reply's "name", and
  // "codigo" from the slug.
  nlohmann::json result = app->EntrarSalaPermanente("7", "Ana");
  EXPECT_EQ(result, nlohmann::json({{"ok", true}, {"codigo", "SALA-UNO"}, {"virtual_ip", "10.99.0.4"},
                                    {"rol", "CLIENTE"}, {"nombre", "Sala Uno"}}));

  // Polls are left out, so the count stays fixed however many /estado requests the background loop
  // has made.
  auto calls = server.callsBesidesPolls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].is("POST", "/rooms/7/join"));
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(calls[0].header("Content-Type"), "application/json");
  EXPECT_EQ(calls[0].header("X-Client-Version"), "1.0.0");
  EXPECT_EQ(calls[0].header("X-API-Key"), kTestApiKey);
  // The access request is a POST with an empty body: the bearer token, client version and API key
  // travel only in headers.
  EXPECT_EQ(calls[0].body, "");
  EXPECT_EQ(calls[1].target, "/unirse/SALA-UNO");
  // A live room is joined with the plain code; codigo_forzado belongs only to the activation path.
  EXPECT_FALSE(nlohmann::json::parse(calls[1].body).contains("codigo_forzado"));

  // Five identical greetings reach the relay, each holding the code, the role, this member's key
  // and the join's udp_token, joined by colons.
  EXPECT_EQ(relay.drain(), std::vector<std::string>(5, "Velmoriad_HELLO:SALA-UNO:CLIENTE:" + key + ":u-j"));
  EXPECT_EQ(daemon->count("POST", "/up"), 1u);
  auto state = app->ObtenerEstadoSesion();
  EXPECT_EQ(state["codigo"], "SALA-UNO");
  EXPECT_EQ(state["rol"], "CLIENTE");
  EXPECT_EQ(state["nombre"], "Ana");  // the member's own name stays in the session
  // At least two polls show the loop keeps running on the slug's code.
  EXPECT_TRUE(waitUntil([&] { return server.count("GET", "/estado/SALA-UNO") >= 2; }));
  EXPECT_EQ(nlohmann::json::parse(daemon->calls("POST", "/add_peer").at(0).body)["public_key"], kHostKey);
}

TEST_F(PermanentRoomTest, ARoomThatIsNotLiveIsActivatedWithTheForcedCodeAndThisMemberHostsIt) {
  // No name in the access reply: "nombre" is left out of the result.
  scriptServer({404, "{\"detail\":\"no existe\"}"}, activated(), {{"sala", {{"slug", "sala-uno"}}}});
  nlohmann::json result = app->EntrarSalaPermanente("7", "Ana");
  EXPECT_EQ(result,
            nlohmann::json({{"ok", true}, {"codigo", "SALA-UNO"}, {"virtual_ip", "10.99.0.1"}, {"rol", "HOST"}}));

  auto create = server.calls("POST", "/crear");
  ASSERT_EQ(create.size(), 1u);
  // The body keeps the same key order as a plain creation, with codigo_forzado appended last and
  // holding the slug's code.
  EXPECT_EQ(create[0].body, R"({"pubkey":")" + key + R"(","nombre":"Ana","endpoint":"","endpoint_local":")" +
                                app->localIP.get() + R"(:51820","public_ip":"0.0.0.0","codigo_forzado":"SALA-UNO"})");
  // The host greets with the creation's udp_token "u-c".
  EXPECT_EQ(relay.drain(), std::vector<std::string>(5, "Velmoriad_HELLO:SALA-UNO:HOST:" + key + ":u-c"));
  // The reply's own code is not used; the host polls the slug's room.
  EXPECT_EQ(app->ObtenerEstadoSesion()["rol"], "HOST");
  EXPECT_TRUE(waitUntil([&] { return server.count("GET", "/estado/SALA-UNO") >= 2; }));
  // No poll ever goes to the reply's own code.
  EXPECT_EQ(server.count("GET", "/estado/OTRO"), 0u);
  std::lock_guard lock(app->mu);
  // Activation leaves the creation's admin_token in the app, read here under mu.
  EXPECT_EQ(app->adminToken, "adm/1");
}

TEST_F(PermanentRoomTest, RefusalsAndTheActivationRaceFailWithTheirTextsAndLeaveNothingBehind) {
  // Each scenario gives the scripted answers for the access, the join and the creation, the
  // expected error text, and how many server requests it costs.
  struct Case {
    const char* name;
    Answer access;
    Answer join;
    Answer create;
    std::string error;
    std::size_t requests;  // to the server, the access request included
  };
  // Shared by the cases whose access succeeds, so that their failure comes from the join or the
  // creation.
  const Answer granted = json(accessGranted());
  // Request counts follow the path taken: 1 when the access stops the entry, 2 when the join
  // fails, 3 when the join's 404 leads to a creation that fails. A 409 on creation gets its own
  // text, while other creation errors give their status and body.
  const Case cases[] = {
      {"refused with a detail", json({{"detail", "No eres miembro de esta organización"}}, 403), {}, {},
       "No eres miembro de esta organización", 1},
      {"refused without JSON", {403, "Forbidden"}, {}, {}, "No se pudo validar el acceso a la sala.", 1},
      {"refused with a detail that is no text", json({{"detail", {{"msg", "x"}}}}, 401), {}, {},
       "No se pudo validar el acceso a la sala.", 1},
      {"a blank slug", json({{"sala", {{"slug", "   "}, {"name", "Vacía"}}}}), {}, {},
       "Respuesta incompleta: falta el identificador de la sala.", 1},
      {"no room record", json({{"ok", true}}), {}, {}, "Respuesta incompleta: falta el identificador de la sala.", 1},
      {"the race", granted, {404, ""}, {409, "{\"detail\":\"ya existe\"}"},
       "Alguien acaba de activar esta sala ahora mismo. Vuelve a intentarlo.", 3},
      {"activation refused", granted, {404, ""}, {500, "fallo"}, "Servidor devolvió error 500: fallo", 3},
      {"activation without admin_token", granted, {404, ""},
       json({{"codigo", "X"}, {"virtual_ip", "10.99.0.1"}, {"udp_token", "u"}}),
       "Respuesta incompleta: falta 'admin_token'", 3},
      {"join refused", granted, {403, "prohibido"}, {}, "Servidor devolvió error 403: prohibido", 2},
      {"join reply without host", granted, json({{"virtual_ip", "10.99.0.4"}, {"udp_token", "u"}}), {},
       "Respuesta incompleta: falta 'host'", 2},
      {"join reply not JSON", granted, {200, "<html>"}, {}, "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies the case's answers so that the script captures them by value.
    Answer access = c.access, join = c.join, create = c.create;
    server.script([=](const Call& call) -> Answer {
      if (call.is("POST", "/rooms/")) return access;
      if (call.is("POST", "/unirse/")) return join;
      if (call.is("POST", "/crear")) return create;
      return {};
    });
    // Counts are taken before each entry, because the fakes keep every call across iterations.
    auto before = server.calls().size();
    auto daemonBefore = daemon->calls().size();
    ResultadoConexion r = app->EntrarSalaPermanente("7", "Ana");
    EXPECT_FALSE(r.ok);
    // An empty expected text marks the case whose message comes from the JSON parser, so only the
    // fixed prefix is checked.
    if (c.error.empty()) {
      EXPECT_EQ(r.error.rfind("Respuesta inválida del servidor: ", 0), 0u) << r.error;
    } else {
      EXPECT_EQ(r.error, c.error);
    }
    EXPECT_EQ(server.calls().size(), before + c.requests) << "nothing more is sent, nothing cleaned up";
    // The one daemon call is the health check that runs before the server is contacted.
    EXPECT_EQ(daemon->calls().size(), daemonBefore + 1) << "only the health request: no tunnel";
    EXPECT_TRUE(relay.drain().empty()) << "no greeting";
    EXPECT_FALSE(connected());
  }

  // Unreachable daemon and unreachable server.
  daemon.reset();
  // With nothing listening on the daemon's port, the entry fails at the health check with its own
  // text.
  EXPECT_EQ(app->EntrarSalaPermanente("7", "Ana").error, "El motor Velmoriad no responde.");
  // A fresh daemon on the same port, 51400, lets the next entry get past the health check.
  daemon = std::make_unique<ScriptedServer>(51400);
  // The third Answer field breaks the connection, so the access request fails at the network
  // level.
  server.script([](const Call&) { return Answer{200, "", true}; });
  auto offline = app->EntrarSalaPermanente("7", "Ana").error;
  EXPECT_EQ(offline.rfind("Error de red: ", 0), 0u) << offline;
}

TEST_F(PermanentRoomTest, ATunnelThatDoesNotStartIsCleanedUpAsHostOrAsClient) {
  // Only /up fails; the health check gets the default answer.
  daemon->script([](const Call& c) { return c.is("POST", "/up") ? Answer{500, "sin adaptador"} : Answer{}; });
  // First pass: the join's 404 leads to a creation, then the tunnel fails, so the host clean-up is
  // sent with the admin_token.
  scriptServer({404, ""}, activated());
  EXPECT_EQ(app->EntrarSalaPermanente("7", "Ana").error, "Error al activar daemon: daemon /up error: 500 sin adaptador");
  // Second pass: the live room is joined as a client and the tunnel fails, so the clean-up names
  // the member by pubkey.
  scriptServer(liveRoom(), {});
  EXPECT_EQ(app->EntrarSalaPermanente("7", "Ana").error, "Error al activar daemon: daemon /up error: 500 sin adaptador");

  auto cleanUps = server.calls("DELETE", "/cerrar/");
  ASSERT_EQ(cleanUps.size(), 2u);
  // "adm/1" is percent-encoded in the query, with the slash as %2F.
  EXPECT_EQ(cleanUps[0].target, "/cerrar/SALA-UNO?admin_token=adm%2F1");
  EXPECT_EQ(cleanUps[1].target, "/cerrar/SALA-UNO?pubkey=" + escapedBase64(key));
  EXPECT_FALSE(connected());
}

TEST_F(PermanentRoomTest, TheAuthenticatedRequestCarriesTheTokenOnlyWhenSignedIn) {
  // /org/1 answers with an object, /org/2 with a 404 and a body that is not JSON, and any other
  // path with a JSON array.
  server.script([](const Call& c) -> Answer {
    if (c.target == "/org/1") return json({{"id", 1}, {"name", "Org"}});
    if (c.target == "/org/2") return {404, "not json"};
    return json(nlohmann::json::array({1, 2}));
  });

  // With no session token the request goes out without Authorization, but still carries the other
  // stamp headers.
  auto signedOut = app->peticionAutenticada("GET", "/org/1");
  ASSERT_FALSE(signedOut.error.has_value()) << signedOut.error.value_or("");
  EXPECT_EQ(signedOut.status, 200);
  EXPECT_EQ(signedOut.object, nlohmann::json({{"id", 1}, {"name", "Org"}}));
  auto first = server.calls().back();
  EXPECT_EQ(first.method, "GET");
  EXPECT_FALSE(first.headers.count("Authorization"));
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  EXPECT_EQ(first.header("X-Client-Version"), "1.0.0");
  EXPECT_EQ(first.header("X-API-Key"), kTestApiKey);

  {
    std::lock_guard lock(app->authMu);
    app->sesionToken = "tok-9";
  }
  // The optional third argument is sent as the JSON body.
  auto withBody = app->peticionAutenticada("PATCH", "/rooms/5", nlohmann::json{{"name", "Nueva"}});
  ASSERT_FALSE(withBody.error.has_value());
  // The status is still reported and error stays empty; `object` is filled only when the body
  // parses to a JSON object.
  EXPECT_FALSE(withBody.object.has_value()) << "an array is no object";
  auto second = server.calls().back();
  EXPECT_EQ(second.method, "PATCH");
  EXPECT_EQ(second.header("Authorization"), "Bearer tok-9");
  EXPECT_EQ(nlohmann::json::parse(second.body), nlohmann::json({{"name", "Nueva"}}));

  // An error status is not a request error: `error` stays empty and `status` holds 404.
  auto notJson = app->peticionAutenticada("DELETE", "/org/2");
  ASSERT_FALSE(notJson.error.has_value());
  EXPECT_EQ(notJson.status, 404);
  EXPECT_FALSE(notJson.object.has_value());

  // Only a connection that breaks fills `error`.
  server.script([](const Call&) { return Answer{200, "", true}; });
  auto broken = app->peticionAutenticada("GET", "/org/1");
  EXPECT_TRUE(broken.error.has_value());
}

}  // namespace
}  // namespace velmoriad::app
