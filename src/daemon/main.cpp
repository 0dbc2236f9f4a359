// velmoriad-daemon: the privileged service that owns the tunnel.
#include <cstdlib>

#include "common/log.h"
#include "daemon/program.h"
#include "daemon/service_host.h"

using namespace velmoriad;
using namespace velmoriad::daemon;

int main(int argc, char** argv) {
  ServiceIdentity identity = daemonServiceIdentity();
  Program program;

  if (argc < 2) {
    if (auto err = runService(identity, program)) log::fatal(*err);
    // The listener and its connection tasks live until the process ends; a
    // normal return would run static destructors under their feet. Nothing is
    // buffered (the log writes directly), so end here.
    std::_Exit(0);
  }
  // Only the first argument counts.
  std::string verb = argv[1];
  if (auto err = controlService(identity, verb)) {
    log::fatal("Error en comando " + verb + ": " + *err);
  }
  return 0;
}
