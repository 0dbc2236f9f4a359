#pragma once
// The greeting with which a member tells the relay which room, role, key and
// UDP token its source address belongs to:
// "Velmoriad_HELLO:<code>:<role>:<pubkey>:<udp_token>".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace velmoriad::server {

struct Greeting {
  std::string code, role, pubkey, token;
};

// True when the datagram starts like a greeting (it is then never a
// WireGuard datagram, whose first byte is 1 to 4).
bool looksLikeGreeting(const std::uint8_t* data, std::size_t size);

// The four fields of a well-formed greeting: none empty, the role "HOST" or
// "CLIENTE", nothing beyond the fourth field.
std::optional<Greeting> parseGreeting(const std::uint8_t* data, std::size_t size);

}  // namespace velmoriad::server
