/*
 * Waits on esperarIP, then copies apiBase and servidorActual under one lock so both fields
 * describe the same server choice.
 */
#include "app/app.h"

namespace velmoriad::app {

nlohmann::json App::ObtenerInfo() {
  esperarIP();
  std::string base;
  std::string server;
  {
    std::lock_guard lock(mu);
    base = apiBase;
    server = servidorActual;
  }
  return {{"pubkey", pubKey.get()},
          {"local_ip", localIP.get()},
          {"public_ip", publicIP()},
          {"api_base", base},
          {"server", server}};
}

}  // namespace velmoriad::app
