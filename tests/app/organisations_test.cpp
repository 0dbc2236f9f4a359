// Organisations, members, permanent rooms and sections against an in-process
// fake coordination server: the request each method makes, its payload rules
// and its fallback texts.
#include <gtest/gtest.h>

#include <functional>

#include "app/app.h"
#include "app/shell/method_table.h"
#include "app_fixture.h"
#include "fake_http_server.h"

namespace velmoriad::app {
namespace {

using namespace velmoriad::app::testing;
using nlohmann::json;

class OrganisationsTest : public ::testing::Test {
 protected:
  // The session token file lives in the temp dir, apiBase is set under app->mu to the fake server,
  // and signing in supplies the bearer token "tok-org" that the tests check later.
  OrganisationsTest() {
    AppSeams seams = testSeams(dir);
    seams.sessionTokenPath = dir.path() / "velmoriad_session.token";
    app = std::make_unique<App>(testSettings(server.url(), "http://127.0.0.1:9/"), seams);
    {
      std::lock_guard lock(app->mu);
      app->apiBase = server.url();
    }
    app->aplicarSesionUsuario("tok-org", "ana@example.com", "Ana");
  }

  // Replaces the server's handler. Each call records the raw target under targetsMu, since
  // handlers run on the server's own thread, and an empty body sets no content.
  void answer(int status, const std::string& body) {
    server.setHandler([this, status, body](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(targetsMu);
        targets.push_back(req.target);
      }
      res.status = status;
      if (!body.empty()) res.set_content(body, "application/json");
    });
  }

  // The request target as sent (the recorded path has its escapes decoded).
  std::string lastTarget() {
    std::lock_guard lock(targetsMu);
    // Empty string when nothing has been recorded yet.
    return targets.empty() ? "" : targets.back();
  }

  // Declared before server, so these outlive it and the handler's this pointer stays usable while
  // the server runs.
  std::mutex targetsMu;
  std::vector<std::string> targets;

