#pragma once
// The proof key of an authorisation-code sign-in (PKCE, method S256) and the
// random texts it is made of.
#include <cstddef>
#include <string>

#include "common/error.h"

namespace velmoriad::app {

// `byteCount` bytes of the system's secure random source in base64url without
// padding (32 bytes: 43 characters; 16 bytes: 22 characters).
Result<std::string> generarCadenaAleatoria(std::size_t byteCount);

// SHA-256 of the verifier's text in base64url without padding (43 characters).
std::string codeChallengeS256(const std::string& verifier);

}  // namespace velmoriad::app
