#include "daemon/program.h"

#include <thread>

#include "common/log.h"

namespace velmoriad::daemon {

void Program::Start() {
  // run() lives as long as the process; the thread is never joined.
  std::thread([this] { run(); }).detach();
}

void Program::Stop() {
  log::line("[Velmoriad-DAEMON] Deteniendo servicio...");
  std::lock_guard<std::mutex> lock(mu);
  if (wgDev) {
    wgDev->close();
    wgDev.reset();
  }
}

void replyText(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(message + "\n", "text/plain; charset=utf-8");
}

}  // namespace velmoriad::daemon
