// CambiarServidor against the name service of a network namespace with only a
// loopback interface: every lookup of a name fails, so nothing leaves the host.
#include <gtest/gtest.h>

#include "app/app.h"
#include "app_fixture.h"

namespace velmoriad::app {
namespace {

using namespace velmoriad::app::testing;

// One row of the table: the raw text handed to CambiarServidor and the exact JSON reply expected
// for it.
struct SwitchCase {
  const char* input;
  nlohmann::json expected;
};

TEST(CambiarServidor, AnswersEveryKindOfInput) {
  TempDir dir;
  App app(testSettings("http://127.0.0.1:9", "http://127.0.0.1:9/"), testSeams(dir));
  const char* nameError = "host no válido: usa un dominio (ej. midominio.com) o una IP";
  // A refusal has only "ok" set to false and "error"; it carries none of the address fields.
  auto fail = [](const char* message) { return nlohmann::json({{"ok", false}, {"error", message}}); };
  // A success reports the API base, the relay address and the bare host, which the loop also
  // checks against the App's fields.
  auto ok = [](const char* base, const char* relay, const char* host) {
    return nlohmann::json({{"ok", true}, {"api_base", base}, {"relay_ip", relay}, {"server", host}});
  };
  const SwitchCase cases[] = {
      {"", fail("el servidor no puede estar vacío")},
      {"   ", fail("el servidor no puede estar vacío")},
      {"mi dominio.com", fail("el servidor contiene caracteres no válidos")},
      // Names that do not resolve keep the name as the relay's host.
      {"midominio.com", ok("https://midominio.com", "midominio.com:51820", "midominio.com")},
      {"midominio.com:9000", ok("https://midominio.com:9000", "midominio.com:51820", "midominio.com")},
      {"http://midominio.com", ok("http://midominio.com:8000", "midominio.com:51820", "midominio.com")},
      {"https://10.0.0.5", ok("https://10.0.0.5", "10.0.0.5:51820", "10.0.0.5")},
      {"10.0.0.5", ok("http://10.0.0.5:8000", "10.0.0.5:51820", "10.0.0.5")},
      {"10.0.0.5:0080", ok("http://10.0.0.5:0080", "10.0.0.5:51820", "10.0.0.5")},
      {"midominio.com/api", fail("no se permiten rutas ni parámetros, solo host[:puerto]")},
      {"midominio.com:70000", fail("puerto no válido")},
      {"midominio.com:", fail("puerto no válido")},
      {":8000", fail("host no válido")},
      {"localhost", fail(nameError)},
      {"-midominio.com", fail(nameError)},
      {"HTTPS://midominio.com", fail("no se permiten rutas ni parámetros, solo host[:puerto]")},
      {"::1", fail("puerto no válido")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("input: \"") + c.input + "\"");
    // The API base is copied before the call so that a refusal can be shown to leave it untouched.
    std::string before;
    {
      // apiBase is read under app.mu, the same mutex the App's fields are checked under after the
      // call.
      std::lock_guard lock(app.mu);
      before = app.apiBase;
    }
    auto result = app.CambiarServidor(c.input);
    EXPECT_EQ(result, c.expected);
    std::lock_guard lock(app.mu);
    if (c.expected["ok"] == true) {
      EXPECT_EQ(app.apiBase, c.expected["api_base"]);
      EXPECT_EQ(app.relayIP, c.expected["relay_ip"]);
      EXPECT_EQ(app.servidorActual, c.expected["server"]);
    } else {
      // Only apiBase is compared on refusal; the relay and server fields are covered by the
      // success rows.
      EXPECT_EQ(app.apiBase, before) << "a refused change must change nothing";
    }
  }
}

TEST(CambiarServidor, LogsTheChangeAndTheFailedLookup) {
  TempDir dir;
  App app(testSettings("http://127.0.0.1:9", "http://127.0.0.1:9/"), testSeams(dir));
  ::testing::internal::CaptureStderr();
  // A name under the .invalid domain never resolves, so both the warning and the change line are
  // written.
  app.CambiarServidor("nadie.invalid");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[WARN] No se pudo resolver nadie.invalid, usando como fallback"), std::string::npos) << log;
  EXPECT_NE(log.find("[Servidor] Cambiado a nadie.invalid (API: https://nadie.invalid, Relay: nadie.invalid:51820)"),
            std::string::npos)
      << log;
}

// Once a room session is active, every input is refused before it is even parsed.
TEST(CambiarServidor, IsRefusedDuringARoomSession) {
  TempDir dir;
  App app(testSettings("http://127.0.0.1:9", "http://127.0.0.1:9/"), testSeams(dir));
  // A first change has to succeed so there is a known state to compare against at the end.
  ASSERT_EQ(app.CambiarServidor("10.0.0.5")["ok"], true);
  {
    std::lock_guard lock(app.mu);
    // The session flag is set directly, under the same mutex, instead of joining a real room.
    app.sesionActiva = true;
  }
  // The empty input gets the session message rather than the empty-server message, which shows the
  // session check runs first.
  for (const char* input : {"10.0.0.6", "midominio.com", ""}) {
    SCOPED_TRACE(input);
    EXPECT_EQ(app.CambiarServidor(input),
              nlohmann::json({{"ok", false},
                              {"error",
                               "No se puede cambiar de servidor mientras estás conectado a una sala. "
                               "Desconéctate primero."}}));
  }
  std::lock_guard lock(app.mu);
  EXPECT_EQ(app.apiBase, "http://10.0.0.5:8000");
  EXPECT_EQ(app.relayIP, "10.0.0.5:51820");
}

// The first settings argument becomes the default server at startup; when it does not resolve, the
// name itself is used as the relay host.
TEST(AppStartup, FallsBackToTheNameWhenTheDefaultServerDoesNotResolve) {
  TempDir dir;
  App app(testSettings("velmoriad.invalid", "http://127.0.0.1:9/"), testSeams(dir));
  app.startup(std::make_shared<RecordingContext>());
  auto info = app.ObtenerInfo();
  EXPECT_EQ(info["api_base"], "https://velmoriad.invalid");
  EXPECT_EQ(info["server"], "velmoriad.invalid");
  std::lock_guard lock(app.mu);
  EXPECT_EQ(app.relayIP, "velmoriad.invalid:51820");
}

}  // namespace
}  // namespace velmoriad::app
