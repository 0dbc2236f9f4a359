// Creating and joining a room against a fake coordination server, a fake
// daemon on 127.0.0.1:51400 and a fake relay (in a network namespace of its
// own): the entry guard, the requests as they reach the wire, the replies that
// stop an entry, and the clean-up after a tunnel that does not start.
#include <gtest/gtest.h>

#include <future>

#include "app/room_records.h"
#include "room_fakes.h"

namespace velmoriad::app {
namespace {

using namespace velmoriad::app::testing;

// The admin_token holds '+', '/', '=' and a space so that the clean-up tests can show how each is
// escaped.
const nlohmann::json kCreated = {
    {"codigo", "AB12"}, {"virtual_ip", "10.99.0.1"}, {"admin_token", "adm+/=tok en"}, {"udp_token", "udp-1"}};

// Uses the same fixture as the permanent-room tests: a scripted server, a daemon, a relay, the app
// and this member's `key`.
class RoomEntryTest : public RoomFixture {
 protected:
  // A server that creates AB12, lets anybody join, and lists `key` as the host
  // of every room it is asked about.
  void scriptAnOpenServer() {
    // Any other call, the DELETE clean-up included, gets the default Answer.
    server.script([this](const Call& c) -> Answer {
      if (c.is("POST", "/crear")) return json(kCreated);
      if (c.is("POST", "/unirse/")) return json(joined());
      if (c.is("GET", "/estado/")) return json({{"host", member(key, "Ana", "10.99.0.1")}, {"clientes", {}}});
      return {};
    });
  }
  // This is the host record of a join reply; its key is expected to become the client's only peer.
  nlohmann::json joined() const {
    return {{"virtual_ip", "10.99.0.3"}, {"host", member(kHostKey, "Host", "10.99.0.1")}, {"udp_token", "udp-2"}};
  }
  // Also declared as a file-level constant in the permanent-room test; each file keeps its own
  // copy.
  static constexpr const char* kHostKey = "HostKey+/0123456789abcdefghijklmnopqrstuvw=";
};

TEST_F(RoomEntryTest, CreatingARoomSendsEachStepInOrderAndStartsTheHostSession) {
  scriptAnOpenServer();
  // A name with a space and an accent shows that the name reaches the JSON body unchanged.
  nlohmann::json result = app->CrearMundo("Ana María");
  EXPECT_EQ(result, nlohmann::json({{"ok", true}, {"codigo", "AB12"}, {"virtual_ip", "10.99.0.1"}}));

  // The daemon is asked whether it answers before the server hears anything.
  auto toDaemon = daemon->calls();
  ASSERT_GE(toDaemon.size(), 2u);
  EXPECT_TRUE(toDaemon[0].is("GET", "/ping"));
  EXPECT_TRUE(toDaemon[1].is("POST", "/up"));
  auto create = server.calls("POST", "/crear");
  ASSERT_EQ(create.size(), 1u);
  // The timestamps prove the order: ping, then the creation at the server, then /up at the daemon.
  EXPECT_LT(toDaemon[0].at, create[0].at);
  EXPECT_LT(create[0].at, toDaemon[1].at);

  // The body's keys in the order the server reads them; no forced code.
  EXPECT_EQ(create[0].body, R"({"pubkey":")" + key + R"(","nombre":"Ana María","endpoint":"",)" +
                                R"("endpoint_local":")" + app->localIP.get() + R"(:51820","public_ip":"0.0.0.0"})");
  EXPECT_EQ(create[0].header("Content-Type"), "application/json");
  EXPECT_EQ(create[0].header("X-API-Key"), kTestApiKey);

  // Five identical greetings go to the relay, naming the code, the HOST role, this key and the
  // creation's udp_token.
  EXPECT_EQ(relay.drain(), std::vector<std::string>(5, "Velmoriad_HELLO:AB12:HOST:" + key + ":udp-1"));
  // The /up body holds the virtual IP and the private key as hex.
  EXPECT_EQ(nlohmann::json::parse(toDaemon[1].body),
            nlohmann::json({{"virtual_ip", "10.99.0.1"}, {"private_key", privateKeyHex(app->privKey.get())}}));

  EXPECT_EQ(app->ObtenerEstadoSesion(), nlohmann::json({{"conectado", true},
                                                        {"codigo", "AB12"},
                                                        {"virtual_ip", "10.99.0.1"},
                                                        {"rol", "HOST"},
                                                        {"nombre", "Ana María"}}));
  {
    std::lock_guard lock(app->mu);
    // enProgreso is back to false once the entry finishes, so from then on only the active session
    // blocks new entries.
    EXPECT_FALSE(app->enProgreso);
    EXPECT_EQ(app->adminToken, "adm+/=tok en");
    EXPECT_EQ(app->pubKeyActual, key);
  }
  // The host's polling runs on the room's code; the host adds no peer itself.
  EXPECT_TRUE(waitUntil([&] { return server.count("GET", "/estado/AB12") >= 2; }));
  // Only a joining client adds a peer; the host adds none.
  EXPECT_EQ(daemon->count("POST", "/add_peer"), 0u);
}

TEST_F(RoomEntryTest, JoiningUsesTheTrimmedUpperCasedCodeEverywhereAndAddsTheHostOnce) {
  scriptAnOpenServer();
  // The host lists this member too, so the session keeps running.
  server.script([this](const Call& c) -> Answer {
    if (c.is("POST", "/unirse/")) return json(joined());
    return json({{"host", member(kHostKey, "Host", "10.99.0.1")}, {"clientes", {member(key, "Bea", "10.99.0.3")}}});
  });
  // The code is trimmed of spaces and tabs and upper-cased: "  ab1c \t" becomes "AB1C", both in
  // the path and in the session.
  nlohmann::json result = app->UnirseAMundo("  ab1c \t", "Bea");
  EXPECT_EQ(result, nlohmann::json({{"ok", true}, {"codigo", "AB1C"}, {"virtual_ip", "10.99.0.3"}}));

  auto join = server.calls("POST", "/unirse/");
  ASSERT_EQ(join.size(), 1u);
  EXPECT_EQ(join[0].target, "/unirse/AB1C");
  EXPECT_EQ(relay.drain(), std::vector<std::string>(5, "Velmoriad_HELLO:AB1C:CLIENTE:" + key + ":udp-2"));
  auto state = app->ObtenerEstadoSesion();
  EXPECT_EQ(state["codigo"], "AB1C");
  EXPECT_EQ(state["rol"], "CLIENTE");
  {
    std::lock_guard lock(app->mu);
    // A client keeps no admin token.
    EXPECT_EQ(app->adminToken, "");
  }

  // The host is a peer before the first poll, through the relay, and stays
  // the only add-peer call however many polls follow.
  EXPECT_TRUE(waitUntil([&] { return server.count("GET", "/estado/AB1C") >= 4; }));
  auto peers = daemon->calls("POST", "/add_peer");
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(peers[0].body),
            nlohmann::json({{"public_key", kHostKey}, {"endpoint", "127.0.0.1:51820"}, {"virtual_ip", "10.99.0.1"}}));
  // The host is added before the first poll reaches the server.
  EXPECT_LT(peers[0].at, server.calls("GET", "/estado/")[0].at);
}

TEST_F(RoomEntryTest, TheGuardRefusesAnyEntryWhileAnotherRunsOrASessionIsActiveAndSendsNothing) {
  // An entry held at the server: the others are refused meanwhile.
  Gate gate;
  server.script([&](const Call& c) -> Answer {
    // The fourth Answer field holds this reply until the gate opens, which keeps the first
    // creation in progress.
    if (c.is("POST", "/crear")) return {200, kCreated.dump(), false, &gate};
    return json({{"host", member(key, "Ana", "10.99.0.1")}});
  });
  // Runs on another thread, because the creation blocks until the gate opens.
  auto first = std::async(std::launch::async, [&] { return app->CrearMundo("Ana"); });
  ASSERT_TRUE(waitUntil([&] { return server.count("POST", "/crear") == 1; }));

  // All three entry kinds must get the same refusal, and neither the daemon nor the server may see
  // any new request.
  auto expectRefusedSilently = [&](const char* when) {
    SCOPED_TRACE(when);
    auto daemonBefore = daemon->calls().size();
    auto serverBefore = server.callsBesidesPolls().size();
    std::vector<nlohmann::json> refusals = {app->CrearMundo("Otra"), app->UnirseAMundo("ZZ99", "Otra"),
                                            app->EntrarSalaPermanente("7", "Otra")};
    for (const auto& r : refusals) {
      EXPECT_EQ(r, nlohmann::json({{"ok", false}, {"codigo", ""}, {"virtual_ip", ""}, {"error", "Operación en curso."}}));
    }
    EXPECT_EQ(daemon->calls().size(), daemonBefore) << "not even the daemon's health request";
    EXPECT_EQ(server.callsBesidesPolls().size(), serverBefore);
  };
  expectRefusedSilently("while an entry runs");
  gate.open();
  EXPECT_TRUE(first.get().ok);
  // After a successful entry, the active session refuses new entries in the same way.
  expectRefusedSilently("while a session is active");
}

TEST_F(RoomEntryTest, RepliesThatStopAnEntryLeaveNoGreetingNoTunnelAndNoCleanUp) {
  struct Case {
    const char* name;
    bool join;
    Answer reply;
    std::string error;
  };
  // Dumps a reply with one key removed, to build incomplete bodies.
  auto without = [](nlohmann::json body, const char* k) {
    body.erase(k);
    return body.dump();
  };
  nlohmann::json joinReply = joined();
  const Case cases[] = {
      {"create without udp_token", false, {200, without(kCreated, "udp_token")}, "Respuesta incompleta: falta 'udp_token'"},
      {"create with a numeric code", false, json({{"codigo", 1234}, {"virtual_ip", "v"}, {"admin_token", "a"}, {"udp_token", "u"}}),
       "Respuesta incompleta: falta 'codigo'"},
      {"create without virtual_ip", false, {200, without(kCreated, "virtual_ip")}, "Respuesta incompleta: falta 'virtual_ip'"},
      {"create with a null admin_token", false, json({{"codigo", "A"}, {"virtual_ip", "v"}, {"admin_token", nullptr}, {"udp_token", "u"}}),
       "Respuesta incompleta: falta 'admin_token'"},
      {"join with host as text", true, json({{"virtual_ip", "v"}, {"host", "HOST"}, {"udp_token", "u"}}),
       "Respuesta incompleta: falta 'host'"},
      {"join without virtual_ip", true, {200, without(joinReply, "virtual_ip")}, "Respuesta incompleta: falta 'virtual_ip'"},
      {"join without udp_token", true, {200, without(joinReply, "udp_token")}, "Respuesta incompleta: falta 'udp_token'"},
      {"create refused", false, {503, "mantenimiento"}, "Servidor devolvió error 503: mantenimiento"},
      {"join of an unknown room", true, {404, "{\"detail\":\"no existe\"}"}, "Servidor devolvió error 404: {\"detail\":\"no existe\"}"},
  };
  // Each failing reply costs exactly one server request plus the daemon's health check, and leaves
  // the guard released.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer reply = c.reply;
    server.script([reply](const Call&) { return reply; });
    auto daemonBefore = daemon->calls().size();
    auto serverBefore = server.calls().size();
    ResultadoConexion r = c.join ? app->UnirseAMundo("ab12", "Ana") : app->CrearMundo("Ana");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    // "codigo" stays empty on failure.
    EXPECT_EQ(r.codigo, "");
    EXPECT_TRUE(relay.drain().empty()) << "no greeting";
    EXPECT_EQ(daemon->calls().size(), daemonBefore + 1) << "only the health request, no tunnel";
    EXPECT_EQ(server.calls().size(), serverBefore + 1) << "no clean-up";
    EXPECT_FALSE(connected());
    std::lock_guard lock(app->mu);
    EXPECT_FALSE(app->enProgreso);
  }

