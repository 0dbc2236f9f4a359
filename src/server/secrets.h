#pragma once
// Random codes and tokens handed out by the server, and their comparison.
#include <string>
#include <string_view>

#include "common/error.h"

namespace velmoriad::server {

// A room code: `length` characters from A-Z and 0-9, evenly drawn.
Result<std::string> randomRoomCode(std::size_t length = 4);

// An unguessable token (32 random bytes, URL-safe base64 without padding).
Result<std::string> randomToken();

// Compares without leaking, through timing, where two texts first differ.
bool secretsEqual(std::string_view a, std::string_view b);

}  // namespace velmoriad::server
