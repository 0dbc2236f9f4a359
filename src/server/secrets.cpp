/*
 * Produces room codes and tokens from secure random bytes, and compares secrets in constant time
 * for equal lengths.
 */
#include "server/secrets.h"

#include <sodium.h>

#include "common/encoding.h"
#include "common/random.h"

namespace velmoriad::server {

Result<std::string> randomRoomCode(std::size_t length) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string code;
  while (code.size() < length) {
    // Each round draws twice as many bytes as needed, and further rounds run only while rejected
    // bytes leave the code short.
    auto bytes = secureRandomBytes(length * 2);
    if (!bytes.ok()) return Result<std::string>::failure(*bytes.error);
    for (auto b : bytes.value) {
      // 252 = 7 * 36: rejecting the rest keeps every character equally likely.
      if (b < 252 && code.size() < length) code.push_back(kAlphabet[b % kAlphabet.size()]);
    }
  }
  return Result<std::string>::success(std::move(code));
}

Result<std::string> randomToken() {
  // 32 bytes give 43 URL-safe base64 characters without padding.
  auto bytes = secureRandomBytes(32);
  if (!bytes.ok()) return Result<std::string>::failure(*bytes.error);
  return Result<std::string>::success(base64UrlEncode(bytes.value.data(), bytes.value.size()));
}

bool secretsEqual(std::string_view a, std::string_view b) {
  // Only a length mismatch returns early, so timing reveals the length but not where equal-length
  // texts first differ.
  if (a.size() != b.size()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace velmoriad::server
