/*
 * Generates record identifiers from 16 secure random bytes, with the version and variant bits of a
 * version-4 UUID set, printed as 36 hex-and-dash characters in 8-4-4-4-12 groups; invite codes
 * come from randomRoomCode.
 */
#include "server/record_ids.h"

#include "common/encoding.h"
#include "common/random.h"
#include "server/secrets.h"

namespace velmoriad::server {

Result<std::string> newRecordId() {
  auto bytes = secureRandomBytes(16);
  if (!bytes.ok()) return Result<std::string>::failure(*bytes.error);
  auto& b = bytes.value;
  // Sets the high nibble of byte 6 to 4 (version) and the top two bits of byte 8 to 10 (variant).
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  std::string hex = hexEncode(b);
  return Result<std::string>::success(hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                                      hex.substr(16, 4) + "-" + hex.substr(20));
}

Result<std::string> newInviteCode() { return randomRoomCode(8); }

}  // namespace velmoriad::server
