/*
 * Builds a fresh X25519 key pair from 32 secure random bytes: they become the clamped private key,
 * the scratch buffer is wiped, and libsodium derives the public key, returned as base64.
 */
#include "app/wireguard_keys.h"

#include <sodium.h>

#include <algorithm>

#include "common/encoding.h"
#include "common/random.h"

namespace velmoriad::app {

Result<KeyPair> generateKeyPair() {
  auto random = secureRandomBytes(32);
  if (!random.ok()) return Result<KeyPair>::failure(*random.error);
  if (sodium_init() < 0) return Result<KeyPair>::failure("libsodium no se pudo iniciar");

  KeyPair pair;
  std::copy(random.value.begin(), random.value.end(), pair.privateKey.begin());
  sodium_memzero(random.value.data(), random.value.size());
  // Curve25519 clamping, so that the key is the same whichever library reads it.
  pair.privateKey[0] &= 248;
  pair.privateKey[31] &= 127;
  pair.privateKey[31] |= 64;

  std::uint8_t publicKey[crypto_scalarmult_BYTES];
  if (crypto_scalarmult_base(publicKey, pair.privateKey.data()) != 0) {
    return Result<KeyPair>::failure("no se pudo calcular la clave pública");
  }
  pair.publicKey = base64Encode(publicKey, sizeof publicKey);
  return Result<KeyPair>::success(std::move(pair));
}

std::string privateKeyHex(const PrivateKey& key) { return hexEncode(key.data(), key.size()); }

}  // namespace velmoriad::app