  // Bodies that are no JSON object: the parser's message after a fixed prefix.
  for (const char* body : {"<html>", "[1,2]"}) {
    SCOPED_TRACE(body);
    server.script([body](const Call&) { return Answer{200, body}; });
    // An invalid body gets a different prefix on creation than on join.
    EXPECT_EQ(app->CrearMundo("Ana").error.rfind("Respuesta inválida del servidor: ", 0), 0u);
    EXPECT_EQ(app->UnirseAMundo("AB12", "Ana").error.rfind("Respuesta inválida: ", 0), 0u);
  }
  EXPECT_TRUE(relay.drain().empty());
  // The prefix "/" matches any path, so no POST at all reached the daemon: neither entry got as
  // far as the tunnel.
  EXPECT_EQ(daemon->count("POST", "/"), 0u);

  // An empty code is still a text, so it is accepted.
  server.script([this](const Call& c) -> Answer {
    // Only the type of "codigo" is checked, not its content.
    if (c.is("POST", "/crear")) return json({{"codigo", ""}, {"virtual_ip", "10.99.0.1"}, {"admin_token", "a"}, {"udp_token", "u"}});
    return json({{"host", member(key, "Ana", "10.99.0.1")}});
  });
  EXPECT_TRUE(app->CrearMundo("Ana").ok);
}

