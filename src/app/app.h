#pragma once
// App: the desktop program's one application object. The shell (window or
// headless bridge) calls its bound methods, several at once, from tasks of its
// own; background tasks (public address, room polling) work on the same record.
//
// Each concern keeps its methods in a file of its own:
//   lifecycle.cpp        startup, shutdown
//   public_address.cpp   the public-address task, esperarIP, myPublicIP's guard
//   local_address.cpp    getLocalIP
//   info.cpp             ObtenerInfo
//   server_requests.cpp  requests to the coordination server (base, stamping mark)
//   server_selection.cpp CambiarServidor (normalizarServidor, obtenerRelayIP are
//                        free functions in server_selection.h)
//   daemon_bridge.cpp    the client's side of the daemon's control interface
//   greeting.h/.cpp      perforarCGNAT, a free function
//   authenticated_request.cpp  peticionAutenticada
//   auth_request.cpp     postAuth
//   saved_session.cpp    the saved sign-in file
//   accounts.cpp         password accounts, aplicarSesionUsuario, sign-out, profile
//   browser_sign_in.cpp  sign-in with Google or GitHub through the browser
//   organisations.cpp    organisations and their members
//   permanent_rooms.cpp  permanent rooms; sections.cpp: their groups
//   room_entry.cpp       CrearMundo, UnirseAMundo, the entry steps they share,
//                        limpiarSalaFallida
//   permanent_room_entry.cpp  EntrarSalaPermanente
//   room_polling.cpp     the room's polling task, refrescarSalaCompleta
//   peer_sync.cpp        the known-peer set and the peers handed to the daemon
//   room_leaving.cpp     desconectar, Desconectar, ExpulsarCliente,
//                        ObtenerEstadoSesion
//   room_records.h/.cpp  the room records and their text rules
// Room sessions and accounts add their declarations below and their own files.
//
// Locks: `mu`, `knownPeersMu` and `authMu` are independent and no code holds
// two of them at once; `myPublicIPMu` and `daemonTokenMu` guard one field each
// and are held only while that field is copied or replaced. No lock is held
// across a network request unless a method says so.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <stop_token>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/account_records.h"
#include "app/http_client.h"
#include "app/oauth_provider.h"
#include "app/org_records.h"
#include "app/one_time_signal.h"
#include "app/polling_tasks.h"
#include "app/room_records.h"
#include "app/set_once.h"
#include "app/settings.h"
#include "app/shell_context.h"
#include "app/wireguard_keys.h"
#include "common/error.h"

