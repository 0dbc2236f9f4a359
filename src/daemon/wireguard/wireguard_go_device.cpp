// The WireGuard device as a wireguard-go child process: the daemon hands it the
// already opened TUN descriptor (WG_TUN_FD), keeps it in the foreground, and
// speaks UAPI to it on the socket it opens under /var/run/wireguard.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "daemon/wireguard/child_process.h"
#include "daemon/wireguard/device.h"
#include "daemon/wireguard/link.h"
#include "daemon/wireguard/uapi_client.h"

namespace velmoriad::wg {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartTimeout = 5000ms;
constexpr auto kRequestTimeout = 5000ms;
// How long a failed "set" waits for wireguard-go's log line with the reason.
constexpr auto kReasonWait = 200ms;

// wireguard-go's log lines read "ERROR: (iface) 2026/01/02 15:04:05 message";
// only the message is kept.
std::string logMessage(const std::string& line) {
  if (line.rfind("ERROR: (", 0) != 0) return line;
  std::size_t pos = line.find(") ");
  if (pos == std::string::npos) return line;
  pos += 2;
  // Skip the date and the time.
  for (int field = 0; field < 2; ++field) {
    std::size_t blank = line.find(' ', pos);
    if (blank == std::string::npos) return line;
    pos = blank + 1;
  }
  return line.substr(pos);
}

bool hasEmptyLine(std::string_view config) {
  return config.rfind("\n\n") != std::string_view::npos || config.rfind('\0') != std::string_view::npos ||
         (!config.empty() && config.front() == '\n');
}

class WireGuardGoDevice final : public Device {
 public:
  WireGuardGoDevice(std::shared_ptr<TunAdapter> adapter, Logger logger)
      : adapter_(std::move(adapter)),
        logger_(std::move(logger)),
        socketPath_("/var/run/wireguard/" + adapter_->name() + ".sock") {}

  ~WireGuardGoDevice() override { close(); }

  Error start() {
    auto program = findOnPath("wireguard-go");
    if (!program.ok()) return program.error;
    auto child = ChildProcess::start(
        program.value, {"wireguard-go", "-f", adapter_->name()},
        {"WG_TUN_FD=3", "WG_PROCESS_FOREGROUND=1", "LOG_LEVEL=error"}, adapter_->fd(),
        [this](const std::string& line) { onLogLine(line); });
    if (!child.ok()) return child.error;
    child_ = std::move(child.value);

    // Ready once its UAPI socket answers; by then it has also set the MTU of
    // its own choosing, so the adapter's MTU is put back afterwards.
    auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    Error lastError;
    for (;;) {
      if (!child_->running()) return "wireguard-go exited during start" + lastLogSuffix();
      auto reply = uapiRequest(socketPath_, "get=1\n\n", kRequestTimeout, child_->pid());
      if (reply.ok()) break;
      lastError = reply.error;
      if (std::chrono::steady_clock::now() > deadline) {
        return "wireguard-go did not answer on " + socketPath_ + ": " + *lastError;
      }
      std::this_thread::sleep_for(2ms);
    }
    return setLinkMtu(adapter_->name(), adapter_->mtu());
  }

  Error set(std::string_view config) override {
    if (!child_) return std::string("device is closed");
    if (hasEmptyLine(config)) return std::string("configuration text holds an empty line");
    {
      std::lock_guard<std::mutex> lock(logMu_);
      ipcErrors_.clear();
    }
    std::string request = "set=1\n";
    request += config;
    if (!config.empty() && config.back() != '\n') request += '\n';
    request += '\n';
    auto reply = uapiRequest(socketPath_, request, kRequestTimeout, child_->pid());
    if (!reply.ok()) return reply.error;
    if (reply.value.errnoValue == 0) return std::nullopt;
    return failureReason(reply.value.errnoValue);
  }

  Result<std::string> get() override {
    if (!child_) return Result<std::string>::failure("device is closed");
    auto reply = uapiRequest(socketPath_, "get=1\n\n", kRequestTimeout, child_->pid());
    if (!reply.ok()) return Result<std::string>::failure(*reply.error);
    if (reply.value.errnoValue != 0) {
      return Result<std::string>::failure(uapiErrorText(reply.value.errnoValue));
    }
    return Result<std::string>::success(std::move(reply.value.body));
  }

  Error up() override {
    if (!child_) return std::string("device is closed");
    if (!child_->running()) return "wireguard-go has exited" + lastLogSuffix();
    return setLinkUp(adapter_->name());
  }

  void close() override {
    stopProcess();
    adapter_->close();
  }

  void stopProcess() {
    if (child_) {
      child_->stop();
      child_.reset();
    }
  }

 private:
  void onLogLine(const std::string& line) {
    std::string message = logMessage(line);
    {
      std::lock_guard<std::mutex> lock(logMu_);
      lastLog_ = message;
      if (message.rfind("IPC error ", 0) == 0) ipcErrors_.push_back(message);
    }
    logCv_.notify_all();
    if (logger_) logger_(message);
  }

  // wireguard-go logs the full reason of a refused "set" ("IPC error -22:
  // failed to set private_key: ...") just before it answers; the socket only
  // carries the number.
  std::string failureReason(long errnoValue) {
    std::string prefix = uapiErrorText(errnoValue);
    prefix = prefix.substr(0, prefix.find(':') + 1);
    std::unique_lock<std::mutex> lock(logMu_);
    std::string found;
    logCv_.wait_for(lock, kReasonWait, [&] {
      for (const auto& message : ipcErrors_) {
        if (message.rfind(prefix, 0) == 0) {
          found = message;
          return true;
        }
      }
      return false;
    });
    return found.empty() ? uapiErrorText(errnoValue) : found;
  }

  std::string lastLogSuffix() {
    std::lock_guard<std::mutex> lock(logMu_);
    return lastLog_.empty() ? "" : ": " + lastLog_;
  }

  std::shared_ptr<TunAdapter> adapter_;
  Logger logger_;
  std::string socketPath_;
  std::unique_ptr<ChildProcess> child_;

  std::mutex logMu_;
  std::condition_variable logCv_;
  std::string lastLog_;
  std::deque<std::string> ipcErrors_;
};

}  // namespace

Result<std::unique_ptr<Device>> createDevice(std::shared_ptr<TunAdapter> adapter, Logger logger) {
  using R = Result<std::unique_ptr<Device>>;
  if (!adapter || adapter->fd() < 0) return R::failure("the TUN adapter is closed");
  auto device = std::make_unique<WireGuardGoDevice>(std::move(adapter), std::move(logger));
  if (auto err = device->start()) {
    device->close();
    return R::failure(*err);
  }
  return R::success(std::move(device));
}

}  // namespace velmoriad::wg
