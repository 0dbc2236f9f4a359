#pragma once
// Bodies of "/up" and "/add_peer", and the configuration texts made from them.
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "daemon/wireguard/device.h"

namespace velmoriad::daemon {

inline constexpr int kTunnelMtu = 1360;

struct UpReq {
  std::string VirtualIP;   // "virtual_ip"
  std::string PrivateKey;  // "private_key", 64 hexadecimal characters
};

struct PeerReq {
  std::string PublicKey;  // "public_key", standard base64 of 32 bytes
  std::string Endpoint;   // "endpoint", IPv4 address and UDP port
  std::string VirtualIP;  // "virtual_ip"
};

// Decode the first JSON value of a body. Missing keys (and null values) leave
// their field empty; other keys are ignored. Nothing when the body is empty,
// not JSON, not an object, or a known key holds something other than a text.
std::optional<UpReq> decodeUpReq(std::string_view body);
std::optional<PeerReq> decodePeerReq(std::string_view body);

// The device's key and listening port. Only a key of 64 hexadecimal characters
// is accepted, so that no value can add configuration lines of its own.
Result<std::string> upConfig(const std::string& privateKeyHex);

// One peer: key, endpoint, the virtual address as a single-address route and a
// 12-second keepalive. The endpoint must be "IPv4:port" and the address IPv4.
Result<std::string> peerConfig(const wg::Key& publicKey, const std::string& endpoint,
                               const std::string& virtualIP);

// The "get" text without the lines that carry secret keys.
std::string withoutSecrets(const std::string& dump);

bool isIPv4Address(std::string_view text);
bool isIPv4Endpoint(std::string_view text);

}  // namespace velmoriad::daemon
