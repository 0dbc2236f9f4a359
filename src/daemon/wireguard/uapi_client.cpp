/*
 * Speaks WireGuard's configuration protocol over a Unix stream socket, one connection per request,
 * bounded by send and receive timeouts and optionally by a check of the serving process. The reply
 * is read up to its closing blank line, and its final "errno=" line is split off into UapiReply.
 */
#include "daemon/wireguard/uapi_client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace velmoriad::wg {
namespace {

// Closes the descriptor on every return path of uapiRequest.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string uapiErrorText(long errnoValue) {
  // The sign is dropped, so 22 and -22 both give "IPC error -22: ...".
  long code = errnoValue < 0 ? -errnoValue : errnoValue;
  return "IPC error -" + std::to_string(code) + ": " + std::strerror(static_cast<int>(code));
}

Result<UapiReply> uapiRequest(const std::string& socketPath, std::string_view request,
                              std::chrono::milliseconds timeout, pid_t owner) {
  using R = Result<UapiReply>;
  sockaddr_un addr{};
  // The path must leave room for a terminating zero, which the zeroed addr supplies.
  if (socketPath.size() >= sizeof addr.sun_path) return R::failure("UAPI socket path too long");
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());

  Socket sock;
  sock.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock.fd < 0) return R::failure(std::string("UAPI socket: ") + std::strerror(errno));
  timeval tv{};
  // For example 1500 ms becomes 1 s and 500000 µs; with these set, a stalled send or recv fails
  // instead of blocking.
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return R::failure("UAPI connect " + socketPath + ": " + std::strerror(errno));
  }
  if (owner != 0) {
    ucred peer{};
    socklen_t size = sizeof peer;
    // SO_PEERCRED reports the process that serves the other end, which is compared with owner.
    if (::getsockopt(sock.fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid != owner) {
      return R::failure("UAPI socket " + socketPath + " belongs to another process");
    }
  }

  std::size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE.
    ssize_t n = ::send(sock.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return R::failure(std::string("UAPI write: ") + std::strerror(errno));
    sent += static_cast<std::size_t>(n);
  }

  std::string reply;
  char buf[4096];
  // Loops until the collected reply ends in "\n\n"; a closed connection before that is an error.
  while (reply.size() < 2 || reply.compare(reply.size() - 2, 2, "\n\n") != 0) {
    ssize_t n = ::recv(sock.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return R::failure(std::string("UAPI read: ") + std::strerror(errno));
    if (n == 0) return R::failure("UAPI read: connection closed before the end of the reply");
    reply.append(buf, static_cast<std::size_t>(n));
  }
  // Removing one line end leaves the reply ending in "errno=N\n".
  reply.pop_back();  // the closing blank line

  // The last line is "errno=N".
  std::size_t lineStart = reply.rfind('\n', reply.size() - 2);
  // Searching from size()-2 skips the final line end: "a=1\nerrno=0\n" gives lineStart 4 and last
  // "errno=0".
  lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
  std::string last = reply.substr(lineStart, reply.size() - 1 - lineStart);
  const std::string tag = "errno=";
  if (last.compare(0, tag.size(), tag) != 0) return R::failure("UAPI reply without errno line");
  char* end = nullptr;
  long value = std::strtol(last.c_str() + tag.size(), &end, 10);
  // The value must parse as a number with nothing left after it.
  if (end == last.c_str() + tag.size() || *end != '\0') return R::failure("UAPI reply with a malformed errno line");

  UapiReply out;
  // The body keeps every earlier line with its line end, "a=1\n" in the example above.
  out.body = reply.substr(0, lineStart);
  out.errnoValue = value;
  return R::success(std::move(out));
}

}  // namespace velmoriad::wg
