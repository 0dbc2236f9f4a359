// The four tunnel routes. Until the userspace WireGuard backend is built in,
// the daemon behaves as one that has no tunnel and cannot make one.
#include "common/log.h"
#include "daemon/network.h"
#include "daemon/program.h"

namespace velmoriad::daemon {

void Program::handleUp(const httplib::Request&, httplib::Response& res) {
  replyText(res, 500, "userspace WireGuard backend not available in this build");
}

void Program::handleAddPeer(const httplib::Request&, httplib::Response& res) {
  std::lock_guard<std::mutex> lock(mu);
  replyText(res, 400, "interface not up");
}

void Program::handleDown(const httplib::Request&, httplib::Response& res) {
  std::lock_guard<std::mutex> lock(mu);
  osCleanupNetwork();
  res.status = 200;
}

void Program::handleDebug(const httplib::Request&, httplib::Response& res) {
  std::lock_guard<std::mutex> lock(mu);
  replyText(res, 400, "WireGuard device not initialized");
}

}  // namespace velmoriad::daemon
