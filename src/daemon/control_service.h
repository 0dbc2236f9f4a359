#pragma once
// The daemon's loopback control interface: router, token check and listener.
#include <httplib.h>

#include "daemon/program.h"

namespace velmoriad::daemon {

inline constexpr const char* kControlHost = "127.0.0.1";
inline constexpr int kControlPort = 51400;
inline constexpr const char* kTokenHeader = "X-Velmoriad-Token";

// Registers the five routes of the control interface on `server`.
void buildRouter(Program& program, httplib::Server& server);

// Guards every route but "/ping" with the session token.
void authMiddleware(Program& program, httplib::Server& server);

}  // namespace velmoriad::daemon
