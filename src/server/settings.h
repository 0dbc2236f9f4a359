#pragma once
// The server's settings: command-line flags, with the secrets taken from the
// environment or a file so that they never show up in the process list.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "server/account_settings.h"

namespace velmoriad::server {

struct Settings {
  std::string httpHost = "0.0.0.0";
  std::uint16_t httpPort = 8000;
  std::string relayHost = "0.0.0.0";
  std::uint16_t relayPort = 51820;
  std::string dbPath = "velmoriad.db";
  // Every request must carry it in "X-API-Key". There is no built-in value.
  std::string apiKey;
  // A member that shows no sign of life for this long leaves its room.
  std::chrono::milliseconds memberTimeout{30000};
  // When the server stands behind a reverse proxy, the header in which the
  // proxy puts the client's address ("X-Real-IP", "X-Forwarded-For"). Empty:
  // the address of the connection's peer is the client's address.
  std::string clientAddressHeader;
  // Worker threads of the HTTP server; each keep-alive connection holds one.
  int httpThreads = 256;
  AccountSettings accounts;
};

// Usage text for --help and for errors.
std::string usage();

// Reads the flags (argv without the program name). The API key comes from
// --api-key-file, else from the environment variable VELMORIAD_API_KEY.
Result<Settings> parseSettings(const std::vector<std::string>& args);

}  // namespace velmoriad::server
