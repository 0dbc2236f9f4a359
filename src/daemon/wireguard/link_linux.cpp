/*
 * Sets an interface's MTU or up flag by name through ioctls on a short-lived datagram socket, each
 * error naming the step and the interface.
 */
#include <linux/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "daemon/wireguard/link.h"

namespace velmoriad::wg {
namespace {

// Runs one interface ioctl on a throwaway socket.
Error interfaceIoctl(const std::string& name, unsigned long request, ifreq& ifr, const char* what) {
  // Names of IFNAMSIZ bytes or more are refused, so the zeroed ifreq keeps a terminating zero
  // after the copy.
  if (name.size() >= IFNAMSIZ) return "invalid interface name \"" + name + "\"";
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return std::string("socket: ") + std::strerror(errno);
  int rc = ::ioctl(sock, request, &ifr);
  // errno is saved before close, which could change it.
  int err = errno;
  ::close(sock);
  if (rc != 0) return std::string(what) + " " + name + ": " + std::strerror(err);
  return std::nullopt;
}

}  // namespace

Error setLinkMtu(const std::string& name, int mtu) {
  ifreq ifr{};
  ifr.ifr_mtu = mtu;
  return interfaceIoctl(name, SIOCSIFMTU, ifr, "set MTU of");
}

Error setLinkUp(const std::string& name) {
  ifreq ifr{};
  if (auto err = interfaceIoctl(name, SIOCGIFFLAGS, ifr, "read flags of")) return err;
  // The flags are read first and IFF_UP is added, so every other flag is written back unchanged.
  ifr.ifr_flags |= IFF_UP;
  return interfaceIoctl(name, SIOCSIFFLAGS, ifr, "bring up");
}

}  // namespace velmoriad::wg