TEST_F(RoomEntryTest, UnreachableDaemonOrServerFailWithTheirOwnTexts) {
  scriptAnOpenServer();
  daemon.reset();  // nothing listens on 51400 any more
  EXPECT_EQ(app->CrearMundo("Ana").error, "El motor Velmoriad no responde.");
  // The daemon failure is worded differently for a creation and for a join.
  EXPECT_EQ(app->UnirseAMundo("AB12", "Ana").error, "Motor Velmoriad no responde.");
  EXPECT_TRUE(server.calls().empty());

  daemon = std::make_unique<ScriptedServer>(51400);
  ASSERT_TRUE(daemon->listening());
  server.script([](const Call&) { return Answer{200, "", true}; });  // broken connection
  auto created = app->CrearMundo("Ana");
  // The network failure's own message follows the prefix, so the text is longer than the prefix
  // alone.
  EXPECT_EQ(created.error.rfind("Servidor fuera de línea: ", 0), 0u) << created.error;
  EXPECT_GT(created.error.size(), std::string("Servidor fuera de línea: ").size());
  auto joinedResult = app->UnirseAMundo("AB12", "Ana");
  EXPECT_EQ(joinedResult.error.rfind("Error de red: ", 0), 0u) << joinedResult.error;
  // When the server cannot be reached, no tunnel is started.
  EXPECT_EQ(daemon->count("POST", "/up"), 0u);
}

