#include "app/app.h"
#include "app/text.h"
#include "common/log.h"

namespace velmoriad::app {
std::string App::publicIP() {
  std::lock_guard lock(myPublicIPMu);
  return myPublicIP;
}

void App::setPublicIP(const std::string& address) {
  std::lock_guard lock(myPublicIPMu);
  myPublicIP = address;
}

void App::runPublicAddressTask(std::shared_ptr<OneTimeSignal> ready) {
  // Not through httpClient: the echo service gets no stamp, and the request has
  // no time limit of its own (every wait for it is bounded instead). It ends
  // early only when the object goes away.
  CurlTransport transport(std::nullopt, &stopping_);
  HttpRequest request;
  request.url = settings_.echoServiceUrl;
  auto reply = transport.roundTrip(request);
  if (!reply.ok()) {
    log::line("[!] No se pudo obtener la IP pública: " + *reply.error);
    setPublicIP("0.0.0.0");
  } else {
    // Whatever the status: the body is taken as the address.
    setPublicIP(trimSpace(reply.value.body));
  }
  log::line("[INFO] IP pública obtenida: " + publicIP());
  ready->fire();
}

void App::esperarIP() {
  if (!ipReady.isSet()) return;
  if (ipReady.get()->waitFor(seams_.publicAddressWait)) return;
  {
    std::lock_guard lock(myPublicIPMu);
    if (myPublicIP.empty()) myPublicIP = "0.0.0.0";
  }
  log::line("[WARN] Timeout esperando IP pública, continuando con 0.0.0.0");
}

}  // namespace velmoriad::app
