// Password accounts: registering, signing in, restoring the saved sign-in,
// signing out and saving the display name at the coordination server.

#include "app/app.h"
#include "app/text.h"
#include "common/log.h"

namespace velmoriad::app {
namespace {

constexpr const char* kMissingCredentials = "Introduce email y contraseña.";
constexpr const char* kUnreachable = "No se pudo contactar con el servidor: ";

}  // namespace

void App::aplicarSesionUsuario(const std::string& token, const std::string& email,
                               const std::string& nombre) {
  {
    std::lock_guard lock(authMu);
    sesionToken = token;
    usuarioEmail = email;
    usuarioNombre = nombre;
  }
  // Outside the lock: a file that cannot be written only costs the sign-in's
  // survival across a restart.
  if (auto error = guardarSesionToken(token)) {
    log::line("[WARN] No se pudo guardar la sesión de usuario: " + *error);
  }
}

namespace {

// The shared steps of registering and signing in with a password.
ResultadoLogin passwordSignIn(App& app, const std::string& path, nlohmann::json body,
                              const char* refusedText) {
  auto sent = app.postAuth(path, body);
  if (sent.error) return ResultadoLogin::failure(kUnreachable + *sent.error);
  if (sent.status == 200 && sent.reply.OK) {
    app.aplicarSesionUsuario(sent.reply.Token, sent.reply.Usuario.email, sent.reply.Usuario.nombre);
    return ResultadoLogin::signedIn(sent.reply);
  }
  return ResultadoLogin::failure(sent.reply.Detail.empty() ? refusedText : sent.reply.Detail);
}

}  // namespace

ResultadoLogin App::Registrarse(const std::string& email, const std::string& password,
                                const std::string& nombre) {
  std::string trimmedEmail = trimSpace(email);
  if (trimmedEmail.empty() || password.empty()) return ResultadoLogin::failure(kMissingCredentials);
  nlohmann::json body = {{"email", trimmedEmail}, {"password", password}, {"nombre", nombre}};
  return passwordSignIn(*this, "/auth/registro", std::move(body), "No se pudo crear la cuenta.");
}

ResultadoLogin App::IniciarSesion(const std::string& email, const std::string& password) {
  std::string trimmedEmail = trimSpace(email);
  if (trimmedEmail.empty() || password.empty()) return ResultadoLogin::failure(kMissingCredentials);
  nlohmann::json body = {{"email", trimmedEmail}, {"password", password}};
  return passwordSignIn(*this, "/auth/login", std::move(body), "Email o contraseña incorrectos.");
}

ResultadoLogin App::ObtenerSesionGuardada() {
  std::string saved = leerSesionTokenGuardado();
  if (saved.empty()) return {};

  HttpRequest request;
  request.method = "GET";
  request.url = authBase() + "/auth/me";
  request.toCoordinationServer = true;
  request.setHeader("Authorization", "Bearer " + saved);
  auto reply = httpClient->roundTrip(request);
  // Offline: the saved sign-in stays for the next try.
  if (!reply.ok()) return ResultadoLogin::failure("Sin conexión con el servidor.");

  authAPIResponse account = decodeAuthAPIResponse(reply.value.body);
  if (reply.value.status == 200 && account.OK) {
    // The saved token stays the session's; a "token" in this reply is not used.
    aplicarSesionUsuario(saved, account.Usuario.email, account.Usuario.nombre);
    return ResultadoLogin::signedIn(account);
  }
  // The server no longer accepts it: forget it, so the sign-in view shows.
  borrarSesionTokenGuardado();
  return {};
}

void App::CerrarSesionUsuario() {
  {
    std::lock_guard lock(authMu);
    sesionToken.clear();
    usuarioEmail.clear();
    usuarioNombre.clear();
  }
  // A file that is already gone is what was wanted.
  borrarSesionTokenGuardado();
}

nlohmann::json App::GuardarConfiguracion(const std::string& nombre) {
  std::string trimmed = trimSpace(nombre);
  if (trimmed.empty()) return {{"ok", false}, {"error", "El nombre no puede estar vacío"}};

  auto reply = peticionAutenticada("POST", "/auth/me/perfil", nlohmann::json{{"nombre", trimmed}});
  if (reply.error) return {{"ok", false}, {"error", kUnreachable + *reply.error}};
  if (reply.status == 200) {
    std::lock_guard lock(authMu);
    usuarioNombre = trimmed;
    return {{"ok", true}};
  }
  std::string message = "No se pudo guardar la configuración.";
  if (reply.object) {
    auto detail = reply.object->find("detail");
    if (detail != reply.object->end() && detail->is_string() && !detail->get<std::string>().empty()) {
      message = detail->get<std::string>();
    }
  }
  return {{"ok", false}, {"error", message}};
}

}  // namespace velmoriad::app
