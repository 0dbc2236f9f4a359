#pragma once
// This run's WireGuard key pair: made anew at every start, never stored.
#include <array>
#include <cstdint>
#include <string>

#include "common/error.h"

namespace velmoriad::app {

using PrivateKey = std::array<std::uint8_t, 32>;

struct KeyPair {
  PrivateKey privateKey{};
  // X25519 public key in standard base64 with padding (44 characters).
  std::string publicKey;
};

// A clamped random private key and its public key; an error when the random
// source fails.
Result<KeyPair> generateKeyPair();

// The private key as the daemon takes it: 64 lower-case hexadecimal characters.
std::string privateKeyHex(const PrivateKey& key);

}  // namespace velmoriad::app
