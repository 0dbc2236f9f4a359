// The four tunnel routes of the control interface. Each holds mu for its whole
// work, so tunnel changes never overlap and a request that arrives meanwhile
// sees the finished result.
#include "common/log.h"
#include "daemon/network.h"
#include "daemon/program.h"
#include "daemon/tunnel_requests.h"

namespace velmoriad::daemon {
namespace {

// The device passes on its error messages only.
wg::Logger deviceLogger() {
  return [](const std::string& message) { log::line("(Velmoriad-DAEMON) " + message); };
}

}  // namespace

void Program::handleUp(const httplib::Request& req, httplib::Response& res) {
  auto up = decodeUpReq(req.body);
  if (!up) return replyText(res, 400, "invalid json");
  log::line("[UP] VirtualIP=" + up->VirtualIP);

  std::lock_guard<std::mutex> lock(mu);
  if (wgDev) {
    wgDev->close();
    wgDev.reset();
  }

  log::line(std::string("[UP] Creando interfaz TUN ") + kAdapterName);
  auto adapter = wg::createTunAdapter(kAdapterName, kTunnelMtu);
  if (!adapter.ok()) return replyText(res, 500, *adapter.error);

  const std::string failurePrefix = "error configurando WireGuard: ";
  auto device = wg::createDevice(adapter.value, deviceLogger());
  if (!device.ok()) {
    adapter.value->close();
    return replyText(res, 500, failurePrefix + *device.error);
  }
  wgDev = std::move(device.value);

  // Closes the new adapter, and with it the device, after a failed step.
  auto fail = [&](const std::string& reason) {
    adapter.value->close();
    wgDev->close();
    wgDev.reset();
    replyText(res, 500, failurePrefix + reason);
  };

  auto config = upConfig(up->PrivateKey);
  log::line("[UP] Configurando WireGuard con listen_port=51820");
  if (!config.ok()) return fail(*config.error);
  // The port is bound here: a port in use fails this step.
  if (auto err = wgDev->set(config.value)) return fail(*err);
  log::line("[UP] WireGuard configurado correctamente");

  if (auto err = wgDev->up()) return fail(*err);
  log::line("[UP] WireGuard levantado");

  osConfigureNetwork(kAdapterName, up->VirtualIP);
  res.status = 200;
}

void Program::handleAddPeer(const httplib::Request& req, httplib::Response& res) {
  auto peer = decodePeerReq(req.body);
  if (!peer) return replyText(res, 400, "invalid json");
  log::line("[ADD_PEER] PubKey=" + peer->PublicKey + ", Endpoint=" + peer->Endpoint +
            ", VirtualIP=" + peer->VirtualIP);

  std::lock_guard<std::mutex> lock(mu);
  if (!wgDev) return replyText(res, 400, "interface not up");

  auto key = wg::parsePublicKey(peer->PublicKey);
  if (!key.ok()) return replyText(res, 400, "invalid public_key");

  auto config = peerConfig(key.value, peer->Endpoint, peer->VirtualIP);
  log::line("[ADD_PEER] Aplicando configuración de peer (pubkey=" + peer->PublicKey.substr(0, 8) + "...)");
  Error err = config.ok() ? wgDev->set(config.value) : config.error;
  if (err) {
    log::line("[ADD_PEER] Error IpcSet: " + *err);
    return replyText(res, 500, "wg error: " + *err);
  }
  log::line("[ADD_PEER] Peer agregado correctamente");
  res.status = 200;
}

void Program::handleDown(const httplib::Request&, httplib::Response& res) {
  std::lock_guard<std::mutex> lock(mu);
  if (wgDev) {
    wgDev->close();
    wgDev.reset();
    log::line("[DOWN] WireGuard detenido");
  }
  osCleanupNetwork();
  res.status = 200;
}

void Program::handleDebug(const httplib::Request&, httplib::Response& res) {
  std::lock_guard<std::mutex> lock(mu);
  if (!wgDev) return replyText(res, 400, "WireGuard device not initialized");
  auto dump = wgDev->get();
  if (!dump.ok()) return replyText(res, 500, "IpcGet error: " + *dump.error);
  res.status = 200;
  res.set_content(withoutSecrets(dump.value) + "\n", "text/plain");
}

}  // namespace velmoriad::daemon
