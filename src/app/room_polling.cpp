// The room's polling task: asks the server for the room's state (a host every
// second, a client every 6 seconds), keeps the tunnel's peers in step, tells
// the page who is in the room, and ends the session when the room is gone,
// the server restarted, this member was removed or the server stayed
// unreachable.
#include <condition_variable>

#include "app/app.h"
#include "app/poll_ticker.h"
#include "common/log.h"

namespace velmoriad::app {
namespace {

constexpr int kFallosParaDesconectar = 5;

}  // namespace

void App::buclePollingHost(std::stop_token cancelado, const std::string& codigo, const std::string& endpoint) {
  buclePolling(std::move(cancelado), codigo, endpoint, false);
}

void App::buclePollingCliente(std::stop_token cancelado, const std::string& codigo,
                              const std::string& endpoint) {
  buclePolling(std::move(cancelado), codigo, endpoint, true);
}

void App::buclePolling(std::stop_token cancelado, const std::string& codigo, const std::string& endpoint,
                           bool esCliente) {
  const PollTicker::Clock::duration intervalo = esCliente ? seams_.clientPollInterval : seams_.hostPollInterval;
  int fallos = 0;
  auto sondear = [&] {
    if (refrescarSalaCompleta(codigo, endpoint, esCliente, cancelado)) {
      fallos = 0;
      return;
    }
    if (++fallos >= kFallosParaDesconectar) {
      log::line("[ERROR] " + std::to_string(fallos) + " fallos de conexión consecutivos. Desconectando.");
      // Cancels this task's token; the loop ends at its next wait.
      desconectarSiVigente(cancelado, "connection_lost");
    }
  };

  if (cancelado.stop_requested()) return;
  PollTicker ticker(PollTicker::Clock::now(), intervalo);
  sondear();

  std::mutex esperaMu;
  std::condition_variable_any espera;
  for (;;) {
    if (cancelado.stop_requested()) return;
    auto ahora = PollTicker::Clock::now();
    auto siguiente = ticker.nextPoll(ahora);
    if (siguiente > ahora) {
      std::unique_lock lock(esperaMu);
      // Sleeps until the tick or the cancellation, whichever comes first.
      espera.wait_until(lock, cancelado, siguiente, [] { return false; });
      if (cancelado.stop_requested()) return;
    }
    sondear();
  }
}

bool App::refrescarSalaCompleta(const std::string& codigo, const std::string& endpoint, bool esCliente,
                                std::stop_token cancelado) {
  auto reply = send(peticionServidor(serverBase(), "GET", rutaEstado(codigo)));
  if (!reply.ok()) {
    log::line("[ERROR] Error en GET /estado: " + *reply.error);
    return false;
  }
  // From here on the poll counts as answered, whatever the reply says.
  if (reply.value.status == 404) {
    desconectarSiVigente(cancelado, esCliente ? "room_closed" : "room_gone_server");
    return true;
  }
  if (reply.value.status != 200) {
    log::line("[ERROR] GET /estado devolvió " + std::to_string(reply.value.status));
    return true;
  }
  auto estado = parseJsonObject(reply.value.body);
  if (!estado.ok()) {
    log::line("[ERROR] Error decodificando estado: " + *estado.error);
    return true;
  }

  // The server's boot identifier: the first one seen in the session is kept;
  // a different one later means the server restarted and forgot the room.
  const std::string bootID = stringAt(estado.value, "server_boot_id");
  bool reiniciado = false;
  {
    std::lock_guard lock(mu);
    // A session that ended while this poll ran is not touched any more.
    if (cancelado.stop_requested()) return true;
    if (serverBootID.empty()) {
      serverBootID = bootID;
    } else if (!bootID.empty() && bootID != serverBootID) {
      reiniciado = true;
    }
  }
  if (reiniciado) {
    log::line("[INFO] Detectado reinicio del servidor (boot_id cambió). Desconectando sesión local.");
    desconectarSiVigente(cancelado, "server_restarted");
    return true;
  }

  const std::string propia = pubKey.get();
  {
    std::lock_guard lock(mu);
    if (!sesionActiva || cancelado.stop_requested()) return true;
  }

  EstadoSala sala{codigo, {}};
  bool encontrado = false;
  auto incluir = [&](const JugadorServidor& jugador) {
    bool esYo = jugador.pubkey == propia;
    if (esYo) {
      encontrado = true;
    } else {
      asegurarPeerDaemon(jugador.pubkey, endpoint, jugador.virtualIP);
    }
    sala.miembros.push_back({jugador.pubkey, jugador.nombre, jugador.virtualIP, endpoint, jugador.rol, esYo});
  };
  if (auto host = estado.value.find("host"); host != estado.value.end() && host->is_object()) {
    incluir(normalizarJugador(*host, kRolHost));
  }
  for (const auto& cliente : extraerClientes(estado.value)) incluir(cliente);

  if (encontrado) {
    if (auto context = ctx.get()) context->emitEvent(kEventSalaActualizada, sala);
    return true;
  }
  log::line("[EXPLUSION] Usuario " + propia.substr(0, 8) + " expulsado de la sala " + codigo);
  desconectarSiVigente(cancelado, "kicked");
  return true;
}

}  // namespace velmoriad::app
