#include "app/pkce.h"

#include <sodium.h>

#include "common/encoding.h"
#include "common/random.h"

namespace velmoriad::app {

Result<std::string> generarCadenaAleatoria(std::size_t byteCount) {
  auto bytes = secureRandomBytes(byteCount);
  if (!bytes.ok()) return Result<std::string>::failure(*bytes.error);
  return Result<std::string>::success(base64UrlEncode(bytes.value.data(), bytes.value.size()));
}

std::string codeChallengeS256(const std::string& verifier) {
  // Picks the fastest implementations for this processor; the hash itself
  // needs no initialised state, so a failure changes nothing here.
  static const bool sodiumReady = sodium_init() >= 0;
  (void)sodiumReady;
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return base64UrlEncode(digest, sizeof digest);
}

}  // namespace velmoriad::app
