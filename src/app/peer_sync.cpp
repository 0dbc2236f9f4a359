// Keeping the tunnel's peers in step with the room: every other member is
// handed to the daemon once per session, with the relay as its endpoint.
#include "app/app.h"

namespace velmoriad::app {

JugadorServidor App::normalizarJugador(const nlohmann::json& registro, const std::string& rol) {
  JugadorServidor jugador;
  jugador.pubkey = stringAt(registro, "pubkey");
  jugador.nombre = stringAt(registro, "nombre");
  jugador.virtualIP = stringAt(registro, "virtual_ip");
  jugador.endpointLocal = stringAt(registro, "endpoint_local");
  jugador.publicIP = stringAt(registro, "public_ip");
  jugador.endpoint = stringAt(registro, "endpoint");
  jugador.rol = rol;
  return jugador;
}

std::vector<JugadorServidor> App::extraerClientes(const nlohmann::json& estado) {
  std::vector<JugadorServidor> clientes;
  if (!estado.is_object()) return clientes;
  auto it = estado.find("clientes");
  if (it == estado.end() || !it->is_array()) return clientes;
  for (const auto& elemento : *it) {
    // An element that is not a member record names nobody; it is skipped
    // rather than read as a member without key.
    if (!elemento.is_object()) continue;
    clientes.push_back(normalizarJugador(elemento, kRolCliente));
  }
  return clientes;
}

void App::reiniciarPeersConocidos() {
  std::lock_guard lock(knownPeersMu);
  knownPeers.clear();
}

void App::asegurarPeerDaemon(const std::string& clave, const std::string& endpoint,
                             const std::string& virtualIP) {
  // Held across the daemon request, so that each key is handed over at most
  // once even when the entry and a poll add peers at the same time. The key
  // is recorded first: a failed addition is not tried again this session.
  std::lock_guard lock(knownPeersMu);
  if (!knownPeers.insert(clave).second) return;
  agregarPeerDaemon(clave, endpoint, virtualIP);
}

}  // namespace velmoriad::app
