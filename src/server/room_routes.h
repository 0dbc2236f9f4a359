#pragma once
// The live-room routes: "/crear", "/unirse/<code>", "/estado/<code>",
// "/cerrar/<code>".
#include <string>

#include "server/http_api.h"
#include "server/rooms.h"

namespace velmoriad::server {

void addRoomRoutes(HttpApi& api, const Settings& settings, RoomRegistry& rooms,
                   const std::string& bootId);

}  // namespace velmoriad::server
