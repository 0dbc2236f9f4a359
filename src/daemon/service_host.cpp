/*
 * Provides the daemon's fixed service identity and maps the command-line verbs onto the platform
 * service functions. Any platform reason is wrapped with the verb and display name.
 */
#include "daemon/service_host.h"

namespace velmoriad::daemon {

ServiceIdentity daemonServiceIdentity() {
  return {"Velmoriad_Network_Service", "Velmoriad Network Service",
          "Motor invisible de red para Velmoriad Network."};
}

Error controlService(const ServiceIdentity& id, const std::string& verb) {
  Error err;
  if (verb == "install") {
    err = platform::installService(id);
  } else if (verb == "uninstall") {
    err = platform::uninstallService(id);
  } else if (verb == "start") {
    err = platform::startService(id);
  } else if (verb == "stop") {
    err = platform::stopService(id);
  } else if (verb == "restart") {
    // Restart is a stop followed by a start. The start is not attempted when the stop fails, so a
    // service that is not running cannot be restarted this way.
    err = platform::stopService(id);
    if (!err) err = platform::startService(id);
  } else {
    return "Unknown action " + verb;
  }
  if (err) return "Failed to " + verb + " " + id.displayName + ": " + *err;
  return std::nullopt;
}

}  // namespace velmoriad::daemon