  TempDir dir;
  FakeHttpServer server;
  // Built in the constructor body because it needs the server's URL, and destroyed before the
  // server.
  std::unique_ptr<App> app;
};

// One row per bound method: how to call it, the request it must make, a
// successful reply with what the page then receives, and its fallback text.
struct MethodCase {
  const char* name;
  // Makes the call and turns its result into JSON.
  std::function<json(App&)> call;
  const char* method;
  std::string path;  // as it arrives at the server, escapes still in place
  json body;         // null: an empty body
  // What the fake server answers with status 200.
  json successReply;
  // What the method must then return.
  json successResult;
  // The error text used when a refusal carries no usable detail.
  const char* fallback;
  bool plain;  // a plain result object ("error" kept even when empty)
};

// Identifiers with characters that must not leave their path segment.
const std::string kOrg = "org/1 ?#";
// The % itself must be escaped: "m%2" travels as "m%252".
const std::string kMember = "m%2";
const std::string kRoom = "sala 7";
const std::string kGroup = "g/9";
// Each reserved character is escaped: "/" as %2F, space as %20, "?" as %3F and "#" as %23.
const char* kOrgPath = "/org/org%2F1%20%3F%23";

// List replies are filtered: members {member, null, "texto", member} reach the page as {member,
// member}, and salas {room, null} as {room}. CrearSalaPermanente sends " Sala " with its spaces
// kept.
std::vector<MethodCase> methodCases() {
  json org = {{"id", "o1"}, {"name", "Equipo"}, {"role", "owner"}, {"invite_code", "ABCD"}};
  json member = {{"id", "m1"}, {"username", "ana"}, {"email", "ana@example.com"}, {"role", "admin"}};
  json room = {{"id", "r1"}, {"name", "Sala"}, {"is_active", true}, {"group_id", "g1"}};
  json group = {{"id", "g1"}, {"name", "Sección"}, {"description", ""}};
  std::string o = kOrgPath;
  return {
      {"CrearOrganizacion", [](App& a) { return json(a.CrearOrganizacion("Equipo")); }, "POST", "/org/crear",
       {{"nombre", "Equipo"}}, {{"organizacion", org}}, {{"ok", true}, {"organizacion", org}},
       "Error al crear la organización.", false},
      {"UnirseOrganizacion", [](App& a) { return json(a.UnirseOrganizacion("ABCD")); }, "POST", "/org/unirse",
       {{"codigo_invitacion", "ABCD"}}, {{"organizacion", org}}, {{"ok", true}, {"organizacion", org}},
       "Error al unirse a la organización.", false},
      {"GetOrganization", [](App& a) { return json(a.GetOrganization(kOrg)); }, "GET", o, nullptr,
       {{"organizacion", org}}, {{"ok", true}, {"organizacion", org}}, "Error al obtener la organización.", false},
      {"GetOrganizationMembers", [](App& a) { return json(a.GetOrganizationMembers(kOrg)); }, "GET",
       o + "/members", nullptr, {{"members", {member, nullptr, "texto", member}}},
       {{"ok", true}, {"members", {member, member}}}, "Error al obtener los miembros.", false},
      {"UpdateOrganizationMemberRole", [](App& a) { return json(a.UpdateOrganizationMemberRole(kOrg, kMember, "admin")); },
       "PATCH", o + "/members/m%252", {{"new_role", "admin"}}, {{"member", member}},
       {{"ok", true}, {"member", member}}, "Error al cambiar el rol.", false},
      {"RemoveOrganizationMember", [](App& a) { return a.RemoveOrganizationMember(kOrg, kMember); }, "DELETE",
       o + "/members/m%252", nullptr, json::object(), {{"ok", true}},
       "Error al expulsar el miembro.", true},
      {"RegenerateOrganizationInviteCode", [](App& a) { return json(a.RegenerateOrganizationInviteCode(kOrg)); },
       "POST", o + "/invite-code/regenerate", nullptr, {{"invite_code", "WXYZ"}},
       {{"ok", true}, {"invite_code", "WXYZ"}}, "Error al regenerar el código.", false},
      {"DeleteOrganization", [](App& a) { return a.DeleteOrganization(kOrg); }, "DELETE", o, nullptr,
       json::object(), {{"ok", true}}, "Error al eliminar la organización.", true},
      {"ListarSalasPermanentes", [](App& a) { return json(a.ListarSalasPermanentes(kOrg)); }, "GET",
       o + "/rooms", nullptr, {{"salas", {room, nullptr}}}, {{"ok", true}, {"salas", {room}}},
       "Error al obtener las salas de la organización.", false},
      {"CrearSalaPermanente", [](App& a) { return json(a.CrearSalaPermanente(kOrg, " Sala ", "g1")); }, "POST",
       o + "/rooms", {{"nombre", " Sala "}, {"group_id", "g1"}}, {{"sala", room}},
       {{"ok", true}, {"sala", room}}, "Error al crear la sala.", false},
      {"EditarSalaPermanente", [](App& a) { return json(a.EditarSalaPermanente(kRoom, "Sala", false)); }, "PATCH",
       "/rooms/sala%207", {{"nombre", "Sala"}, {"is_active", false}}, {{"sala", room}}, {{"ok", true}, {"sala", room}},
       "Error al editar la sala.", false},
      {"EliminarSalaPermanente", [](App& a) { return a.EliminarSalaPermanente(kRoom); }, "DELETE", "/rooms/sala%207",
       nullptr, json::object(), {{"ok", true}}, "Error al eliminar la sala.", true},
      {"ListarGrupos", [](App& a) { return json(a.ListarGrupos(kOrg)); }, "GET", o + "/groups",
       nullptr, {{"grupos", {group}}}, {{"ok", true}, {"grupos", {group}}},
       "Error al obtener las secciones de la organización.", false},
      {"CrearGrupo", [](App& a) { return json(a.CrearGrupo(kOrg, "Sección", "")); }, "POST",
       o + "/groups", {{"nombre", "Sección"}, {"descripcion", ""}}, {{"grupo", group}},
       {{"ok", true}, {"grupo", group}}, "Error al crear la sección.", false},
      {"EditarGrupo", [](App& a) { return json(a.EditarGrupo(kGroup, "Nueva", "Desc")); }, "PATCH", "/groups/g%2F9",
       {{"nombre", "Nueva"}, {"descripcion", "Desc"}}, {{"grupo", group}}, {{"ok", true}, {"grupo", group}},
       "Error al editar la sección.", false},
      {"EliminarGrupo", [](App& a) { return a.EliminarGrupo(kGroup); }, "DELETE", "/groups/g%2F9", nullptr,
       json::object(), {{"ok", true}}, "Error al eliminar la sección.", true},
  };
}

TEST_F(OrganisationsTest, EachMethodMakesItsRequestAndPassesThePayloadOn) {
  for (const auto& c : methodCases()) {
    SCOPED_TRACE(c.name);
    answer(200, c.successReply.dump());
    // Requests accumulate across cases, so the count taken before the call isolates this one.
    size_t before = server.requests().size();
    EXPECT_EQ(c.call(*app), c.successResult);
    auto requests = server.requests();
    // Exactly one request per call.
    ASSERT_EQ(requests.size(), before + 1);
    const auto& request = requests.back();
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(lastTarget(), c.path);
    if (c.body.is_null()) {
      EXPECT_EQ(request.body, "");
    } else {
      EXPECT_EQ(json::parse(request.body), c.body);
    }
    EXPECT_EQ(request.header("Authorization"), "Bearer tok-org");
    // Content-Type is application/json even on GET and DELETE requests without a body.
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // Every request here carries the test API key.
    EXPECT_EQ(request.header("X-API-Key"), kTestApiKey);
  }
}

TEST_F(OrganisationsTest, OnlyStatus200IsSuccessAndRefusalsUseDetailOrTheFallback) {
  struct Refusal {
    int status;
    std::string body;
    std::optional<std::string> detail;  // nothing: the method's fallback
  };
  // Only 403 and 404 carry a usable string detail. 204 and 201 still count as refusals, and a
  // detail that is a list or an object, or a body that is not JSON, falls back to the method's
  // text.
  const Refusal refusals[] = {
      {403, R"({"detail": "Sin permiso"})", "Sin permiso"},
      {204, "", std::nullopt},
      {201, R"({"ok": true})", std::nullopt},
      {422, R"({"detail": [{"loc": ["body", "nombre"], "msg": "field required"}]})", std::nullopt},
      {400, R"({"detail": {"code": 1}})", std::nullopt},
      {500, "Internal Server Error", std::nullopt},
      {404, R"({"detail": ""})", ""},
  };
  for (const auto& c : methodCases()) {
    for (const auto& refusal : refusals) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(refusal.status) + " " + refusal.body);
      answer(refusal.status, refusal.body);
      // For the 422 on CrearOrganizacion this gives "Error al crear la organización.", and for the
      // 404 it gives the empty detail.
      std::string error = refusal.detail.value_or(c.fallback);
      json expected = {{"ok", false}};
      // Records leave an empty error out; plain result objects always carry it.
      if (!error.empty() || c.plain) expected["error"] = error;
      // With the 404's empty detail, DeleteOrganization returns {ok:false, error:""} while
      // GetOrganization returns only {ok:false}.
      EXPECT_EQ(c.call(*app), expected);
    }
  }
}

