// velmoriad-server: the coordination server's HTTP JSON API and the UDP relay
// in one process. TLS is left to a reverse proxy in front of it.
#include <signal.h>

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include "common/encoding.h"
#include "common/log.h"
#include "common/random.h"
#include "server/address_echo.h"
#include "server/account_side.h"
#include "server/http_api.h"
#include "server/relay.h"
#include "server/relay_router.h"
#include "server/room_routes.h"
#include "server/rooms.h"
#include "server/settings.h"
#include "server/store.h"

using namespace velmoriad;
using namespace velmoriad::server;

namespace {

// Removes quiet members about four times per timeout, at least once a second.
class Sweeper {
 public:
  Sweeper(RoomRegistry& rooms, std::chrono::milliseconds timeout)
      : rooms_(rooms),
        interval_(std::clamp(timeout / 4, std::chrono::milliseconds(20), std::chrono::milliseconds(1000))),
        thread_([this] { loop(); }) {}
  ~Sweeper() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    while (!wake_.wait_for(lock, interval_, [this] { return stopping_; })) {
      lock.unlock();
      if (auto removed = rooms_.sweep(Clock::now())) {
        log::line("[Servidor] " + std::to_string(removed) + " miembros inactivos eliminados");
      }
      lock.lock();
    }
  }

  RoomRegistry& rooms_;
  std::chrono::milliseconds interval_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << usage();
    return 0;
  }
  auto parsed = parseSettings(args);
  if (!parsed.ok()) {
    std::cerr << usage();
    log::fatal("[Servidor] " + *parsed.error);
  }
  const Settings settings = std::move(parsed.value);

  // SIGINT and SIGTERM are taken by one thread below; block them everywhere else.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto store = Store::open(settings.dbPath, serverMigrations());
  if (!store.ok()) log::fatal("[Servidor] Error abriendo la base de datos " + *store.error);
  // When this database first served, kept for the operator.
  if (auto err = store.value->exec("INSERT OR IGNORE INTO server_meta (key, value) "
                                   "VALUES ('created_at', strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))")) {
    log::fatal("[Servidor] Error escribiendo en la base de datos: " + *err);
  }
  log::line("[Servidor] Base de datos " + settings.dbPath + " en la versión " +
            std::to_string(store.value->schemaVersion()));

  auto bootBytes = secureRandomBytes(16);
  if (!bootBytes.ok()) log::fatal("[Servidor] Error generando el identificador de arranque: " + *bootBytes.error);
  const std::string bootId = hexEncode(bootBytes.value);

  RoomRegistry rooms(settings.memberTimeout);
  RelayRouter router;
  rooms.setObserver(&router);

  Relay relay(rooms, router);
  if (auto err = relay.start(settings.relayHost, settings.relayPort)) log::fatal("[RELAY] Error: " + *err);
  log::line("[RELAY] Escuchando en UDP " + settings.relayHost + ":" + std::to_string(settings.relayPort));

  HttpApi api(settings);
  addRoomRoutes(api, settings, rooms, bootId);
  addAddressEchoRoute(api, settings);
  AccountSide accountSide(settings, *store.value);
  accountSide.addRoutes(api);
  if (auto err = api.bind()) log::fatal("[Servidor] Error HTTP: " + *err);

  std::thread signalWaiter([&api, stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    log::line("[Servidor] Señal " + std::to_string(sig) + " recibida, deteniendo...");
    api.stop();
  });

  {
    Sweeper sweeper(rooms, settings.memberTimeout);
    log::line("[Servidor] Escuchando en http://" + settings.httpHost + ":" + std::to_string(settings.httpPort) +
              " (boot " + bootId + ")");
    api.run();
  }
  relay.stop();
  // The signal thread has returned if a signal stopped the server; otherwise
  // the listener failed and the process ends here.
  if (signalWaiter.joinable()) {
    pthread_kill(signalWaiter.native_handle(), SIGTERM);
    signalWaiter.join();
  }
  log::line("[Servidor] Detenido");
  return 0;
}
