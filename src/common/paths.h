#pragma once
// Where the programs keep their files: beside their own executable, or in the
// system's temporary directory when the executable's path cannot be found.
#include <filesystem>
#include <optional>
#include <string_view>

namespace velmoriad {

// The directory of the running executable, if it can be determined.
std::optional<std::filesystem::path> executableDir();

// The system's temporary directory (TMPDIR, else /tmp).
std::filesystem::path tempDir();

// `name` beside the executable, or in the temporary directory as a fallback.
// Worked out anew at each call.
std::filesystem::path fileBesideExecutable(std::string_view name);

}  // namespace velmoriad
