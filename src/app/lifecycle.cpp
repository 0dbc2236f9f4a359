#include <utility>

#include "app/app.h"
#include "app/server_selection.h"
#include "app/versioned_transport.h"
#include "common/log.h"

namespace velmoriad::app {

namespace {
constexpr std::chrono::seconds kRequestLimit{10};
}  // namespace

App::App(Settings settings, AppSeams seams)
    : httpClient(std::make_shared<VersionedTransport>(std::make_unique<CurlTransport>(kRequestLimit),
                                                      settings.apiKey)),
      settings_(std::move(settings)),
      seams_(std::move(seams)) {}

App::~App() {
  stopping_ = true;
  if (publicAddressTask_.joinable()) publicAddressTask_.join();
}

void App::startup(std::shared_ptr<ShellContext> context) {
  // The shell calls it once; a second call would start a second task.
  if (startupCalled_.exchange(true)) return;
  ctx.set(std::move(context));

  auto ready = std::make_shared<OneTimeSignal>();
  ipReady.set(ready);
  {
    std::lock_guard lock(knownPeersMu);
    knownPeers.clear();
  }

  // A missing token file is only logged; it is read again before the first
  // request that needs it.
  leerTokenDaemon();

  // The settings were checked when they were loaded; a broken value here
  // leaves the server fields empty rather than guessing a server.
  auto defaultServer = defaultServerAddress(settings_.defaultServer);
  if (!defaultServer.ok()) log::line("[ERROR] " + *defaultServer.error);
  std::string resolvedFor;
  {
    std::lock_guard lock(mu);
    // The page may already have switched servers; that choice stands.
    if (apiBase.empty() && defaultServer.ok()) {
      apiBase = defaultServer.value.base;
      servidorActual = defaultServer.value.host;
    }
    resolvedFor = apiBase;
  }

  localIP.set(getLocalIP());

  if (!resolvedFor.empty()) {
    std::string relay = obtenerRelayIP(resolvedFor);
    std::lock_guard lock(mu);
    if (apiBase == resolvedFor) relayIP = relay;
  }

  publicAddressTask_ = std::thread([this, ready] { runPublicAddressTask(ready); });

  auto keys = generateKeyPair();
  if (!keys.ok()) log::fatal("[!] Error generando clave WireGuard: " + *keys.error);
  privKey.set(keys.value.privateKey);
  pubKey.set(keys.value.publicKey);

  std::string base;
  std::string relay;
  {
    std::lock_guard lock(mu);
    base = apiBase;
    relay = relayIP;
  }
  log::line("[Velmoriad] Servidor API: " + base);
  log::line("[Velmoriad] Relay IP: " + relay);
  log::line("[Velmoriad] PubKey WG: " + pubKey.get());
}

void App::shutdown() {
  // The only clean-up is leaving the current room as the user's leave does
  // (tunnel down, server told, no event to the page). Nothing else is torn
  // down: the daemon keeps running.
  desconectar(true, "");
}

}  // namespace velmoriad::app
