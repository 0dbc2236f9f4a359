#pragma once
// The WireGuard layer as the daemon sees it: a TUN adapter, and a WireGuard
// device on it that is configured with texts of WireGuard's cross-platform
// configuration protocol ("set" and "get"). The backend is a userspace
// WireGuard (wireguard-go) that runs as a child process of the daemon.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velmoriad::wg {

using Key = std::array<std::uint8_t, 32>;

// Receives the device's error messages, one line each.
using Logger = std::function<void(const std::string&)>;

// A TUN network interface. It exists while the adapter or a device on it is open.
class TunAdapter {
 public:
  virtual ~TunAdapter() = default;
  virtual const std::string& name() const = 0;
  virtual int mtu() const = 0;
  // The open TUN descriptor, handed to the device; -1 once closed.
  virtual int fd() const = 0;
  // Lets go of the interface; it disappears once no device holds it either.
  // Safe to call twice.
  virtual void close() = 0;
};

// A WireGuard device carrying one adapter's packets.
class Device {
 public:
  virtual ~Device() = default;
  // Applies a "set" configuration text (lines "key=value", each ended by a line end).
  virtual Error set(std::string_view config) = 0;
  // The "get" configuration text, one "key=value" line each.
  virtual Result<std::string> get() = 0;
  // Starts carrying traffic: the adapter's link goes up.
  virtual Error up() = 0;
  // Ends the device and closes its adapter: the interface disappears and the
  // UDP port is released. Safe to call twice.
  virtual void close() = 0;
};

// Creates the TUN interface `name` with the given MTU.
Result<std::shared_ptr<TunAdapter>> createTunAdapter(const std::string& name, int mtu);

// Starts a device on `adapter`, which it keeps open until it is closed. The
// device binds its UDP socket itself once a listen port is set. When the
// device cannot start, the adapter is closed as well.
Result<std::unique_ptr<Device>> createDevice(std::shared_ptr<TunAdapter> adapter, Logger logger);

// Accepts exactly the standard base64 form (with padding) of 32 bytes.
Result<Key> parsePublicKey(std::string_view base64);

}  // namespace velmoriad::wg
