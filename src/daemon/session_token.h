#pragma once
// The control interface's session token and the file that hands it to the
// desktop program.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velmoriad::daemon {

inline constexpr std::string_view kTokenFileName = "velmoriad_daemon.token";

// 32 random bytes as 64 lower-case hexadecimal characters.
Result<std::string> newSessionToken();

// The token file beside the executable (temporary directory as a fallback).
std::filesystem::path getTokenPath();

// Replaces the file's content with the token; a new file gets mode 0644.
Error writeTokenFile(const std::filesystem::path& path, std::string_view token);

// Byte-for-byte comparison whose time does not depend on where the texts differ.
bool tokensEqual(std::string_view given, std::string_view expected);

}  // namespace velmoriad::daemon
