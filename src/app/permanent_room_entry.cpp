// Entering an organisation's permanent room: ask the server for access as the
// signed-in user, then join the live room whose code is the room's slug, or,
// when it is not live, create it under that code and become its host.
#include "app/app.h"
#include "common/encoding.h"
#include "common/log.h"

namespace velmoriad::app {
namespace {

// Shown when the create below answers 409: the slug's code was taken between the 404 and the
// create, so someone else activated the room. A retry would then find it live and join as a
// client.
const char* const kCarreraActivacion = "Alguien acaba de activar esta sala ahora mismo. Vuelve a intentarlo.";

}  // namespace

ResultadoConexion App::EntrarSalaPermanente(const std::string& salaID, const std::string& nombre) {
  // The public address goes into the join and create requests, so it is awaited before the entry
  // guard is taken.
  esperarIP();
  if (!tomarGuardaEntrada()) return ResultadoConexion::fallo("Operación en curso.");
  // Releases the guard on every return from here on, failures included, so a failed entry never
  // blocks the next one.
  struct Soltar {
    App* app;
    ~Soltar() { app->soltarGuardaEntrada(); }
  } soltar{this};

  if (!checkDaemon()) return ResultadoConexion::fallo("El motor Velmoriad no responde.");

  // Access is checked by room id as the signed-in user. The join and create below go through
  // peticionServidor and send instead.
  auto acceso = peticionAutenticada("POST", "/rooms/" + escapePathSegment(salaID) + "/join");
  if (acceso.error) return ResultadoConexion::fallo("Error de red: " + *acceso.error);
  // A reply without a JSON object reads as an empty one, so the "detail" lookup below still works
  // on a failure that has no body.
  const nlohmann::json respuestaAcceso = acceso.object.value_or(nlohmann::json::object());
  if (acceso.status != 200) {
    auto detail = respuestaAcceso.find("detail");
    if (detail != respuestaAcceso.end() && detail->is_string()) {
      return ResultadoConexion::fallo(detail->get<std::string>());
    }
    return ResultadoConexion::fallo("No se pudo validar el acceso a la sala.");
  }

  // A missing or non-object "sala" becomes an empty object, so the slug and name reads below run
  // on an object in every case.
  nlohmann::json sala = nlohmann::json::object();
  if (auto it = respuestaAcceso.find("sala"); it != respuestaAcceso.end() && it->is_object()) sala = *it;
  // The slug is normalised like a typed code, so every member entering this room asks for the same
  // live code.
  const std::string codigo = normalizarCodigo(stringAt(sala, "slug"));
  if (codigo.empty()) return ResultadoConexion::fallo("Respuesta incompleta: falta el identificador de la sala.");
  const std::string nombreSala = stringAt(sala, "name");

  const std::string base = serverBase();
  // Joining is tried first, and its status alone chooses the path: 200 joins as client, 404
  // activates the room as host, and anything else is reported.
  auto unirse = send(peticionServidor(base, "POST", rutaUnirse(codigo), miJugadorReq(nombre).toJson()));
  if (!unirse.ok()) return ResultadoConexion::fallo("Error de red: " + *unirse.error);

  PlazaEnSala plaza;
  plaza.codigo = codigo;
  if (unirse.value.status == 200) {
    // The room is live: join it as a client.
    auto respuesta = parseJsonObject(unirse.value.body);
    if (!respuesta.ok()) return ResultadoConexion::fallo("Respuesta inválida del servidor: " + *respuesta.error);
    if (auto error = comprobarRespuestaUnion(respuesta.value)) return ResultadoConexion::fallo(*error);
    plaza.virtualIP = respuesta.value["virtual_ip"].get<std::string>();
    plaza.udpToken = respuesta.value["udp_token"].get<std::string>();
    // The host's record is kept whole; iniciarSesionSala turns it into the first tunnel peer.
    plaza.host = respuesta.value["host"];
    plaza.rol = kRolCliente;
    auto error = iniciarSesionSala(plaza, nombre, [](const std::string& c, const std::string& e) {
      return "[ERROR] Fallo activando el daemon al unirse a la sala permanente " + c + ": " + e + ". Saliendo...";
    });
    if (error) return ResultadoConexion::fallo(*error);
    log::line("[INFO] Cliente unido a sala permanente " + codigo + ", VIP: " + plaza.virtualIP);
  } else if (unirse.value.status == 404) {
    // The room is not live: activate it under the slug's code, as its host.
    auto creacion =
        send(peticionServidor(base, "POST", "/crear", miJugadorReq(nombre, codigo).toJson()));
    // The create above passes the slug's code as miJugadorReq's codigoForzado, asking for the room
    // under that code rather than a new one.
    if (!creacion.ok()) return ResultadoConexion::fallo("Error de red: " + *creacion.error);
    if (creacion.value.status == 409) return ResultadoConexion::fallo(kCarreraActivacion);
    if (creacion.value.status != 200) {
      return ResultadoConexion::fallo(servidorDevolvioError(creacion.value.status, creacion.value.body));
    }
    auto respuesta = parseJsonObject(creacion.value.body);
    if (!respuesta.ok()) return ResultadoConexion::fallo("Respuesta inválida del servidor: " + *respuesta.error);
    // The reply's "codigo" is not read: the session's code is the slug's.
    if (auto error = comprobarRespuestaCreacion(respuesta.value, false)) return ResultadoConexion::fallo(*error);
    plaza.virtualIP = respuesta.value["virtual_ip"].get<std::string>();
    // Only the host keeps an admin token. iniciarSesionSala uses it to close the room on the
    // server if the daemon fails to start.
    plaza.adminToken = respuesta.value["admin_token"].get<std::string>();
    plaza.udpToken = respuesta.value["udp_token"].get<std::string>();
    plaza.rol = kRolHost;
    auto error = iniciarSesionSala(plaza, nombre, [](const std::string& c, const std::string& e) {
      return "[ERROR] Fallo activando el daemon como host de la sala permanente " + c + ": " + e +
             ". Limpiando sala...";
    });
    if (error) return ResultadoConexion::fallo(*error);
    log::line("[INFO] Sala permanente " + codigo + " activada como host. VIP: " + plaza.virtualIP);
  } else {
    // Any join status other than 200 or 404 ends the entry with servidorDevolvioError's text.
    return ResultadoConexion::fallo(servidorDevolvioError(unirse.value.status, unirse.value.body));
  }

  // Unlike an ad-hoc entry, the result also carries the role and the room's display name from the
  // access reply.
  ResultadoConexion result;
  result.ok = true;
  result.codigo = codigo;
  result.virtualIP = plaza.virtualIP;
  result.rol = plaza.rol;
  result.nombre = nombreSala;
  return result;
}

}  // namespace velmoriad::app
