#pragma once
// GET "/ip": the caller's public address as plain text, so that a self-hosted
// server can also be its members' public-address echo service.
#include "server/http_api.h"
#include "server/settings.h"

namespace velmoriad::server {

void addAddressEchoRoute(HttpApi& api, const Settings& settings);

}  // namespace velmoriad::server
