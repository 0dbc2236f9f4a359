/*
 * Turns a Google ID token or a GitHub access token into a verified email and display name, or a
 * Refusal. Google tokens are checked locally: the RS256 signature against a key set that keysFor
 * caches under mu_, then issuer, audience, expiry and email_verified. GitHub tokens are checked
 * remotely, optionally against this server's OAuth application, then by reading the account's
 * email list and profile. Unreachable providers give 502, rejected tokens 401, and an unconfigured
 * provider 501.
 */
#include "server/provider_verification.h"

#include "common/encoding.h"
#include "common/log.h"
#include "server/jwt_rs256.h"
#include "server/provider_http.h"

namespace velmoriad::server {
namespace {

using json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kKeysLifetime = std::chrono::hours(1);
// An unknown key id triggers at most one refetch per five seconds, so many tokens with unknown key
// ids cannot make every request fetch.
constexpr auto kRefetchSpacing = std::chrono::seconds(5);
// Allowance for clocks that disagree a little.
constexpr std::int64_t kClockSkewSeconds = 30;

const Refusal kBadGoogleToken{401, "El token de Google no es válido."};
const Refusal kBadGithubToken{401, "El token de GitHub no es válido."};

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The aud claim may be one string or an array; it matches when it is, or contains, clientId.
bool audienceMatches(const json& aud, const std::string& clientId) {
  if (aud.is_string()) return aud == clientId;
  if (aud.is_array()) {
    for (const auto& a : aud) {
      if (a.is_string() && a == clientId) return true;
    }
  }
  return false;
}

// Accepts a JSON true or the string "true"; anything else, including a missing key, is false.
bool isTrue(const json& claims, const char* key) {
  auto it = claims.find(key);
  if (it == claims.end()) return false;
  return (it->is_boolean() && it->get<bool>()) || (it->is_string() && *it == "true");
}

std::string textOf(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// A failed or unreadable fetch keeps serving the previous set and refuses with 502 only when
// nothing was ever fetched. fetchedAt_ moves only after a successful parse, so a stale set is
// retried on the next call.
Outcome<json> GoogleVerifier::keysFor(const std::string& keyId) {
  std::lock_guard lock(mu_);
  auto now = SteadyClock::now();
  bool stale = jwks_.is_null() || now - fetchedAt_ > kKeysLifetime;
  // Example: a key id missing from a set fetched 3 seconds ago uses the old set and then fails
  // verification. Six seconds after the fetch, the same key id triggers a refetch.
  bool unknownKey = !jwks_.is_null() && !findRsaKey(jwks_, keyId) && now - fetchedAt_ > kRefetchSpacing;
  if (stale || unknownKey) {
    auto reply = providerGet(settings_.googleJwksUrl, {"Accept: application/json"}, settings_.providerTimeout);
    if (!reply.ok() || reply.value.status != 200) {
      log::line("[Servidor] No se pudieron obtener las claves de Google: " +
                (reply.ok() ? "estado " + std::to_string(reply.value.status) : *reply.error));
      if (jwks_.is_null()) return Refusal{502, "No se pudo contactar con Google para validar el inicio de sesión."};
    } else {
      // With exceptions off, a malformed body parses to a discarded value. That is not an object,
      // so it is ignored.
      auto keys = json::parse(reply.value.body, nullptr, /*allow_exceptions=*/false);
      if (keys.is_object()) {
        jwks_ = std::move(keys);
        fetchedAt_ = now;
      } else if (jwks_.is_null()) {
        return Refusal{502, "Google devolvió unas claves ilegibles."};
      }
    }
  }
  return jwks_;
}

// The signature is verified before any claim is used; decoding alone only supplies the key id and
// the claims.
Outcome<VerifiedIdentity> GoogleVerifier::verify(const std::string& idToken) {
  if (!configured()) return Refusal{501, "El inicio de sesión con Google no está configurado en este servidor."};
  auto decoded = decodeRs256Token(idToken);
  if (!decoded.ok()) return kBadGoogleToken;
  auto keys = keysFor(decoded.value.keyId);
  if (auto* r = std::get_if<Refusal>(&keys)) return *r;
  const json* key = findRsaKey(std::get<json>(keys), decoded.value.keyId);
  if (!key) return kBadGoogleToken;
  if (auto err = verifyRs256Signature(idToken, *key)) return kBadGoogleToken;

  const json& claims = decoded.value.claims;
  std::string issuer = textOf(claims, "iss");
  if (issuer != "accounts.google.com" && issuer != "https://accounts.google.com") return kBadGoogleToken;
  if (!audienceMatches(claims.value("aud", json()), settings_.googleClientId)) return kBadGoogleToken;
  auto exp = claims.find("exp");
  // Tokens are accepted up to 30 seconds past exp. Example: exp 1000 still passes at unixNow()
  // 1030 and is refused at 1031.
  if (exp == claims.end() || !exp->is_number() || exp->get<double>() + kClockSkewSeconds < unixNow()) {
    return Refusal{401, "El token de Google ha caducado."};
  }
  std::string email = textOf(claims, "email");
  if (email.empty() || !isTrue(claims, "email_verified")) {
    return Refusal{401, "La cuenta de Google no tiene un email verificado."};
  }
  return VerifiedIdentity{email, textOf(claims, "name")};
}

// Empty tokens, tokens over 512 bytes and tokens containing whitespace are refused before any
// network call, since the token is placed in a header line.
Outcome<VerifiedIdentity> GithubVerifier::verify(const std::string& accessToken) {
  if (!configured()) return Refusal{501, "El inicio de sesión con GitHub no está configurado en este servidor."};
  if (accessToken.empty() || accessToken.size() > 512 ||
      accessToken.find_first_of(" \t\r\n") != std::string::npos) {
    return kBadGithubToken;
  }
  // The application check runs only when both the client id and the secret are set. Otherwise any
  // token that can read the email list is accepted.
  if (!settings_.githubClientId.empty() && !settings_.githubClientSecret.empty()) {
    // Only tokens issued to this server's OAuth application are accepted.
    auto check = providerPost(settings_.githubApiUrl + "/applications/" + escapePathSegment(settings_.githubClientId) + "/token",
                              {"Accept: application/vnd.github+json", "Content-Type: application/json",
                               "User-Agent: velmoriad-server"},
                              json{{"access_token", accessToken}}.dump(),
                              settings_.githubClientId + ":" + settings_.githubClientSecret,
                              settings_.providerTimeout);
    if (!check.ok()) {
      log::line("[Servidor] No se pudo contactar con GitHub: " + *check.error);
      return Refusal{502, "No se pudo contactar con GitHub para validar el inicio de sesión."};
    }
    // 404 and 422 are treated as an invalid token. Other non-200 statuses are treated as GitHub
    // failing.
    if (check.value.status == 404 || check.value.status == 422) return kBadGithubToken;
    if (check.value.status != 200) {
      log::line("[Servidor] GitHub respondió " + std::to_string(check.value.status) +
                " al comprobar el token de la aplicación");
      return Refusal{502, "GitHub no pudo validar el inicio de sesión."};
    }
  }
  const std::vector<std::string> headers = {"Authorization: Bearer " + accessToken,
                                            "Accept: application/vnd.github+json", "User-Agent: velmoriad-server"};
  auto emails = providerGet(settings_.githubApiUrl + "/user/emails", headers, settings_.providerTimeout);
  if (!emails.ok()) {
    log::line("[Servidor] No se pudo contactar con GitHub: " + *emails.error);
    return Refusal{502, "No se pudo contactar con GitHub para validar el inicio de sesión."};
  }
  // Only 401 counts as an invalid token here; other non-200 statuses are still refused with 401,
  // with the status in the message.
  if (emails.value.status == 401) return kBadGithubToken;
  if (emails.value.status != 200) {
    return Refusal{401, "GitHub no permitió leer el email de la cuenta (estado " +
                            std::to_string(emails.value.status) + ")."};
  }
  auto list = json::parse(emails.value.body, nullptr, /*allow_exceptions=*/false);
  std::string email;
  if (list.is_array()) {
    // The primary address when it is verified, else the first verified one.
    for (const auto& entry : list) {
      if (!entry.is_object() || !isTrue(entry, "verified")) continue;
      if (isTrue(entry, "primary") || email.empty()) email = textOf(entry, "email");
      if (isTrue(entry, "primary")) break;
    }
  }
  if (email.empty()) return Refusal{401, "La cuenta de GitHub no tiene un email verificado."};

  std::string nombre;
  // The profile is optional: any failure leaves the name empty rather than refusing, and login
  // stands in for a missing name.
  auto user = providerGet(settings_.githubApiUrl + "/user", headers, settings_.providerTimeout);
  if (user.ok() && user.value.status == 200) {
    auto profile = json::parse(user.value.body, nullptr, /*allow_exceptions=*/false);
    if (profile.is_object()) {
      nombre = textOf(profile, "name");
      if (nombre.empty()) nombre = textOf(profile, "login");
    }
  }
  return VerifiedIdentity{email, nombre};
}

}  // namespace velmoriad::server