TEST_F(OrganisationsTest, NetworkFailuresAreReportedAsNetworkErrors) {
  {
    std::lock_guard lock(app->mu);
    // Nothing listens on this port, so every call fails before any HTTP reply.
    app->apiBase = "http://127.0.0.1:" + std::to_string(unusedPort());
  }
  for (const auto& c : methodCases()) {
    SCOPED_TRACE(c.name);
    json result = c.call(*app);
    EXPECT_EQ(result["ok"], false);
    std::string error = result.value("error", "");
    // rfind from position 0 checks only for the prefix.
    EXPECT_EQ(error.rfind("Error de red: ", 0), 0u) << error;
  }
}

TEST_F(OrganisationsTest, MalformedPayloadsOfASuccessAreLeftOut) {
  struct Case {
    std::function<json(App&)> call;
    json reply;
  };
  // Each success payload has the wrong shape: organizacion is a string, members an object,
  // invite_code a number, grupos missing, salas without any object entry, sala an array and grupo
  // null. Each one is dropped, so only ok remains.
  const Case cases[] = {
      {[](App& a) { return json(a.CrearOrganizacion("Equipo")); }, {{"organizacion", "texto"}}},
      {[](App& a) { return json(a.GetOrganizationMembers("o1")); }, {{"members", {{"id", "m1"}, {"x", 1}}}}},
      {[](App& a) { return json(a.RegenerateOrganizationInviteCode("o1")); }, {{"invite_code", 1234}}},
      {[](App& a) { return json(a.ListarGrupos("o1")); }, json::object()},
      {[](App& a) { return json(a.ListarSalasPermanentes("o1")); }, {{"salas", json::array({nullptr, 3})}}},
      {[](App& a) { return json(a.EditarSalaPermanente("r1", "Sala", true)); }, {{"sala", json::array()}}},
      {[](App& a) { return json(a.CrearGrupo("o1", "S", "D")); }, {{"grupo", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    answer(200, c.reply.dump());
    EXPECT_EQ(c.call(*app), json({{"ok", true}}));
  }
  // A 200 whose body is no JSON at all is still a success.
  answer(200, "OK");
  EXPECT_EQ(json(app->GetOrganization("o1")), json({{"ok", true}}));
}

TEST_F(OrganisationsTest, ABlankGroupIdPutsTheRoomInTheGeneralList) {
  answer(200, "{}");
  struct Case {
    std::string groupID;
    json body;
  };
  // Empty and whitespace-only ids leave group_id out, and any other id is sent untrimmed.
  const Case cases[] = {
      {"", {{"nombre", "Sala"}}},
      {" \t ", {{"nombre", "Sala"}}},
      {" g1 ", {{"nombre", "Sala"}, {"group_id", " g1 "}}},
  };
  for (const auto& c : cases) {
    // Each call adds one request, so the last one recorded is this call's.
    app->CrearSalaPermanente("o1", "Sala", c.groupID);
    EXPECT_EQ(json::parse(server.requests().back().body), c.body) << "[" << c.groupID << "]";
  }
}

TEST_F(OrganisationsTest, RequestsWithoutASessionGoWithoutAuthorization) {
  // Signing out clears the bearer token.
  app->CerrarSesionUsuario();
  answer(401, R"({"detail": "No autenticado"})");
  EXPECT_EQ(json(app->GetOrganization("o1")), json({{"ok", false}, {"error", "No autenticado"}}));
  // With no session, no Authorization header is sent at all, and the 401's detail becomes the
  // error.
  EXPECT_FALSE(server.requests().back().hasHeader("Authorization"));
}

}  // namespace
}  // namespace velmoriad::app

namespace velmoriad::app {
namespace {

// Reopening the unnamed namespace in the same file reaches the same namespace, so the fixture
// above is usable here.
TEST_F(OrganisationsTest, ThePageReachesEveryAccountMethodByName) {
  MethodTable table = buildMethodTable();
  for (const char* name :
       {"Registrarse", "IniciarSesion", "ObtenerSesionGuardada", "CerrarSesionUsuario", "GuardarConfiguracion",
        "IniciarSesionGoogle", "IniciarSesionGithub", "CrearOrganizacion", "UnirseOrganizacion", "GetOrganization",
        "GetOrganizationMembers", "UpdateOrganizationMemberRole", "RemoveOrganizationMember",
        "RegenerateOrganizationInviteCode", "DeleteOrganization", "ListarSalasPermanentes", "CrearSalaPermanente",
        "EditarSalaPermanente", "EliminarSalaPermanente", "ListarGrupos", "CrearGrupo", "EditarGrupo",
        "EliminarGrupo"}) {
    EXPECT_TRUE(table.has(name)) << name;
  }

  answer(200, R"({"sala": {"id": "r1", "is_active": false}})");
  // Arguments go by position in a JSON array, and the third must be a JSON boolean.
  auto edited = table.call(*app, "EditarSalaPermanente", json::array({"r1", "Sala", false}));
  ASSERT_EQ(edited.status, CallOutcome::Status::kOk) << edited.message;
  EXPECT_EQ(edited.result, json({{"ok", true}, {"sala", {{"id", "r1"}, {"is_active", false}}}}));
  // The boolean reaches the request body as is_active.
  EXPECT_EQ(json::parse(server.requests().back().body), json({{"nombre", "Sala"}, {"is_active", false}}));
  // The flag must be a boolean, not a text.
  EXPECT_EQ(table.call(*app, "EditarSalaPermanente", json::array({"r1", "Sala", "false"})).status,
            CallOutcome::Status::kBadArguments);

  auto signedOut = table.call(*app, "CerrarSesionUsuario", json::array());
  ASSERT_EQ(signedOut.status, CallOutcome::Status::kOk);
  // CerrarSesionUsuario gives a null result.
  EXPECT_TRUE(signedOut.result.is_null());
}

}  // namespace
}  // namespace velmoriad::app
