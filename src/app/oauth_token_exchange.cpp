/*
 * Turns an OAuthProvider into the two requests of a code-with-PKCE sign-in and reads the reply.
 * authorizationUrl takes only the first "scope" value. buildTokenRequest checks the token endpoint
 * first, then merges the provider's plain options into the fixed form. decodeTokenReply accepts a
 * JSON object or form-encoded text.
 */
#include "app/oauth_token_exchange.h"

#include <algorithm>
#include <cctype>

#include "app/form_encoding.h"

namespace velmoriad::app {
namespace {

bool startsWithNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// An absolute http(s) address with a host and nothing that would have to be
// escaped first.
Error checkEndpoint(const std::string& endpoint) {
  std::string rest;
  if (startsWithNoCase(endpoint, "https://")) {
    rest = endpoint.substr(8);
  } else if (startsWithNoCase(endpoint, "http://")) {
    rest = endpoint.substr(7);
  } else {
    return "dirección sin esquema http(s): \"" + endpoint + "\"";
  }
  std::string host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty()) return "dirección sin host: \"" + endpoint + "\"";
  // Checked over the whole address after scheme and host, so a blank, control byte or non-ASCII
  // byte anywhere fails.
  bool printable = std::all_of(endpoint.begin(), endpoint.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
  if (!printable) return "dirección con caracteres no válidos: \"" + endpoint + "\"";
  return std::nullopt;
}

}  // namespace

std::string authorizationUrl(const OAuthProvider& provider, const std::string& codeChallenge,
                             const std::string& state, const std::string& redirectUri) {
  std::string scope;
  // A missing or empty "scope" list leaves scope empty; the key is still placed in params.
  if (auto it = provider.options.find("scope"); it != provider.options.end() && !it->second.empty()) {
    scope = it->second.front();
  }
  FormValues params = {
      {"client_id", {provider.clientId}},
      {"code_challenge", {codeChallenge}},
      {"code_challenge_method", {"S256"}},
      // Both providers: the user picks the account instead of a silent reuse.
      {"prompt", {"select_account"}},
      {"redirect_uri", {redirectUri}},
      {"response_type", {"code"}},
      {"scope", {scope}},
      {"state", {state}},
  };
  return provider.authorizationEndpoint + "?" + formEncode(params);
}

Result<HttpRequest> buildTokenRequest(const OAuthProvider& provider, const std::string& code,
                                      const std::string& codeVerifier, const std::string& redirectUri) {
  if (auto error = checkEndpoint(provider.tokenEndpoint)) return Result<HttpRequest>::failure(*error);

  FormValues form = {
      {"client_id", {provider.clientId}},
      {"client_secret", {provider.clientSecret}},
      {"code", {code}},
      {"code_verifier", {codeVerifier}},
      {"grant_type", {"authorization_code"}},
      {"redirect_uri", {redirectUri}},
  };
  std::string accept;
  for (const auto& [key, values] : provider.options) {
    if (key == "_token_accept_header") {
      if (!values.empty()) accept = values.front();
      continue;
    }
    // Any other key starting with "_" is dropped without notice.
    if (key == "scope" || key.rfind('_', 0) == 0) continue;  // instructions to the client
    // Values are appended, so an option named like a fixed field, say "code", adds a second value
    // after the fixed one instead of replacing it.
    auto& list = form[key];
    list.insert(list.end(), values.begin(), values.end());
  }

  HttpRequest request;
  request.method = "POST";
  request.url = provider.tokenEndpoint;
  request.body = formEncode(form);
  request.toCoordinationServer = false;
  request.setHeader("Content-Type", "application/x-www-form-urlencoded");
  if (!accept.empty()) request.setHeader("Accept", accept);
  return Result<HttpRequest>::success(std::move(request));
}

nlohmann::json decodeTokenReply(const std::string& body) {
  // Without exceptions, broken JSON yields a discarded value; valid JSON that is not an object,
  // such as an array, also falls through to form decoding.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_discarded() && doc.is_object()) return doc;
  nlohmann::json fields = nlohmann::json::object();
  auto form = formDecode(body);
  if (!form) return fields;
  // Only the first value is kept: "access_token=a&scope=x&scope=y" gives
  // {"access_token":"a","scope":"x"}; a key whose list is empty is left out.
  for (const auto& [key, values] : *form) {
    if (!values.empty()) fields[key] = values.front();
  }
  return fields;
}

}  // namespace velmoriad::app
