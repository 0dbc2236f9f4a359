/*
 * Builds file locations from the running executable's directory, read from the /proc/self/exe
 * link. When that link cannot be read, it falls back to the system temporary directory, and to
 * "/tmp" if even that fails.
 */
#include "common/paths.h"

#include <cstdlib>
#include <system_error>

namespace velmoriad {

std::optional<std::filesystem::path> executableDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

std::filesystem::path tempDir() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return "/tmp";
  return dir;
}

std::filesystem::path fileBesideExecutable(std::string_view name) {
  auto dir = executableDir();
  // Nothing is cached, so each call reads the link again. For example, name "x.token" gives "<exe
  // dir>/x.token" or "<temp dir>/x.token".
  return (dir ? *dir : tempDir()) / std::filesystem::path(name);
}

}  // namespace velmoriad
