#pragma once
// Section routes: "/org/<id>/groups" and "/groups/<id>".
#include "server/account_services.h"
#include "server/http_api.h"

namespace velmoriad::server {

void addSectionRoutes(HttpApi& api, AccountServices& services);

}  // namespace velmoriad::server
