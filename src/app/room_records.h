#pragma once
// The records of room sessions: the body with which a member registers in a
// room, the result of an entry as the page receives it, a member as the server
// lists it and as the page receives it, and the small text rules shared by the
// entry, polling and leaving code (code normalisation, request paths, replies).
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/http_client.h"
#include "common/error.h"

namespace velmoriad::app {

inline constexpr const char* kRolHost = "HOST";
inline constexpr const char* kRolCliente = "CLIENTE";

// The body of "/crear" and "/unirse/<code>". The server reads the keys in this
// order, so the body is written in it.
struct JugadorReq {
  std::string pubkey;
  std::string nombre;
  std::string endpointLocal;  // "<local address>:51820"
  std::string publicIP;
  std::string codigoForzado;  // left out of the body when empty

  std::string toJson() const;
};

// The result of CrearMundo, UnirseAMundo and EntrarSalaPermanente. "ok",
// "codigo" and "virtual_ip" are always present; "rol", "nombre" and "error"
// only when they hold something.
struct ResultadoConexion {
  bool ok = false;
  std::string codigo;
  std::string virtualIP;
  std::string rol;
  std::string nombre;
  std::string error;

  static ResultadoConexion fallo(std::string message) {
    ResultadoConexion r;
    r.error = std::move(message);
    return r;
  }
};
void to_json(nlohmann::json& out, const ResultadoConexion& r);

// A member as the server lists it; fields that are not JSON strings read as
// empty. `rol` is not read from the record but given by where it stood.
struct JugadorServidor {
  std::string pubkey;
  std::string nombre;
  std::string virtualIP;
  std::string endpointLocal;
  std::string publicIP;
  std::string endpoint;
  std::string rol;
};

// A member as the page receives it (every key always present).
struct EstadoPeer {
  std::string pubkey;
  std::string nombre;
  std::string virtualIP;
  std::string endpoint;
  std::string rol;
  bool esYo = false;
};
void to_json(nlohmann::json& out, const EstadoPeer& p);

// The room as the page receives it with "sala:actualizada".
struct EstadoSala {
  std::string codigo;
  std::vector<EstadoPeer> miembros;
};
void to_json(nlohmann::json& out, const EstadoSala& s);

// What the server granted on an entry, before the tunnel starts.
struct PlazaEnSala {
  std::string codigo;
  std::string virtualIP;
  std::string udpToken;
  std::string rol;         // kRolHost or kRolCliente
  std::string adminToken;  // the host's; empty for a client
  nlohmann::json host;     // a client's: the host's member record
};

// A room code as typed or as a slug: trimmed and upper-cased.
std::string normalizarCodigo(const std::string& typed);

// Paths of the room endpoints, with the code as one escaped path segment and
// query values escaped as query components.
std::string rutaUnirse(const std::string& codigo);
std::string rutaEstado(const std::string& codigo);
std::string rutaCerrarComoHost(const std::string& codigo, const std::string& adminToken);
std::string rutaCerrarMiembro(const std::string& codigo, const std::string& pubkey);
std::string rutaExpulsar(const std::string& codigo, const std::string& adminToken,
                         const std::string& pubkey);

// A request to the coordination server at `base`, marked to be stamped with the
// client's version and API key; a JSON body gets its content type.
HttpRequest peticionServidor(const std::string& base, const std::string& method, const std::string& path,
                             const std::string& jsonBody = "");

// The body parsed as one JSON object; the parser's message otherwise (a
// value of another kind is refused as well).
Result<nlohmann::json> parseJsonObject(const std::string& body);

// The first of `keys` that is missing or not a JSON string, if any.
std::optional<std::string> firstNonStringKey(const nlohmann::json& object,
                                             const std::vector<std::string>& keys);

// The checks of a join reply ("virtual_ip", "host", "udp_token") and of a
// creation reply ("codigo" when `conCodigo`, "virtual_ip", "admin_token",
// "udp_token"), in that order: the "Respuesta incompleta" text of the first
// key that is missing or of the wrong kind.
Error comprobarRespuestaUnion(const nlohmann::json& respuesta);
Error comprobarRespuestaCreacion(const nlohmann::json& respuesta, bool conCodigo);

// The value under `key` when it is a JSON string, else the empty text.
std::string stringAt(const nlohmann::json& object, const std::string& key);

// "Servidor devolvió error <status>: <body>".
std::string servidorDevolvioError(int status, const std::string& body);

}  // namespace velmoriad::app
