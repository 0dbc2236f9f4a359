/*
 * Creates the control interface's session token from 32 secure random bytes and writes it beside
 * the executable. It also compares a presented token against the expected one.
 */
#include "daemon/session_token.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/encoding.h"
#include "common/paths.h"
#include "common/random.h"

namespace velmoriad::daemon {

Result<std::string> newSessionToken() {
  auto bytes = secureRandomBytes(32);
  if (!bytes.ok()) return Result<std::string>::failure(*bytes.error);
  return Result<std::string>::success(hexEncode(bytes.value));
}

std::filesystem::path getTokenPath() { return fileBesideExecutable(kTokenFileName); }

Error writeTokenFile(const std::filesystem::path& path, std::string_view token) {
  auto fail = [&](const char* op) {
    return Error(std::string(op) + " " + path.string() + ": " + std::strerror(errno));
  };
  // Creates the file or empties an existing one, with mode 0644 for new files. The token is
  // written with no trailing newline.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail("open");
  std::size_t done = 0;
  // Short writes are resumed from where they stopped, and EINTR is retried. Any other failure
  // closes the file and reports errno with the path.
  while (done < token.size()) {
    ssize_t n = ::write(fd, token.data() + done, token.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = fail("write");
      ::close(fd);
      return e;
    }
    done += static_cast<std::size_t>(n);
  }
  // An error reported only at close still counts as a failed write.
  if (::close(fd) != 0) return fail("close");
  return std::nullopt;
}

// Unequal lengths return false at once. Equal lengths are compared with sodium_memcmp, whose time
// does not depend on where the bytes differ.
bool tokensEqual(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  return sodium_memcmp(given.data(), expected.data(), given.size()) == 0;
}

}  // namespace velmoriad::daemon
