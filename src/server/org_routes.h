#pragma once
// Organisation routes: "/org/crear", "/org/unirse", "/org/<id>",
// "/org/<id>/members[/<member id>]", "/org/<id>/invite-code/regenerate".
#include "server/account_services.h"
#include "server/http_api.h"

namespace velmoriad::server {

void addOrgRoutes(HttpApi& api, AccountServices& services);

}  // namespace velmoriad::server
