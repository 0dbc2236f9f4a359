// The saved sign-in: the session token in "velmoriad_session.token" beside the
// executable (or in the temporary directory when the executable's path is
// unknown), so that a sign-in survives a restart of the program.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "app/app.h"
#include "app/text.h"
#include "common/paths.h"

namespace velmoriad::app {
namespace {

constexpr const char* kSessionFile = "velmoriad_session.token";

std::string systemError(const std::string& what, const std::filesystem::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

}  // namespace

std::filesystem::path App::getSessionPath() const {
  if (!seams_.sessionTokenPath.empty()) return seams_.sessionTokenPath;
  return fileBesideExecutable(kSessionFile);
}

Error App::guardarSesionToken(const std::string& token) {
  auto path = getSessionPath();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return systemError("open", path);
  // The token is a credential: a file left by an older version with wider
  // permissions is narrowed to its owner as well.
  if (::fchmod(fd, 0600) != 0) {
    Error error = systemError("chmod", path);
    ::close(fd);
    return error;
  }
  std::size_t written = 0;
  while (written < token.size()) {
    ssize_t n = ::write(fd, token.data() + written, token.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error error = systemError("write", path);
      ::close(fd);
      return error;
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return systemError("close", path);
  return std::nullopt;
}

std::string App::leerSesionTokenGuardado() {
  std::ifstream in(getSessionPath(), std::ios::binary);
  if (!in) return "";
  std::stringstream content;
  content << in.rdbuf();
  if (in.bad()) return "";
  return trimSpace(content.str());
}

Error App::borrarSesionTokenGuardado() {
  std::error_code ec;
  std::filesystem::remove(getSessionPath(), ec);
  if (ec) return ec.message();
  return std::nullopt;
}

}  // namespace velmoriad::app