TEST_F(RoomEntryTest, ATunnelThatDoesNotStartIsCleanedUpAtTheServerWithEscapedValues) {
  daemon->script([](const Call& c) -> Answer {
    if (c.is("POST", "/up")) return {500, "error configurando WireGuard: sin adaptador\n"};
    return {};
  });
  server.script([&](const Call& c) -> Answer {
    // A code with a slash stays one path segment.
    if (c.is("POST", "/crear")) return json({{"codigo", "A/B"}, {"virtual_ip", "10.99.0.1"},
                                             {"admin_token", "adm+/=tok en"}, {"udp_token", "u"}});
    // The join reply is valid, so only the daemon's /up stops the join.
    if (c.is("POST", "/unirse/")) return json(joined());
    return {};
  });

  ::testing::internal::CaptureStderr();
  auto created = app->CrearMundo("Ana");
  // The join code " cd34 " becomes "CD34" in the clean-up path.
  auto joinedResult = app->UnirseAMundo(" cd34 ", "Ana");
  std::string log = ::testing::internal::GetCapturedStderr();

  const std::string daemonError = "daemon /up error: 500 error configurando WireGuard: sin adaptador\n";
  EXPECT_EQ(created.error, "Error al activar daemon: " + daemonError);
  EXPECT_EQ(joinedResult.error, "Error al activar daemon: " + daemonError);
  auto cleanUps = server.calls("DELETE", "/cerrar/");
  ASSERT_EQ(cleanUps.size(), 2u);
  // A worked example of the escaping: "A/B" becomes "A%2FB" in the path, and "adm+/=tok en"
  // becomes "adm%2B%2F%3Dtok+en" in the query, with the space as '+'.
  EXPECT_EQ(cleanUps[0].target, "/cerrar/A%2FB?admin_token=adm%2B%2F%3Dtok+en");
  std::string escapedKey = escapedBase64(key);
  EXPECT_EQ(cleanUps[1].target, "/cerrar/CD34?pubkey=" + escapedKey);
  // The clean-up DELETE has an empty body; everything it needs is in the target.
  EXPECT_EQ(cleanUps[1].body, "");

  // The log shows the room code as returned, unescaped, and the daemon's message word for word.
  EXPECT_NE(log.find("[ERROR] Fallo activando el daemon tras crear la sala A/B: " + daemonError +
                     ". Limpiando sala en el servidor..."),
            std::string::npos)
      << log;
  // The log of a client clean-up that succeeded includes the server's status.
  EXPECT_NE(log.find("[LIMPIEZA] Sala CD34 limpiada en el servidor tras fallo local activando el daemon (status 200)"),
            std::string::npos)
      << log;

  // No session, no tear-down asked of the daemon, no polling.
  EXPECT_FALSE(connected());
  {
    std::lock_guard lock(app->mu);
    EXPECT_FALSE(app->enProgreso);
    EXPECT_EQ(app->codigoActual, "");
  }
  // No /down is requested, since the tunnel never came up.
  EXPECT_EQ(daemon->count("POST", "/down"), 0u);
  // Three poll intervals pass with no /estado request, which shows the loop never started.
  std::this_thread::sleep_for(kPoll * 3);
  EXPECT_EQ(server.count("GET", "/estado/"), 0u);
}

TEST_F(RoomEntryTest, ACleanUpThatCannotReachTheServerIsOnlyLogged) {
  daemon->script([](const Call& c) -> Answer { return c.is("POST", "/up") ? Answer{500, "x"} : Answer{}; });
  server.script([](const Call& c) -> Answer {
    if (c.is("POST", "/crear")) return json(kCreated);
    // Every request other than the creation, the DELETE clean-up included, meets a connection that
    // breaks.
    return {200, "", true};
  });
  ::testing::internal::CaptureStderr();
  auto created = app->CrearMundo("Ana");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(created.error, "Error al activar daemon: daemon /up error: 500 x");
  EXPECT_NE(log.find("[WARN] No se pudo limpiar la sala huérfana AB12 en el servidor (quedará hasta que expire por tiempo): "),
            std::string::npos)
      << log;
  // The target prefix matches exactly one DELETE, so a failed clean-up is not sent again.
  EXPECT_EQ(server.count("DELETE", "/cerrar/AB12?admin_token="), 1u) << "nothing is retried";
}

}  // namespace
}  // namespace velmoriad::app
