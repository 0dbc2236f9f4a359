/*
 * Registers the sign-in and profile routes. Each handler reads the JSON body, takes text fields
 * with optionalText, lets the account layer decide, and turns a Refusal into the JSON refusal
 * through acceptedOrRefused. Every successful sign-in, by registration, password or provider, ends
 * in answerSignIn, which starts a session and returns its token together with the user. The
 * profile routes require a bearer token first.
 */
#include "server/auth_routes.h"

#include "common/log.h"
#include "server/text_util.h"

namespace velmoriad::server {
namespace {

using json = nlohmann::json;

const Refusal kBadFields{400, "Datos de la petición inválidos."};

// Makes a session for the account and answers like every sign-in.
void answerSignIn(AccountServices& services, const UserRecord& user, httplib::Response& res) {
  // A new session each time; earlier tokens of the same user stay valid until they expire.
  auto token = services.accounts.startSession(user.id);
  if (!token.ok()) {
    log::line("[Servidor] Error creando la sesión: " + *token.error);
    refuse(res, Refusal{500, "Error interno del servidor."});
    return;
  }
  // The answer is {"ok": true, "token": ..., "usuario": {...}}, with the user's organisations
  // listed.
  succeed(res, json{{"token", token.value}, {"usuario", userJson(user, services.orgs)}});
}

// The browser sign-ins differ only in the provider and the token's key.
template <class Verifier>
void providerSignIn(AccountServices& services, Verifier& verifier, const char* tokenKey, const char* providerName,
                    const httplib::Request& req, httplib::Response& res) {
  auto body = jsonObjectBody(req, res);
  if (!body) return;
  std::optional<std::string> token;
  // The field type is checked before configuration, so a non-string token gets 400 even where the
  // provider is not set up.
  if (!optionalText(*body, tokenKey, token)) return refuse(res, kBadFields);
  if (!verifier.configured()) {
    return refuse(res, Refusal{501, std::string("El inicio de sesión con ") + providerName +
                                        " no está configurado en este servidor."});
  }
  // A token of blanks only counts as missing.
  if (!token || trimBlanks(*token).empty()) {
    return refuse(res, Refusal{400, std::string("Falta el token de ") + providerName + "."});
  }
  auto identity = verifier.verify(*token);
  auto* verified = acceptedOrRefused(identity, res);
  if (!verified) return;
  // The provider's address decides the account: an existing account with that address is signed
  // into, whether or not it has a password.
  auto user = services.accounts.findOrCreate(verified->email, verified->nombre);
  if (!user.ok()) {
    log::line(std::string("[Servidor] Error en el inicio de sesión con ") + providerName + ": " + *user.error);
    return refuse(res, Refusal{500, "Error interno del servidor."});
  }
  log::line(std::string("[Servidor] Inicio de sesión con ") + providerName + " de la cuenta " + user.value.id);
  answerSignIn(services, user.value, res);
}

}  // namespace

void addAuthRoutes(HttpApi& api, AccountServices& services) {
  auto& server = api.server();

  server.Post("/auth/registro", [&services](const httplib::Request& req, httplib::Response& res) {
    auto body = jsonObjectBody(req, res);
    if (!body) return;
    std::optional<std::string> email, password, nombre;
    if (!optionalText(*body, "email", email) || !optionalText(*body, "password", password) ||
        !optionalText(*body, "nombre", nombre)) {
      return refuse(res, kBadFields);
    }
    // Missing fields become empty text, so the account layer gives its own refusal for them.
    auto outcome = services.accounts.registerAccount(email.value_or(""), password.value_or(""), nombre.value_or(""));
    auto* user = acceptedOrRefused(outcome, res);
    if (!user) return;
    log::line("[Servidor] Cuenta " + user->id + " creada");
    answerSignIn(services, *user, res);
  });

  server.Post("/auth/login", [&services](const httplib::Request& req, httplib::Response& res) {
    auto body = jsonObjectBody(req, res);
    if (!body) return;
    std::optional<std::string> email, password;
    if (!optionalText(*body, "email", email) || !optionalText(*body, "password", password)) {
      return refuse(res, kBadFields);
    }
    auto outcome = services.accounts.signIn(email.value_or(""), password.value_or(""));
    auto* user = acceptedOrRefused(outcome, res);
    if (!user) return;
    answerSignIn(services, *user, res);
  });

  server.Get("/auth/me", [&services](const httplib::Request& req, httplib::Response& res) {
    auto user = requireUser(services, req, res);
    if (!user) return;
    succeed(res, json{{"usuario", userJson(*user, services.orgs)}});
  });

  server.Post("/auth/me/perfil", [&services](const httplib::Request& req, httplib::Response& res) {
    auto user = requireUser(services, req, res);
    if (!user) return;
    // The token is checked before the body, so a request without a valid session gets 401 even
    // with a malformed body.
    auto body = jsonObjectBody(req, res);
    if (!body) return;
    std::optional<std::string> nombre;
    if (!optionalText(*body, "nombre", nombre)) return refuse(res, kBadFields);
    std::string name = trimBlanks(nombre.value_or(""));
    if (name.empty()) return refuse(res, Refusal{400, "El nombre no puede estar vacío."});
    // The same 100-byte limit as registration, applied to the trimmed name.
    if (name.size() > 100) return refuse(res, Refusal{400, "El nombre es demasiado largo."});
    if (auto err = services.accounts.setNombre(user->id, name)) {
      log::line("[Servidor] Error guardando el perfil: " + *err);
      return refuse(res, Refusal{500, "Error interno del servidor."});
    }
    // The answer shows the new name without reading the account again.
    user->nombre = name;
    succeed(res, json{{"usuario", userJson(*user, services.orgs)}});
  });

  server.Post("/auth/google", [&services](const httplib::Request& req, httplib::Response& res) {
    // Google sends an ID token and GitHub an access token, each under its own key.
    providerSignIn(services, services.google, "id_token", "Google", req, res);
  });

  server.Post("/auth/github", [&services](const httplib::Request& req, httplib::Response& res) {
    providerSignIn(services, services.github, "access_token", "GitHub", req, res);
  });
}

}  // namespace velmoriad::server
