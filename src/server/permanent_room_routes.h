#pragma once
// Permanent-room routes: "/org/<id>/rooms", "/rooms/<id>" and "/rooms/<id>/join".
#include "server/account_services.h"
#include "server/http_api.h"

namespace velmoriad::server {

void addPermanentRoomRoutes(HttpApi& api, AccountServices& services);

}  // namespace velmoriad::server
