#pragma once
// Choosing the coordination server: validating what the user typed, turning it
// into a base address, and finding the relay's UDP endpoint for it.
#include <string>

#include "common/error.h"

namespace velmoriad::app {

struct ServerAddress {
  std::string host;  // without scheme or port
  std::string base;  // scheme, host and optional port; no trailing slash
};

// Validates a typed server ("midominio.com", "10.0.0.5:9000",
// "http://midominio.com") and gives its host and base. The error's text is a
// message for the user.
Result<ServerAddress> normalizarServidor(const std::string& text);

// The default server from the settings: a host name gives "https://" + host; a
// base address with scheme is validated like a typed server.
Result<ServerAddress> defaultServerAddress(const std::string& setting);

// The relay's endpoint for a base address: its IPv4 address (looked up when the
// host is a name) followed by ":51820", or the name itself when the lookup finds
// nothing. Never fails.
std::string obtenerRelayIP(const std::string& base);

// The host of a base address, without port and without IPv6 brackets.
std::string hostOfBase(const std::string& base);

}  // namespace velmoriad::app