namespace velmoriad::app {

// Knobs for tests only; the program always runs with the defaults.
struct AppSeams {
  // How long a wait for the public address lasts before it goes on with 0.0.0.0.
  std::chrono::milliseconds publicAddressWait{5000};
  // Where the daemon's token file is read; empty: beside the executable.
  std::filesystem::path daemonTokenPath;
  // Where the saved sign-in is kept; empty: beside the executable.
  std::filesystem::path sessionTokenPath;
  // How long a browser sign-in waits for the provider's callback.
  std::chrono::milliseconds browserSignInWait{120000};
  // How often a host's and a client's room polling asks for the room's state.
  std::chrono::milliseconds hostPollInterval{1000};
  std::chrono::milliseconds clientPollInterval{6000};
};

// The daemon's control interface (loopback only).
inline constexpr const char* kDaemonBase = "http://127.0.0.1:51400";
inline constexpr const char* kDaemonTokenFile = "velmoriad_daemon.token";
inline constexpr const char* kDaemonTokenHeader = "X-Velmoriad-Token";
// The port of the relay and of the tunnel.
inline constexpr int kRelayPort = 51820;

class App {
 public:
  explicit App(Settings settings, AppSeams seams = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- Fields -------------------------------------------------------------
  // Events to the page and the browser; parent of each room's polling task.
  SetOnce<std::shared_ptr<ShellContext>> ctx;

  // Guards the room-session fields and the server fields.
  std::mutex mu;
  bool sesionActiva = false;
  bool enProgreso = false;
  std::string codigoActual;
  std::string pubKeyActual;
  std::string virtualIPActual;
  std::string nombreActual;
  std::string rol;  // "HOST" or "CLIENTE"
  std::string adminToken;
  std::function<void()> cancelPoll;  // ends the room's polling task; empty when none
  // "https://host[:port]" or "http://host:port"; no trailing slash.
  std::string apiBase;

  // This computer's public address as the echo service gave it, or "0.0.0.0".
  // Read and written only through publicIP()/setPublicIP().
  std::string myPublicIP;
  std::mutex myPublicIPMu;

  SetOnce<std::string> localIP;
  SetOnce<PrivateKey> privKey;
  SetOnce<std::string> pubKey;  // standard base64, 44 characters

  // The daemon's token as last read; empty until a read succeeds.
  std::string daemonToken;
  std::mutex daemonTokenMu;

  // The one HTTP client: 10 seconds per whole request, stamped for the
  // coordination server. Built with the object, so it exists for every caller.
  const std::shared_ptr<HttpTransport> httpClient;

  std::string relayIP;       // "address:51820", guarded by mu
  std::string serverBootID;  // guarded by mu
  SetOnce<std::shared_ptr<OneTimeSignal>> ipReady;
  std::string servidorActual;  // the host alone; guarded by mu

  std::mutex knownPeersMu;
  std::set<std::string> knownPeers;

  // Guards the three account fields and nothing else.
  std::mutex authMu;
  std::string sesionToken;
  std::string usuarioEmail;
  std::string usuarioNombre;

  // ---- Authenticated request (authenticated_request.cpp) -----------------
  struct AuthenticatedReply {
    std::optional<nlohmann::json> object;  // the reply body, when it is a JSON object
    int status = 0;                        // 0 when the request failed
    Error error;                           // why the request was not sent or answered
  };
  // `method` + apiBase + `path`, with the session's bearer token when one is
  // held. The status is the caller's to judge.
  AuthenticatedReply peticionAutenticada(const std::string& method, const std::string& path,
                                         const std::optional<nlohmann::json>& body = std::nullopt);

  // ---- Start-up and shutdown (lifecycle.cpp) -----------------------------
  // Runs once, on a task of its own; bound methods may run meanwhile.
  void startup(std::shared_ptr<ShellContext> context);
  // Leaves the current room when one is active; the daemon keeps running.
  void shutdown();

  // ---- Public address (public_address.cpp) -------------------------------
  // Returns when the public address is known, or after the wait's limit.
  void esperarIP();
  std::string publicIP();
  void setPublicIP(const std::string& address);

  // ---- Local address (local_address.cpp) ---------------------------------
  // The local IPv4 address on the default route; empty when there is no route.
  static std::string getLocalIP();

  // ---- Bound: information (info.cpp) -------------------------------------
  nlohmann::json ObtenerInfo();

  // ---- Coordination server requests (server_requests.cpp) ----------------
  // The base to which request paths are appended: apiBase, or the default
  // server's while start-up has not set it yet.
  std::string serverBase();
  // A request to the coordination server (stamped on its way out); a JSON
  // body gets "Content-Type: application/json".
  HttpRequest serverRequest(const std::string& method, const std::string& path,
                            const std::string& jsonBody = "");
  Result<HttpReply> send(const HttpRequest& request) { return httpClient->roundTrip(request); }

  // ---- Bound: server selection (server_selection.cpp) --------------------
  nlohmann::json CambiarServidor(const std::string& servidor);

  // ---- Daemon bridge (daemon_bridge.cpp) ---------------------------------
  std::filesystem::path getTokenPath() const;
  Error leerTokenDaemon();
  // POST with the token; the status is the caller's to judge. No body: empty.
  Result<HttpReply> daemonPost(const std::string& path,
                               const std::optional<std::string>& body = std::nullopt);
  bool checkDaemon();
  Error activarDaemon(const std::string& virtualIP, const std::string& privateKeyHexText);
  void agregarPeerDaemon(const std::string& publicKey, const std::string& endpoint,
                         const std::string& virtualIP);
  void desactivarDaemon();

  // ---- Sign-in request (auth_request.cpp) --------------------------------
  struct AuthPostReply {
    int status = 0;  // 0 when the request failed
    authAPIResponse reply;
    Error error;
  };
  // POST of a sign-in request, without the session's token.
  AuthPostReply postAuth(const std::string& path, const nlohmann::json& body);
  // apiBase, or the default server's base while it holds nothing.
  std::string authBase();

  // ---- Saved sign-in (saved_session.cpp) ---------------------------------
  std::filesystem::path getSessionPath() const;
  Error guardarSesionToken(const std::string& token);
  // The saved token, trimmed; empty when none is saved or it cannot be read.
  std::string leerSesionTokenGuardado();
  Error borrarSesionTokenGuardado();

  // ---- Accounts (accounts.cpp) -------------------------------------------
  void aplicarSesionUsuario(const std::string& token, const std::string& email,
                            const std::string& nombre);
  ResultadoLogin Registrarse(const std::string& email, const std::string& password,
                             const std::string& nombre);
  ResultadoLogin IniciarSesion(const std::string& email, const std::string& password);
  ResultadoLogin ObtenerSesionGuardada();
  void CerrarSesionUsuario();
  nlohmann::json GuardarConfiguracion(const std::string& nombre);

  // ---- Browser sign-in (browser_sign_in.cpp) -----------------------------
  ResultadoLogin IniciarSesionGoogle();
  ResultadoLogin IniciarSesionGithub();
  ResultadoLogin iniciarSesionOAuthAuthorizationCode(const OAuthProvider& provider);

  // ---- Organisations (organisations.cpp) ---------------------------------
  ResultadoOrg CrearOrganizacion(const std::string& nombre);
  ResultadoOrg UnirseOrganizacion(const std::string& codigoInvitacion);
  ResultadoOrganizacion GetOrganization(const std::string& orgID);
  ResultadoMiembros GetOrganizationMembers(const std::string& orgID);
  ResultadoMiembro UpdateOrganizationMemberRole(const std::string& orgID, const std::string& memberID,
                                                const std::string& newRole);
  nlohmann::json RemoveOrganizationMember(const std::string& orgID, const std::string& memberID);
  ResultadoInviteCode RegenerateOrganizationInviteCode(const std::string& orgID);
  nlohmann::json DeleteOrganization(const std::string& orgID);

  // ---- Permanent rooms (permanent_rooms.cpp) and sections (sections.cpp) -
  ResultadoSalasPermanentes ListarSalasPermanentes(const std::string& orgID);
  ResultadoSalaPermanente CrearSalaPermanente(const std::string& orgID, const std::string& nombre,
                                              const std::string& groupID);
  ResultadoSalaPermanente EditarSalaPermanente(const std::string& salaID, const std::string& nombre,
                                               bool activa);
  nlohmann::json EliminarSalaPermanente(const std::string& salaID);
  ResultadoGrupos ListarGrupos(const std::string& orgID);
  ResultadoGrupo CrearGrupo(const std::string& orgID, const std::string& nombre,
                            const std::string& descripcion);
  ResultadoGrupo EditarGrupo(const std::string& grupoID, const std::string& nombre,
                             const std::string& descripcion);
  nlohmann::json EliminarGrupo(const std::string& grupoID);

  // ---- Bound: entering a room (room_entry.cpp, permanent_room_entry.cpp) -
  ResultadoConexion CrearMundo(const std::string& nombre);
  ResultadoConexion UnirseAMundo(const std::string& codigo, const std::string& nombre);
  ResultadoConexion EntrarSalaPermanente(const std::string& salaID, const std::string& nombre);
  // Undoes the server side of an entry whose tunnel could not start: the host
  // closes the room with its token, a client leaves with its key.
  void limpiarSalaFallida(const std::string& codigo, const std::string& token, const std::string& clave);

  // ---- Room polling (room_polling.cpp) ------------------------------------
  void buclePollingHost(std::stop_token cancelado, const std::string& codigo, const std::string& endpoint);
  void buclePollingCliente(std::stop_token cancelado, const std::string& codigo, const std::string& endpoint);
  // One state request and what follows from it; false only when the request
  // failed in transport. `cancelado` is the polling task's token: a poll whose
  // session has ended acts on nothing.
  bool refrescarSalaCompleta(const std::string& codigo, const std::string& endpoint, bool esCliente,
                             std::stop_token cancelado = {});

  // ---- Peer synchronisation (peer_sync.cpp) -------------------------------
  static std::vector<JugadorServidor> extraerClientes(const nlohmann::json& estado);
  static JugadorServidor normalizarJugador(const nlohmann::json& registro, const std::string& rol);
  void reiniciarPeersConocidos();
  // Hands the member to the daemon once per session.
  void asegurarPeerDaemon(const std::string& clave, const std::string& endpoint, const std::string& virtualIP);

  // ---- Leaving, expelling, session status (room_leaving.cpp) --------------
  nlohmann::json desconectar(bool avisarServidor, const std::string& motivo);
  nlohmann::json Desconectar();
  nlohmann::json ExpulsarCliente(const std::string& clave);
  nlohmann::json ObtenerEstadoSesion();

  const Settings& settings() const { return settings_; }

 private:
  void runPublicAddressTask(std::shared_ptr<OneTimeSignal> ready);

  const Settings settings_;
  const AppSeams seams_;
  std::atomic<bool> startupCalled_{false};
  // Ends the public-address request when the object goes away.
  std::atomic<bool> stopping_{false};
  std::thread publicAddressTask_;

  // ---- Room sessions (room_entry.cpp, room_polling.cpp, room_leaving.cpp) -
  // The entry guard: true when no session is active and no other entry runs.
  bool tomarGuardaEntrada();
  void soltarGuardaEntrada();
  // The body with which this member registers in a room.
  JugadorReq miJugadorReq(const std::string& nombre, const std::string& codigoForzado = "");
  // A copy of relayIP, taken under mu.
  std::string relayActual();
  // The steps after the server granted a place: greeting, tunnel start (with
  // the clean-up when it fails), session fields, polling task. `logFallo`
  // gives the log line of a failed tunnel start from the code and the error.
  Error iniciarSesionSala(const PlazaEnSala& plaza, const std::string& nombre,
                          const std::function<std::string(const std::string&, const std::string&)>& logFallo);
  void buclePolling(std::stop_token cancelado, const std::string& codigo, const std::string& endpoint,
                        bool esCliente);
  // desconectar(false, motivo) for a polling task: only while the session is
  // still that task's own (its token `cancelado` not yet cancelled).
  void desconectarSiVigente(const std::stop_token& cancelado, const std::string& motivo);

  // Declared last so that it goes first: the tasks use the fields above.
  PollingTasks pollingTasks_;
};

}  // namespace velmoriad::app
