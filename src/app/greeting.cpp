/*
 * Resolves the relay's "host:port" and picks an IPv4 result when there is one. It binds a UDP
 * socket to kRelayPort, or to a port the system chooses when that port is taken. It then sends the
 * greeting series from that socket and closes it. Every failure is logged and the address is
 * returned unchanged, so callers get the same value on every path.
 */
#include "app/greeting.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "app/app.h"
#include "common/log.h"

namespace velmoriad::app {
namespace {

// Together these make five datagrams, each followed by a 10 ms pause, so the series takes at least
// 50 ms.
constexpr int kGreetingCount = 5;
constexpr std::chrono::milliseconds kPauseAfterSend{10};

// Splits "host:port" at the last colon; "[v6]:port" loses its brackets.
bool splitHostPort(const std::string& address, std::string& host, std::string& port) {
  // The split is at the last colon. For example, "[::1]:7000" gives host "[::1]" and port "7000",
  // and the next step strips the brackets to "::1".
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return true;
}

// A UDP socket bound to `port` on every local address; -1 and errno on failure.
int boundUdpSocket(int family, int port) {
  // SOCK_CLOEXEC keeps the descriptor out of any child process this program starts.
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  if (family == AF_INET6) {
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_port = htons(static_cast<uint16_t>(port));
    local.sin6_addr = in6addr_any;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  } else {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  if (rc != 0) {
    // close may overwrite errno, and the caller logs strerror(errno), so errno is restored before
    // returning.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// Gives 0 when getsockname fails. The value only goes into the log line.
int localPort(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
}

}  // namespace

std::string perforarCGNAT(const std::string& relayAddress, const std::string& roomCode,
                          const std::string& role, const std::string& publicKey,
                          const std::string& udpToken) {
  std::string host;
  std::string port;
  addrinfo* target = nullptr;
  if (!splitHostPort(relayAddress, host, port)) {
    log::line("[CGNAT] Error resolviendo dirección: address " + relayAddress + ": missing port in address");
    return relayAddress;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &target); rc != 0 || !target) {
    log::line("[CGNAT] Error resolviendo dirección: lookup " + host + ": " + ::gai_strerror(rc));
    if (target) ::freeaddrinfo(target);
    return relayAddress;
  }

  // An IPv4 address when the name has one: the relay and the tunnel speak IPv4.
  const addrinfo* chosen = target;
  // When no IPv4 result exists, the first result of the lookup is kept, whatever its family.
  for (const addrinfo* a = target; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      chosen = a;
      break;
    }
  }
  int family = chosen->ai_family;
  // A socket that failed to bind is already closed by boundUdpSocket. Only the retry with port 0,
  // where the system picks the port, needs its own error path.
  int fd = boundUdpSocket(family, kRelayPort);
  if (fd < 0) {
    log::line(std::string("[CGNAT] Puerto 51820 ocupado, usando puerto efímero: ") + std::strerror(errno));
    fd = boundUdpSocket(family, 0);
    if (fd < 0) {
      log::line(std::string("[CGNAT] Error creando socket: ") + std::strerror(errno));
      ::freeaddrinfo(target);
      return relayAddress;
    }
  }

  // The fields are joined with ":" in a fixed order. For example, room "AB12" and role "host" give
  // "Velmoriad_HELLO:AB12:host:" followed by the key and the token.
  const std::string payload = "Velmoriad_HELLO:" + roomCode + ":" + role + ":" + publicKey + ":" + udpToken;
  for (int i = 0; i < kGreetingCount; ++i) {
    // A failed send does not shorten the series.
    ::sendto(fd, payload.data(), payload.size(), 0, chosen->ai_addr, chosen->ai_addrlen);
    std::this_thread::sleep_for(kPauseAfterSend);
  }
  // Reports the port the socket actually got, which shows whether the fallback was used.
  log::line("[CGNAT] HELLO enviado a " + relayAddress + " desde puerto " + std::to_string(localPort(fd)));
  ::close(fd);
  ::freeaddrinfo(target);
  // The unchanged address is returned on success as well, so it cannot signal whether the greeting
  // went out.
  return relayAddress;
}

}  // namespace velmoriad::app
