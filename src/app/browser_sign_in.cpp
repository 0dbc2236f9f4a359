// Sign-in with a Google or GitHub account through the system's browser: the
// authorisation-code flow with a proof key (PKCE S256), received on a one-shot
// loopback listener, then the provider's token handed to the coordination
// server, which answers like a password sign-in.
#include <algorithm>
#include <cctype>

#include "app/app.h"
#include "app/oauth_callback.h"
#include "app/oauth_token_exchange.h"
#include "app/pkce.h"
#include "common/log.h"

namespace velmoriad::app {
namespace {

bool blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

}  // namespace

ResultadoLogin App::IniciarSesionGoogle() {
  // The shipped settings hold a placeholder (or nothing) until the deployment
  // has its own Google client: say so instead of sending the user to an error
  // page at Google.
  const std::string& clientId = settings_.googleClientId;
  if (clientId.find("REEMPLAZA") != std::string::npos || blank(clientId)) {
    return ResultadoLogin::failure("El login con Google no está configurado todavía.");
  }
  return iniciarSesionOAuthAuthorizationCode(googleProvider(settings_));
}

ResultadoLogin App::IniciarSesionGithub() {
  return iniciarSesionOAuthAuthorizationCode(githubProvider(settings_));
}

ResultadoLogin App::iniciarSesionOAuthAuthorizationCode(const OAuthProvider& provider) {
  // Fresh for every sign-in and never stored.
  auto verifier = generarCadenaAleatoria(32);
  auto state = generarCadenaAleatoria(16);
  if (!verifier.ok() || !state.ok()) return ResultadoLogin::failure("Error generando parámetros de seguridad.");
  std::string challenge = codeChallengeS256(verifier.value);

  // Shut down (at most 2 seconds) on every way out of this call.
  CallbackListener listener(state.value);
  auto port = listener.start();
  if (!port.ok()) return ResultadoLogin::failure("No se pudo abrir un puerto local: " + *port.error);
  std::string redirectUri = "http://127.0.0.1:" + std::to_string(port.value) + "/callback";

  std::string url = authorizationUrl(provider, challenge, state.value, redirectUri);
  if (auto shell = ctx.get()) {
    shell->openBrowser(url);
  } else {
    log::line("[WARN] No se pudo abrir el navegador: la ventana no está lista");
  }

  CallbackOutcome outcome = listener.wait(seams_.browserSignInWait);
  switch (outcome.kind) {
    case CallbackOutcome::Kind::kTimeout:
      return ResultadoLogin::failure("Tiempo de espera agotado para iniciar sesión.");
    case CallbackOutcome::Kind::kError:
      return ResultadoLogin::failure("Inicio de sesión cancelado (" + outcome.value + ").");
    case CallbackOutcome::Kind::kCode:
      break;
  }

  auto request = buildTokenRequest(provider, outcome.value, verifier.value, redirectUri);
  if (!request.ok()) return ResultadoLogin::failure("No se pudo construir la petición OAuth: " + *request.error);
  // Through the program's client for its 10-second limit; the request is not
  // marked for the coordination server, so the version and API key stay home.
  auto reply = httpClient->roundTrip(request.value);
  if (!reply.ok()) return ResultadoLogin::failure("Error contactando con el proveedor: " + *reply.error);
  nlohmann::json fields = decodeTokenReply(reply.value.body);
  if (reply.value.status != 200) return ResultadoLogin::failure("El proveedor no devolvió un token válido.");

  std::string token;
  if (auto it = fields.find(provider.tokenField); it != fields.end() && it->is_string()) {
    token = it->get<std::string>();
  }
  if (blank(token)) return ResultadoLogin::failure("El proveedor no devolvió credenciales suficientes.");

  // The token goes as received, surrounding blanks included.
  auto signedIn = postAuth("/auth/" + provider.name, nlohmann::json{{provider.tokenField, token}});
  if (signedIn.error) {
    return ResultadoLogin::failure("No se pudo validar la sesión con el servidor: " + *signedIn.error);
  }
  if (signedIn.status == 200 && signedIn.reply.OK) {
    aplicarSesionUsuario(signedIn.reply.Token, signedIn.reply.Usuario.email, signedIn.reply.Usuario.nombre);
    return ResultadoLogin::signedIn(signedIn.reply);
  }
  return ResultadoLogin::failure(signedIn.reply.Detail.empty() ? "No se pudo iniciar sesión." : signedIn.reply.Detail);
}

}  // namespace velmoriad::app
