#include "server/address_echo.h"

namespace velmoriad::server {

void addAddressEchoRoute(HttpApi& api, const Settings& settings) {
  // The desktop program asks this without the coordination server's headers.
  api.allowWithoutKey("/ip");
  api.server().Get("/ip", [&settings](const httplib::Request& req, httplib::Response& res) {
    res.status = 200;
    res.set_content(clientAddress(settings, req), "text/plain; charset=utf-8");
  });
}

}  // namespace velmoriad::server
