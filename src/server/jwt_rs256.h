#pragma once
// Checks the signature of a JSON Web Token signed with RS256 against a JSON
// Web Key Set. Only the signature and the form are checked here; the claims
// (issuer, audience, expiry) are the caller's to judge.
#include <nlohmann/json.hpp>
#include <string>

#include "common/error.h"

namespace velmoriad::server {

struct SignedToken {
  std::string keyId;        // "kid" of the header
  nlohmann::json claims;    // the payload, a JSON object
};

// Splits and decodes the token; refuses any algorithm but RS256.
Result<SignedToken> decodeRs256Token(const std::string& token);

// The RSA key of the set ({"keys": [...]}) with that "kid", if any.
const nlohmann::json* findRsaKey(const nlohmann::json& jwks, const std::string& keyId);

// Empty when the token's signature was made with `jwk` (an RSA JSON Web Key
// with "n" and "e"); otherwise the reason it was not.
Error verifyRs256Signature(const std::string& token, const nlohmann::json& jwk);

}  // namespace velmoriad::server
