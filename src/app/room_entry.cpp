// Entering an ad-hoc room: CrearMundo makes this computer a new room's host,
// UnirseAMundo joins a room by its code as a client. Also the steps every entry
// shares (the guard, and everything after the server granted a place) and the
// clean-up of a place whose tunnel could not start.
#include "app/app.h"
#include "app/greeting.h"
#include "common/log.h"

namespace velmoriad::app {
namespace {

// Both ad-hoc entries answer with this when tomarGuardaEntrada refuses.
const char* const kOperacionEnCurso = "Operación en curso.";

// Clears the entry guard on every way out of an entry.
class GuardaEntrada {
 public:
  // The release runs in the destructor, so it happens on each return after the guard was taken.
  // Copying is deleted so that it runs only once per entry.
  explicit GuardaEntrada(std::function<void()> soltar) : soltar_(std::move(soltar)) {}
  ~GuardaEntrada() { soltar_(); }
  GuardaEntrada(const GuardaEntrada&) = delete;
  GuardaEntrada& operator=(const GuardaEntrada&) = delete;

 private:
  std::function<void()> soltar_;
};

}  // namespace

// Refuses, under mu, when a session is already active or another entry is under way. An entry
// holds enProgreso until it returns, and a successful one sets sesionActiva before that. Once a
// room is entered, further entries keep being refused.
bool App::tomarGuardaEntrada() {
  std::lock_guard lock(mu);
  if (sesionActiva || enProgreso) return false;
  enProgreso = true;
  return true;
}

// Clears only enProgreso; sesionActiva, if a successful entry set it, stays until the session
// ends.
void App::soltarGuardaEntrada() {
  std::lock_guard lock(mu);
  enProgreso = false;
}

JugadorReq App::miJugadorReq(const std::string& nombre, const std::string& codigoForzado) {
  return {pubKey.get(), nombre, localIP.get() + ":" + std::to_string(kRelayPort), publicIP(), codigoForzado};
}

// relayIP is shared state, so it is copied out under mu.
std::string App::relayActual() {
  std::lock_guard lock(mu);
  return relayIP;
}

// The steps run in this order: greeting through the relay, resetting the known peers, starting the
// daemon, publishing the session, starting the polling. If the daemon fails to start, the session
// stays inactive and its error text is returned. On success no error is returned.
Error App::iniciarSesionSala(const PlazaEnSala& plaza, const std::string& nombre,
                             const std::function<std::string(const std::string&, const std::string&)>& logFallo) {
  const std::string clave = pubKey.get();
  // The greeting goes out from the tunnel's port and is over, its socket
  // closed, before the daemon starts the tunnel on that port.
  const std::string endpoint = perforarCGNAT(relayActual(), plaza.codigo, plaza.rol, clave, plaza.udpToken);
  // Emptied before any peer is added, so keys handed over in a previous session do not stop the
  // same peers reaching this tunnel.
  reiniciarPeersConocidos();

  if (auto error = activarDaemon(plaza.virtualIP, privateKeyHex(privKey.get()))) {
    log::line(logFallo(plaza.codigo, *error));
    // The failed place is released on the server: a host closes the room with its admin token, and
    // a client leaves with its own key.
    if (plaza.rol == kRolHost) {
      limpiarSalaFallida(plaza.codigo, plaza.adminToken, "");
    } else {
      limpiarSalaFallida(plaza.codigo, "", clave);
    }
    return "Error al activar daemon: " + *error;
  }

  // The polling task and cancelPoll hold the same stop source, so ending the session stops that
  // task.
  std::stop_source polling;
  {
    // One locked section: a reader sees either no session or all of this one.
    std::lock_guard lock(mu);
    sesionActiva = true;
    codigoActual = plaza.codigo;
    pubKeyActual = clave;
    virtualIPActual = plaza.virtualIP;
    nombreActual = nombre;
    rol = plaza.rol;
    // A client stores no admin token, so ExpulsarCliente refuses for it.
    adminToken = plaza.rol == kRolHost ? plaza.adminToken : "";
    cancelPoll = [polling]() mutable { polling.request_stop(); };
  }

  // Copied because plaza belongs to the caller and the polling task outlives this call.
  const std::string codigo = plaza.codigo;
  if (plaza.rol == kRolHost) {
    // A host's peers all come from the polling.
    pollingTasks_.start(polling, [this, codigo, endpoint](std::stop_token cancelado) {
      buclePollingHost(std::move(cancelado), codigo, endpoint);
    });
  } else {
    // The host is a peer before the first poll.
    JugadorServidor host = normalizarJugador(plaza.host, kRolHost);
    asegurarPeerDaemon(host.pubkey, endpoint, host.virtualIP);
    pollingTasks_.start(polling, [this, codigo, endpoint](std::stop_token cancelado) {
      buclePollingCliente(std::move(cancelado), codigo, endpoint);
    });
  }
  return std::nullopt;
}

// The admin token takes precedence over the key, and with both empty nothing is sent. A failed
// request is only logged.
void App::limpiarSalaFallida(const std::string& codigo, const std::string& token, const std::string& clave) {
  std::string ruta;
  if (!token.empty()) {
    ruta = rutaCerrarComoHost(codigo, token);
  } else if (!clave.empty()) {
    ruta = rutaCerrarMiembro(codigo, clave);
  } else {
    return;
  }
  // Any status counts as done; it is only written to the log.
  auto reply = send(peticionServidor(serverBase(), "DELETE", ruta));
  if (!reply.ok()) {
    log::line("[WARN] No se pudo limpiar la sala huérfana " + codigo +
              " en el servidor (quedará hasta que expire por tiempo): " + *reply.error);
    return;
  }
  log::line("[LIMPIEZA] Sala " + codigo + " limpiada en el servidor tras fallo local activando el daemon (status " +
            std::to_string(reply.value.status) + ")");
}

// Makes this computer the host of a new room whose code the server chooses. The steps after the
// server's answer are shared with the other entries through iniciarSesionSala.
ResultadoConexion App::CrearMundo(const std::string& nombre) {
  esperarIP();
  if (!tomarGuardaEntrada()) return ResultadoConexion::fallo(kOperacionEnCurso);
  GuardaEntrada guarda([this] { soltarGuardaEntrada(); });

  if (!checkDaemon()) return ResultadoConexion::fallo("El motor Velmoriad no responde.");

  // No forced code is given, so the room's code is read from the reply below.
  JugadorReq jugador = miJugadorReq(nombre);
  const std::string base = serverBase();
  log::line("[DEBUG] Creando sala en " + base + "/crear");
  auto reply = send(peticionServidor(base, "POST", "/crear", jugador.toJson()));
  if (!reply.ok()) {
    log::line("[ERROR] Error al llamar a /crear: " + *reply.error);
    return ResultadoConexion::fallo("Servidor fuera de línea: " + *reply.error);
  }
  // A non-200 status is turned into a message by servidorDevolvioError from the status and body.
  // No place was granted, so nothing is cleaned up.
  if (reply.value.status != 200) {
    return ResultadoConexion::fallo(servidorDevolvioError(reply.value.status, reply.value.body));
  }
  auto respuesta = parseJsonObject(reply.value.body);
  if (!respuesta.ok()) return ResultadoConexion::fallo("Respuesta inválida del servidor: " + *respuesta.error);
  if (auto error = comprobarRespuestaCreacion(respuesta.value, true)) return ResultadoConexion::fallo(*error);

  PlazaEnSala plaza;
  plaza.codigo = respuesta.value["codigo"].get<std::string>();
  plaza.virtualIP = respuesta.value["virtual_ip"].get<std::string>();
  plaza.adminToken = respuesta.value["admin_token"].get<std::string>();
  plaza.udpToken = respuesta.value["udp_token"].get<std::string>();
  plaza.rol = kRolHost;
  auto error = iniciarSesionSala(plaza, nombre, [](const std::string& codigo, const std::string& e) {
    return "[ERROR] Fallo activando el daemon tras crear la sala " + codigo + ": " + e +
           ". Limpiando sala en el servidor...";
  });
  if (error) return ResultadoConexion::fallo(*error);

  log::line("[INFO] Sala creada con éxito: " + plaza.codigo + ", VIP: " + plaza.virtualIP);
  ResultadoConexion result;
  result.ok = true;
  result.codigo = plaza.codigo;
  result.virtualIP = plaza.virtualIP;
  return result;
}

// Joins an existing room as a client. Unlike CrearMundo, the session code is the typed one after
// normalisation, not a value from the reply.
ResultadoConexion App::UnirseAMundo(const std::string& codigoTecleado, const std::string& nombre) {
  esperarIP();
  if (!tomarGuardaEntrada()) return ResultadoConexion::fallo(kOperacionEnCurso);
  GuardaEntrada guarda([this] { soltarGuardaEntrada(); });

  if (!checkDaemon()) return ResultadoConexion::fallo("Motor Velmoriad no responde.");

  // The server decides what an empty or odd code means; only its form is
  // normalised here.
  const std::string codigo = normalizarCodigo(codigoTecleado);
  JugadorReq jugador = miJugadorReq(nombre);
  const std::string base = serverBase();
  log::line("[DEBUG] Uniendo a sala " + codigo + " en " + base + "/unirse");
  auto reply = send(peticionServidor(base, "POST", rutaUnirse(codigo), jugador.toJson()));
  if (!reply.ok()) {
    log::line("[ERROR] Error al llamar a /unirse: " + *reply.error);
    return ResultadoConexion::fallo("Error de red: " + *reply.error);
  }
  // Any status but 200 ends the entry with servidorDevolvioError's text, before any local state
  // changes.
  if (reply.value.status != 200) {
    return ResultadoConexion::fallo(servidorDevolvioError(reply.value.status, reply.value.body));
  }
  auto respuesta = parseJsonObject(reply.value.body);
  if (!respuesta.ok()) return ResultadoConexion::fallo("Respuesta inválida: " + *respuesta.error);
  if (auto error = comprobarRespuestaUnion(respuesta.value)) return ResultadoConexion::fallo(*error);

  PlazaEnSala plaza;
  plaza.codigo = codigo;
  plaza.virtualIP = respuesta.value["virtual_ip"].get<std::string>();
  plaza.udpToken = respuesta.value["udp_token"].get<std::string>();
  // The host's record goes along, so iniciarSesionSala can add the host as a peer before the first
  // poll.
  plaza.host = respuesta.value["host"];
  plaza.rol = kRolCliente;
  auto error = iniciarSesionSala(plaza, nombre, [](const std::string& c, const std::string& e) {
    return "[ERROR] Fallo activando el daemon tras unirse a la sala " + c + ": " + e +
           ". Saliendo de la sala en el servidor...";
  });
  if (error) return ResultadoConexion::fallo(*error);

  log::line("[INFO] Cliente unido a sala " + codigo + ", VIP: " + plaza.virtualIP);
  ResultadoConexion result;
  result.ok = true;
  result.codigo = codigo;
  result.virtualIP = plaza.virtualIP;
  return result;
}

}  // namespace velmoriad::app
