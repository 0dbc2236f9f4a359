// Password accounts and the saved sign-in, against an in-process fake
// coordination server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "app/app.h"
#include "app_fixture.h"
#include "fake_http_server.h"

namespace velmoriad::app {
namespace {

using namespace velmoriad::app::testing;
using nlohmann::json;

// A missing file reads as an empty string, so tests can compare contents without first checking
// that the file exists.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// The organisation list ends in a null entry, and the registration test expects that entry to be
// left out of the result.
json accountReply(const std::string& token) {
  return {{"ok", true},
          {"token", token},
          {"usuario",
           {{"email", "ana@example.com"},
            {"nombre", "Ana"},
            {"organizaciones", json::array({{{"id", "o1"}, {"name", "Equipo"}, {"role", "owner"}}, nullptr})}}}};
}

class AccountsTest : public ::testing::Test {
 protected:
  // The session file sits in the test's temporary directory. apiBase is assigned under app->mu,
  // the same lock the tests hold whenever they change it later.
  AccountsTest() {
    AppSeams seams = testSeams(dir);
    seams.sessionTokenPath = dir.path() / "velmoriad_session.token";
    app = std::make_unique<App>(testSettings(server.url(), "http://127.0.0.1:9/"), seams);
    std::lock_guard lock(app->mu);
    app->apiBase = server.url();
  }

