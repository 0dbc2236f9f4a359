// The service wrapper on Linux: a systemd unit named after the service, and a
// foreground run that ends on SIGINT or SIGTERM (systemd stops with SIGTERM).
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/paths.h"
#include "common/process.h"
#include "daemon/service_host.h"

namespace velmoriad::daemon {
namespace {

namespace fs = std::filesystem;

// VELMORIAD_SYSTEMD_DIR and VELMORIAD_SYSTEMCTL let tests install into a folder
// of their own instead of the machine's service manager.
fs::path unitDir() {
  // An unset or empty variable both select the default directory.
  const char* dir = std::getenv("VELMORIAD_SYSTEMD_DIR");
  return dir && *dir ? fs::path(dir) : fs::path("/etc/systemd/system");
}

std::string systemctl() {
  const char* cmd = std::getenv("VELMORIAD_SYSTEMCTL");
  return cmd && *cmd ? cmd : "systemctl";
}

// With the daemon's identity, this gives "/etc/systemd/system/Velmoriad_Network_Service.service",
// unless the directory is overridden.
fs::path unitPath(const ServiceIdentity& id) { return unitDir() / (id.name + ".service"); }

// Strips trailing newlines, carriage returns and spaces only; leading whitespace is kept.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// The program's own output is appended to the error text, for example "exit status 1: <systemctl
// output>". When that output is empty, only the error text is returned.
Error runSystemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{systemctl()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto outcome = runProcess(argv);
  if (!outcome.error) return std::nullopt;
  std::string out = trimmed(outcome.output);
  return out.empty() ? *outcome.error : *outcome.error + ": " + out;
}

// Refuses to replace an existing unit file. ExecStart is the resolved executable path, so the unit
// starts the binary with no arguments, which is the service run. Only the enable step decides
// success: the daemon-reload result is not checked.
Error install(const ServiceIdentity& id) {
  fs::path path = unitPath(id);
  std::error_code ec;
  if (fs::exists(path, ec)) return "Init already exists: " + path.string();
  auto exe = executableDir();
  if (!exe) return std::string("cannot find the executable's path");
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "cannot find the executable's path: " + ec.message();
  {
    std::ofstream unit(path);
    unit << "[Unit]\n"
         << "Description=" << id.description << "\n"
         << "After=network-online.target\n\n"
         << "[Service]\n"
         << "Type=simple\n"
         << "ExecStart=" << self.string() << "\n\n"
         << "[Install]\n"
         << "WantedBy=multi-user.target\n";
    if (!unit) return "write " + path.string() + ": failed";
  }
  fs::permissions(path, fs::perms(0644), ec);
  runSystemctl({"daemon-reload"});
  if (auto err = runSystemctl({"enable", id.name + ".service"})) {
    // If enabling fails, the unit file just written is removed, so a later install is not refused
    // as "already exists".
    fs::remove(path, ec);
    return err;
  }
  return std::nullopt;
}

// The disable result is not checked; only removing the unit file can fail the uninstall. The
// reload runs only after a successful removal.
Error uninstall(const ServiceIdentity& id) {
  fs::path path = unitPath(id);
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::string("the service is not installed");
  runSystemctl({"disable", id.name + ".service"});
  if (!fs::remove(path, ec)) return "remove " + path.string() + ": " + ec.message();
  runSystemctl({"daemon-reload"});
  return std::nullopt;
}

}  // namespace

// The mask is set on this thread before Start, so the detached run() thread inherits it. The two
// stop signals then stay pending until sigwait takes the first of them, and Stop runs after that.
Error runService(const ServiceIdentity&, Program& program) {
  // Block the stop signals before any task starts, so that only sigwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) return std::string("cannot block signals");
  program.Start();
  int received = 0;
  sigwait(&stopSignals, &received);
  program.Stop();
  return std::nullopt;
}

namespace platform {

// The verbs map directly onto systemctl. start and stop return once systemctl returns, with no
// extra wait.
Error installService(const ServiceIdentity& id) { return install(id); }
Error uninstallService(const ServiceIdentity& id) { return uninstall(id); }
Error startService(const ServiceIdentity& id) { return runSystemctl({"start", id.name + ".service"}); }
Error stopService(const ServiceIdentity& id) { return runSystemctl({"stop", id.name + ".service"}); }

}  // namespace platform

}  // namespace velmoriad::daemon
