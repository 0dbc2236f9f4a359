#pragma once
// What the relay needs to know about WireGuard's datagrams: their kinds and
// sizes, where the indices sit, and the mac1 field of a handshake initiation,
// which names the responder without decrypting anything.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/encoding.h"

namespace velmoriad::server::wireguard {

enum class MessageType : std::uint32_t {
  kInitiation = 1,
  kResponse = 2,
  kCookieReply = 3,
  kTransport = 4,
};

constexpr std::size_t kInitiationSize = 148;
constexpr std::size_t kResponseSize = 92;
constexpr std::size_t kCookieReplySize = 64;
constexpr std::size_t kTransportMinSize = 32;  // header + authentication tag
constexpr std::size_t kInitiationMac1Offset = 116;
constexpr std::size_t kMacSize = 16;

using Mac1Key = std::array<std::uint8_t, 32>;

// The four-byte little-endian type field, when it names a known kind and the
// size fits it; nothing for any other datagram.
std::optional<MessageType> classify(const std::uint8_t* data, std::size_t size);

// Indices (little-endian on the wire) of a classified datagram.
std::uint32_t senderIndex(const std::uint8_t* data);    // initiation, response
std::uint32_t receiverIndex(const std::uint8_t* data, MessageType type);  // response, cookie, transport

// HASH("mac1----" || public key): the key with which initiators compute mac1
// for a responder with that static public key.
std::optional<Mac1Key> mac1KeyFor(const Bytes& publicKey);

// Keyed BLAKE2s-128 of `size` bytes.
std::optional<std::array<std::uint8_t, kMacSize>> mac(const Mac1Key& key, const std::uint8_t* data,
                                                      std::size_t size);

// True when the initiation's mac1 was computed for the responder whose key
// derived `key`.
bool initiationIsFor(const std::uint8_t* initiation, const Mac1Key& key);

}  // namespace velmoriad::server::wireguard
