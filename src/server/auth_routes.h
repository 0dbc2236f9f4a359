#pragma once
// Account routes: "/auth/registro", "/auth/login", "/auth/me",
// "/auth/me/perfil", and the browser sign-ins "/auth/google", "/auth/github".
#include "server/account_services.h"
#include "server/http_api.h"

namespace velmoriad::server {

void addAuthRoutes(HttpApi& api, AccountServices& services);

}  // namespace velmoriad::server