  // Replaces the fake server's handler. Every later request gets this status and body until the
  // next call.
  void answer(int status, const std::string& body) {
    server.setHandler([status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }

  struct Session {
    std::string token, email, nombre;
    bool operator==(const Session&) const = default;
  };
  // Read under authMu, the lock that guards the three session fields.
  Session session() {
    std::lock_guard lock(app->authMu);
    return {app->sesionToken, app->usuarioEmail, app->usuarioNombre};
  }

  std::filesystem::path sessionFile() const { return dir.path() / "velmoriad_session.token"; }

  TempDir dir;
  FakeHttpServer server;
  std::unique_ptr<App> app;
};

// An email made only of blanks counts as empty, and so does an empty password. Both entry points
// answer with the same message, and the fake server records no request.
TEST_F(AccountsTest, BlankEmailOrEmptyPasswordIsRefusedWithoutARequest) {
  struct Case {
    const char* email;
    const char* password;
  };
  for (const Case& c : {Case{"   ", "secreto"}, Case{"", "secreto"}, Case{"ana@example.com", ""}}) {
    EXPECT_EQ(json(app->IniciarSesion(c.email, c.password)),
              json({{"ok", false}, {"error", "Introduce email y contraseña."}}))
        << c.email << "/" << c.password;
    EXPECT_EQ(json(app->Registrarse(c.email, c.password, "Ana")),
              json({{"ok", false}, {"error", "Introduce email y contraseña."}}));
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AccountsTest, RegistrationSendsTrimmedEmailAndSavesTheSession) {
  // A session already held: the sign-in request must not carry its token.
  app->aplicarSesionUsuario("old-token", "old@example.com", "Old");
  answer(200, accountReply("tok-123").dump());

  // The email is trimmed before sending. The password and name go exactly as typed, blanks
  // included, while the name shown afterwards is the one from the server's reply.
  auto result = json(app->Registrarse("  ana@example.com \t", "  ", " Ana "));

  EXPECT_EQ(result, json({{"ok", true},
                          {"email", "ana@example.com"},
                          {"nombre", "Ana"},
                          {"organizaciones", json::array({{{"id", "o1"}, {"name", "Equipo"}, {"role", "owner"}}})}}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/auth/registro");
  EXPECT_EQ(json::parse(requests[0].body),
            json({{"email", "ana@example.com"}, {"password", "  "}, {"nombre", " Ana "}}));
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("X-API-Key"), kTestApiKey);
  EXPECT_EQ(requests[0].header("X-Client-Version"), "1.0.0");
  EXPECT_FALSE(requests[0].hasHeader("Authorization"));

  EXPECT_EQ(session(), (Session{"tok-123", "ana@example.com", "Ana"}));
  EXPECT_EQ(readFile(sessionFile()), "tok-123");
  struct stat info {};
  ASSERT_EQ(::stat(sessionFile().c_str(), &info), 0);
  // Only the owner may read or write the saved token.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(AccountsTest, SignInSendsOnlyEmailAndPassword) {
  answer(200, accountReply("tok-9").dump());
  EXPECT_EQ(json(app->IniciarSesion("ana@example.com", "pw"))["ok"], true);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/auth/login");
  // There is no name field: login sends only the two credentials.
  EXPECT_EQ(json::parse(requests[0].body), json({{"email", "ana@example.com"}, {"password", "pw"}}));
  EXPECT_EQ(session(), (Session{"tok-9", "ana@example.com", "Ana"}));
}

TEST_F(AccountsTest, RefusalsLeaveTheCurrentSessionAlone) {
  struct Case {
    int status;
    std::string body;
    std::string registrationError;
    std::string signInError;
  };
  // The cases trace these rules. A 200 with ok false passes a non-empty detail through, but an
  // empty detail gets each call's own default. A non-200 status is a refusal even when the body
  // reads as success (201). A 401 detail is passed on. HTML and non-JSON bodies get the default.
  const Case cases[] = {
      {200, R"({"ok": false, "detail": "Cuenta bloqueada"})", "Cuenta bloqueada", "Cuenta bloqueada"},
      {201, accountReply("tok-201").dump(), "No se pudo crear la cuenta.", "Email o contraseña incorrectos."},
      {200, R"({"ok": false, "detail": ""})", "No se pudo crear la cuenta.", "Email o contraseña incorrectos."},
      {401, R"({"detail": "Credenciales inválidas"})", "Credenciales inválidas", "Credenciales inválidas"},
      {500, "<html>fallo</html>", "No se pudo crear la cuenta.", "Email o contraseña incorrectos."},
      {200, "no es json", "No se pudo crear la cuenta.", "Email o contraseña incorrectos."},
  };
  app->aplicarSesionUsuario("held", "held@example.com", "Held");
  for (const auto& c : cases) {
    answer(c.status, c.body);
    EXPECT_EQ(json(app->Registrarse("ana@example.com", "pw", "Ana")),
              json({{"ok", false}, {"error", c.registrationError}}))
        << c.status << " " << c.body;
    EXPECT_EQ(json(app->IniciarSesion("ana@example.com", "pw")), json({{"ok", false}, {"error", c.signInError}}))
        << c.status << " " << c.body;
    // The session in memory and the file on disk both keep the values applied before the loop.
    EXPECT_EQ(session(), (Session{"held", "held@example.com", "Held"}));
    EXPECT_EQ(readFile(sessionFile()), "held");
  }
}

// The error has a fixed prefix followed by the HTTP client's own text, which must not be empty.
TEST_F(AccountsTest, UnreachableServerIsReportedWithTheClientsError) {
  {
    std::lock_guard lock(app->mu);
    app->apiBase = "http://127.0.0.1:" + std::to_string(unusedPort());
  }
  auto result = json(app->IniciarSesion("ana@example.com", "pw"));
  EXPECT_EQ(result["ok"], false);
  std::string error = result["error"];
  EXPECT_EQ(error.rfind("No se pudo contactar con el servidor: ", 0), 0u) << error;
  EXPECT_GT(error.size(), std::string("No se pudo contactar con el servidor: ").size());
}

// With apiBase empty, the request goes to settings.defaultServer, which here points at the same
// fake server.
TEST_F(AccountsTest, SignInBeforeStartupUsesTheDefaultServer) {
  {
    std::lock_guard lock(app->mu);
    app->apiBase.clear();
  }
  answer(200, accountReply("tok-early").dump());
  EXPECT_EQ(json(app->IniciarSesion("ana@example.com", "pw"))["ok"], true);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(AccountsTest, AnUnwritableSessionFileIsLoggedAndTheSignInStillSucceeds) {
  AppSeams seams = testSeams(dir);
  // The parent directory does not exist, so writing the token fails.
  seams.sessionTokenPath = dir.path() / "missing-dir" / "velmoriad_session.token";
  App other(testSettings(server.url(), "http://127.0.0.1:9/"), seams);
  answer(200, accountReply("tok-mem").dump());
  ::testing::internal::CaptureStderr();
  auto result = json(other.IniciarSesion("ana@example.com", "pw"));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(result["ok"], true);
  EXPECT_NE(log.find("[WARN] No se pudo guardar la sesión de usuario: "), std::string::npos) << log;
  // The warning names the failure but never includes the token.
  EXPECT_EQ(log.find("tok-mem"), std::string::npos) << "the token must not be logged: " << log;
  std::lock_guard lock(other.authMu);
  EXPECT_EQ(other.sesionToken, "tok-mem");
}

TEST_F(AccountsTest, SavingNarrowsAnExistingFileToItsOwner) {
  // A file holding a longer token with mode 0644 must end up truncated to the new token and
  // narrowed to 0600.
  writeFile(sessionFile(), "a much longer previous token");
  ASSERT_EQ(::chmod(sessionFile().c_str(), 0644), 0);
  ASSERT_EQ(app->guardarSesionToken("short"), std::nullopt);
  EXPECT_EQ(readFile(sessionFile()), "short");
  struct stat info {};
  ASSERT_EQ(::stat(sessionFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(AccountsTest, NoSavedSessionGivesAnEmptyResultWithoutARequest) {
  EXPECT_EQ(json(app->ObtenerSesionGuardada()), json({{"ok", false}}));
  // A file holding only blanks and a line end counts the same as no file.
  writeFile(sessionFile(), " \n");
  EXPECT_EQ(json(app->ObtenerSesionGuardada()), json({{"ok", false}}));
  EXPECT_TRUE(server.requests().empty());
}

// The saved token is trimmed of its line end and kept. The token in the reply is ignored, and the
// file is written back without the line end.
TEST_F(AccountsTest, RestoresTheSavedSessionWithItsOwnTokenAndWritesItBack) {
  writeFile(sessionFile(), "saved-token\r\n");
  answer(200, accountReply("some-other-token").dump());

  auto result = json(app->ObtenerSesionGuardada());

  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["email"], "ana@example.com");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/auth/me");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer saved-token");
  EXPECT_EQ(requests[0].header("X-API-Key"), kTestApiKey);
  EXPECT_EQ(requests[0].header("X-Client-Version"), "1.0.0");
  EXPECT_EQ(session(), (Session{"saved-token", "ana@example.com", "Ana"}));
  EXPECT_EQ(readFile(sessionFile()), "saved-token");
}

// Any refusal (401, ok false, an unparsable body, or a 500 with an empty body) deletes the file
// and answers without an error key. Memory stays empty because nothing was restored.
TEST_F(AccountsTest, ARefusedSavedSessionIsDeletedAndMemoryUntouched) {
  struct Case {
    int status;
    std::string body;
  };
  for (const auto& c : {Case{401, R"({"detail": "Token caducado"})"}, Case{200, R"({"ok": false})"},
                        Case{200, "no es json"}, Case{500, ""}}) {
    writeFile(sessionFile(), "stale");
    answer(c.status, c.body);
    EXPECT_EQ(json(app->ObtenerSesionGuardada()), json({{"ok", false}})) << c.status << " " << c.body;
    EXPECT_FALSE(std::filesystem::exists(sessionFile())) << c.status << " " << c.body;
    EXPECT_EQ(session(), (Session{}));
  }
}

// Unlike a refusal, a failed connection keeps the file so a later attempt can use it.
TEST_F(AccountsTest, AnUnreachableServerKeepsTheSavedSession) {
  writeFile(sessionFile(), "keep-me");
  {
    std::lock_guard lock(app->mu);
    app->apiBase = "http://127.0.0.1:" + std::to_string(unusedPort());
  }
  EXPECT_EQ(json(app->ObtenerSesionGuardada()), json({{"ok", false}, {"error", "Sin conexión con el servidor."}}));
  EXPECT_EQ(readFile(sessionFile()), "keep-me");
  EXPECT_EQ(session(), (Session{}));
}

// Signing out removes the file and clears memory without contacting the server.
TEST_F(AccountsTest, SignOutClearsMemoryAndFileAndToleratesNoFile) {
  app->aplicarSesionUsuario("tok", "ana@example.com", "Ana");
  ASSERT_TRUE(std::filesystem::exists(sessionFile()));
  app->CerrarSesionUsuario();
  EXPECT_EQ(session(), (Session{}));
  EXPECT_FALSE(std::filesystem::exists(sessionFile()));
  app->CerrarSesionUsuario();  // nothing left to remove
  EXPECT_TRUE(server.requests().empty());
}

// Without a session no Authorization header is sent, and a GET without a body sends an empty body.
TEST_F(AccountsTest, AuthenticatedRequestCarriesTheTokenOnlyWhileSignedIn) {
  answer(200, R"({"x": 1})");
  auto anonymous = app->peticionAutenticada("GET", "/org/o1");
  EXPECT_EQ(anonymous.status, 200);
  EXPECT_EQ(anonymous.object, json({{"x", 1}}));

  app->aplicarSesionUsuario("tok-a", "ana@example.com", "Ana");
  // A reply that is JSON but not an object leaves object empty. Because an answer arrived, error
  // stays empty and the 404 is reported as the status.
  answer(404, "[1, 2]");
  auto signedIn = app->peticionAutenticada("PATCH", "/rooms/r1", json{{"nombre", "Sala"}});
  EXPECT_EQ(signedIn.status, 404);
  EXPECT_FALSE(signedIn.object.has_value());  // an array is no object
  EXPECT_FALSE(signedIn.error.has_value());

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("X-Client-Version"), "1.0.0");
    EXPECT_EQ(request.header("X-API-Key"), kTestApiKey);
  }
  EXPECT_FALSE(requests[0].hasHeader("Authorization"));
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[1].method, "PATCH");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok-a");
  EXPECT_EQ(json::parse(requests[1].body), json({{"nombre", "Sala"}}));
}

TEST_F(AccountsTest, AuthenticatedRequestReportsABodyThatCannotBeEncoded) {
  // The name is not valid UTF-8, so the JSON body cannot be serialised. The error is set, the
  // status stays 0 and nothing is sent.
  auto reply = app->peticionAutenticada("POST", "/org/crear", json{{"nombre", std::string("\xff\xfe")}});
  EXPECT_TRUE(reply.error.has_value());
  EXPECT_EQ(reply.status, 0);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AccountsTest, SavingTheDisplayNameTrimsItAndStoresItOnSuccess) {
  app->aplicarSesionUsuario("tok-p", "ana@example.com", "Ana");
  // A blank name is refused before any request is made.
  EXPECT_EQ(app->GuardarConfiguracion("  \t "), json({{"ok", false}, {"error", "El nombre no puede estar vacío"}}));
  EXPECT_TRUE(server.requests().empty());

  // Any 200 counts as success, whatever its body. The name is sent and stored trimmed.
  answer(200, "cualquier cosa");
  EXPECT_EQ(app->GuardarConfiguracion("  Ana María "), json({{"ok", true}}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/auth/me/perfil");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-p");
  EXPECT_EQ(json::parse(requests[0].body), json({{"nombre", "Ana María"}}));
  EXPECT_EQ(session().nombre, "Ana María");
}

TEST_F(AccountsTest, RefusedDisplayNameKeepsTheOldOne) {
  app->aplicarSesionUsuario("tok-p", "ana@example.com", "Ana");
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // A 400 with a non-empty text detail shows that detail. An empty detail, a detail that is a list
  // (the 422 case) and a non-200 status with a success body (201) all give the default message.
  const Case cases[] = {
      {400, R"({"detail": "Nombre demasiado largo"})", "Nombre demasiado largo"},
      {400, R"({"detail": ""})", "No se pudo guardar la configuración."},
      {422, R"({"detail": [{"msg": "field required"}]})", "No se pudo guardar la configuración."},
      {201, R"({"ok": true})", "No se pudo guardar la configuración."},
  };
  for (const auto& c : cases) {
    answer(c.status, c.body);
    EXPECT_EQ(app->GuardarConfiguracion("Otro"), json({{"ok", false}, {"error", c.error}})) << c.body;
  }
  EXPECT_EQ(session().nombre, "Ana");

  {
    std::lock_guard lock(app->mu);
    app->apiBase = "http://127.0.0.1:" + std::to_string(unusedPort());
  }
  // An unreachable server reports the connection prefix instead of the default message.
  std::string error = app->GuardarConfiguracion("Otro")["error"];
  EXPECT_EQ(error.rfind("No se pudo contactar con el servidor: ", 0), 0u) << error;
}

}  // namespace
}  // namespace velmoriad::app
