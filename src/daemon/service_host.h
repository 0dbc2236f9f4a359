#pragma once
// The service wrapper: runs Program under the system's service manager or in a
// console, and carries out the command-line verbs.
#include <string>

#include "common/error.h"
#include "daemon/program.h"

namespace velmoriad::daemon {

struct ServiceIdentity {
  std::string name;
  std::string displayName;
  std::string description;
};

ServiceIdentity daemonServiceIdentity();

// Runs the service: Start, wait for a stop (service manager) or an interrupt
// (console), Stop. Returns once stopped.
Error runService(const ServiceIdentity& identity, Program& program);

// "install", "uninstall", "start", "stop" or "restart". Failures read
// "Failed to <verb> <display name>: <reason>"; any other verb "Unknown action <verb>".
Error controlService(const ServiceIdentity& identity, const std::string& verb);

// What each platform's service manager does for the verbs; the reasons they
// return are wrapped by controlService.
namespace platform {
Error installService(const ServiceIdentity& identity);
Error uninstallService(const ServiceIdentity& identity);
Error startService(const ServiceIdentity& identity);
Error stopService(const ServiceIdentity& identity);
}  // namespace platform

}  // namespace velmoriad::daemon
