/*
 * Decodes a peer's base64 public key into a fixed 32-byte Key, refusing any other decoded length.
 */
#include <algorithm>

#include "common/encoding.h"
#include "daemon/wireguard/device.h"

namespace velmoriad::wg {

Result<Key> parsePublicKey(std::string_view base64) {
  auto bytes = base64Decode(base64);
  if (!bytes || bytes->size() != Key{}.size()) {
    return Result<Key>::failure("invalid public key: expected the base64 form of 32 bytes");
  }
  Key key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return Result<Key>::success(key);
}

}  // namespace velmoriad::wg
