/*
 * Reads only the fixed-layout parts of WireGuard datagrams that a relay can check without session
 * keys. classify accepts a datagram only when its little-endian type field and its length agree.
 * The index readers then read 32-bit fields at fixed offsets and assume that check has passed.
 * mac1KeyFor hashes a responder's public key into a key, and initiationIsFor uses that key through
 * mac to recompute an initiation's mac1. The relay can then tell which responder an initiation is
 * meant for.
 */
#include "server/wireguard_message.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <memory>

namespace velmoriad::server::wireguard {
namespace {

// Byte 0 is the least significant byte, so 01 00 00 00 gives 1.
std::uint32_t readLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The algorithm is looked up once; OpenSSL allows its use from every thread.
EVP_MAC* blake2sMac() {
  // A function-local static is initialised once, even when several threads make the first call at
  // the same time. A failed fetch stays null and makes every mac call fail.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  return mac;
}

}  // namespace

std::optional<MessageType> classify(const std::uint8_t* data, std::size_t size) {
  // A datagram shorter than four bytes has no complete type field.
  if (size < 4) return std::nullopt;
  switch (readLe32(data)) {
    case 1:
      // Handshake kinds must have their exact size, so a 147-byte datagram of type 1 is rejected.
      if (size == kInitiationSize) return MessageType::kInitiation;
      break;
    case 2:
      if (size == kResponseSize) return MessageType::kResponse;
      break;
    case 3:
      if (size == kCookieReplySize) return MessageType::kCookieReply;
      break;
    case 4:
      // Transport data varies in length, so only a minimum size applies.
      if (size >= kTransportMinSize) return MessageType::kTransport;
      break;
  }
  return std::nullopt;
}

std::uint32_t senderIndex(const std::uint8_t* data) { return readLe32(data + 4); }

std::uint32_t receiverIndex(const std::uint8_t* data, MessageType type) {
  // The response carries its own index first; the others start with the receiver's.
  return readLe32(data + (type == MessageType::kResponse ? 8 : 4));
}

std::optional<Mac1Key> mac1KeyFor(const Bytes& publicKey) {
  static constexpr char kLabel[] = "mac1----";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Mac1Key key{};
  unsigned int len = 0;
  // `sizeof kLabel - 1` leaves out the terminating zero, so exactly the eight label bytes are
  // hashed ahead of the key.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2s256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), kLabel, sizeof kLabel - 1) != 1 ||
      EVP_DigestUpdate(ctx.get(), publicKey.data(), publicKey.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), key.data(), &len) != 1 || len != key.size()) {
    return std::nullopt;
  }
  return key;
}

std::optional<std::array<std::uint8_t, kMacSize>> mac(const Mac1Key& key, const std::uint8_t* data,
                                                      std::size_t size) {
  EVP_MAC* algorithm = blake2sMac();
  if (!algorithm) return std::nullopt;
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(algorithm),
                                                                EVP_MAC_CTX_free);
  std::size_t outSize = kMacSize;
  // BLAKE2SMAC produces 32 bytes by default. The size parameter asks for 16, and the later check
  // on written confirms that size.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &outSize),
                         OSSL_PARAM_construct_end()};
  std::array<std::uint8_t, kMacSize> out{};
  std::size_t written = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), data, size) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) != 1 || written != kMacSize) {
    return std::nullopt;
  }
  return out;
}

bool initiationIsFor(const std::uint8_t* initiation, const Mac1Key& key) {
  // mac1 covers bytes 0 to 115, the bytes before the field itself at 116 to 131. CRYPTO_memcmp
  // takes the same time wherever the bytes differ. A failed MAC computation counts as no match.
  auto expected = mac(key, initiation, kInitiationMac1Offset);
  return expected &&
         CRYPTO_memcmp(expected->data(), initiation + kInitiationMac1Offset, kMacSize) == 0;
}

}  // namespace velmoriad::server::wireguard
