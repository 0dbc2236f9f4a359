#pragma once
// The provider's side of a browser sign-in: the authorisation address the
// browser is sent to, the token request that trades the code for the
// provider's token, and the reading of the token reply.
#include <string>

#include <nlohmann/json.hpp>

#include "app/http_client.h"
#include "app/oauth_provider.h"
#include "common/error.h"

namespace velmoriad::app {

// The authorisation endpoint, "?", and the form-encoded parameters (client_id,
// code_challenge, code_challenge_method S256, prompt select_account,
// redirect_uri, response_type code, scope, state).
std::string authorizationUrl(const OAuthProvider& provider, const std::string& codeChallenge,
                             const std::string& state, const std::string& redirectUri);

// The form-encoded POST to the token endpoint. It is not addressed to the
// coordination server, so it leaves without the client's version and API key.
// Fails when the endpoint is no http(s) address with a host.
Result<HttpRequest> buildTokenRequest(const OAuthProvider& provider, const std::string& code,
                                      const std::string& codeVerifier, const std::string& redirectUri);

// The token reply's fields: the JSON object, or else the form-encoded text's
// keys with their first value. Anything else gives an empty object.
nlohmann::json decodeTokenReply(const std::string& body);

}  // namespace velmoriad::app
