// Ending a room session (the user's leave, shutdown, or the polling task's
// verdict), the host's expulsion of a member, and the session status.
#include "app/app.h"
#include "common/log.h"

namespace velmoriad::app {
namespace {

// The one way a session ends. `soloSi`, when given, is the token of the polling
// task that asks: the session ends only while that task's session is the
// current one (its token not yet cancelled), so that a late poll of an ended
// session can never end the next one.
nlohmann::json terminarSesion(App& app, bool avisarServidor, const std::string& motivo,
                              const std::stop_token* soloSi) {
  std::string codigo;
  std::string clave;
  std::string base;
  {
    std::lock_guard lock(app.mu);
    if (!app.sesionActiva) return {{"ok", false}};
    if (soloSi && soloSi->stop_requested()) return {{"ok", false}};
    codigo = app.codigoActual;
    clave = app.pubKeyActual;
    base = app.apiBase;
    if (app.cancelPoll) {
      app.cancelPoll();
      app.cancelPoll = nullptr;
    }
    app.sesionActiva = false;
    app.serverBootID.clear();
  }

  // The tunnel goes down before the server hears of it, whatever the daemon
  // answers: locally the session is over either way.
  app.desactivarDaemon();

  if (avisarServidor) {
    // The reply is not read; a failed request is dropped.
    app.send(peticionServidor(base, "DELETE", rutaCerrarMiembro(codigo, clave)));
  }

  if (!motivo.empty()) {
    if (auto context = app.ctx.get()) context->emitEvent(kEventSalaCerrada, {{"motivo", motivo}});
  }
  return {{"ok", true}};
}

}  // namespace

nlohmann::json App::desconectar(bool avisarServidor, const std::string& motivo) {
  return terminarSesion(*this, avisarServidor, motivo, nullptr);
}

void App::desconectarSiVigente(const std::stop_token& cancelado, const std::string& motivo) {
  terminarSesion(*this, false, motivo, &cancelado);
}

nlohmann::json App::Desconectar() { return desconectar(true, ""); }

nlohmann::json App::ExpulsarCliente(const std::string& clave) {
  auto fallo = [](const std::string& message) { return nlohmann::json{{"ok", false}, {"error", message}}; };
  // mu stays held across the request: the session cannot end or change while
  // the host's expulsion is under way.
  std::lock_guard lock(mu);
  if (!sesionActiva) return fallo("No hay sesión activa");
  if (rol != kRolHost) return fallo("Solo el host puede expulsar");
  if (adminToken.empty()) return fallo("No se tiene token de administrador");

  // serverRequest would take mu again; the base is read here, under the lock.
  auto reply = send(peticionServidor(apiBase, "DELETE", rutaExpulsar(codigoActual, adminToken, clave)));
  if (!reply.ok()) return fallo(*reply.error);
  if (reply.value.status != 200) return fallo("Error en el servidor");
  return {{"ok", true}};
}

nlohmann::json App::ObtenerEstadoSesion() {
  std::lock_guard lock(mu);
  if (!sesionActiva) return {{"conectado", false}};
  return {{"conectado", true},
          {"codigo", codigoActual},
          {"virtual_ip", virtualIPActual},
          {"rol", rol},
          {"nombre", nombreActual}};
}

}  // namespace velmoriad::app
