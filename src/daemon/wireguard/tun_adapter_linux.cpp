// TUN adapters on Linux: /dev/net/tun, created as wireguard-go creates its own,
// with the 4-byte packet information header (wireguard-go reads and writes that
// header on a descriptor it is handed, and uses it to notice the link going up
// and down). The interface is not persistent, so it vanishes
// when the last descriptor on it is closed, even if the daemon is killed.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "daemon/wireguard/device.h"
#include "daemon/wireguard/link.h"

namespace velmoriad::wg {
namespace {

class LinuxTunAdapter final : public TunAdapter {
 public:
  LinuxTunAdapter(std::string name, int mtu, int fd) : name_(std::move(name)), mtu_(mtu), fd_(fd) {}
  ~LinuxTunAdapter() override { close(); }

  const std::string& name() const override { return name_; }
  int mtu() const override { return mtu_; }
  int fd() const override { return fd_; }
  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string name_;
  int mtu_;
  int fd_;
};

}  // namespace

Result<std::shared_ptr<TunAdapter>> createTunAdapter(const std::string& name, int mtu) {
  using R = Result<std::shared_ptr<TunAdapter>>;
  if (name.empty() || name.size() >= IFNAMSIZ) return R::failure("invalid adapter name \"" + name + "\"");
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return R::failure(std::string("open /dev/net/tun: ") + std::strerror(errno));
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_flags = IFF_TUN;
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int err = errno;
    ::close(fd);
    return R::failure("create TUN adapter " + name + ": " + std::strerror(err));
  }
  auto adapter = std::make_shared<LinuxTunAdapter>(name, mtu, fd);
  if (auto err = setLinkMtu(name, mtu)) return R::failure(*err);
  return R::success(adapter);
}

}  // namespace velmoriad::wg
