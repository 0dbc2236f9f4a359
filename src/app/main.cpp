// velmoriad-app: the desktop program. With --headless it runs App without a
// window and serves its bound methods and events on 127.0.0.1 (see
// shell/headless_bridge.h):
//
//   velmoriad-app --headless [--port N] [--token T]
//
// The token may also come from VELMORIAD_BRIDGE_TOKEN; without either a random
// one is made and printed on the ready line, the only way a caller can learn it.
// The ready line, on standard output once the listener is bound:
//   velmoriad-app headless listening on 127.0.0.1:<port>[ token <token>]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/server_selection.h"
#include "app/settings.h"
#include "app/shell/event_hub.h"
#include "app/shell/headless_bridge.h"
#include "app/shell/method_table.h"
#include "common/log.h"
#include "common/paths.h"

using namespace velmoriad;
using namespace velmoriad::app;

namespace {

struct Options {
  bool headless = false;
  int port = 0;
  std::optional<std::string> token;
};

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "velmoriad-app: " << problem << "\n"
            << "usage: velmoriad-app --headless [--port N] [--token T]\n";
  std::exit(2);
}

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--headless") {
      options.headless = true;
    } else if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      long port = std::strtol(argv[++i], &end, 10);
      if (!end || *end != '\0' || port < 0 || port > 65535) usage("invalid port");
      options.port = static_cast<int>(port);
    } else if (arg == "--token" && i + 1 < argc) {
      options.token = argv[++i];
      if (options.token->empty()) usage("empty token");
    } else {
      usage("unknown argument " + arg);
    }
  }
  return options;
}

Settings loadOrDie() {
  auto settings = loadSettings(fileBesideExecutable(kSettingsFileName));
  if (!settings.ok()) log::fatal("[!] Error leyendo la configuración: " + *settings.error);
  if (auto server = defaultServerAddress(settings.value.defaultServer); !server.ok()) {
    log::fatal("[!] Error leyendo la configuración: " + *server.error);
  }
  return settings.value;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parseOptions(argc, argv);
  if (!options.headless) {
    log::fatal("Error al iniciar webview: esta compilación no incluye la ventana; usa --headless");
  }

  // Every task started from here on inherits the blocked signals; only the
  // main task receives them, through sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  Settings settings = loadOrDie();

  std::string token;
  bool generated = false;
  if (options.token) {
    token = *options.token;
  } else if (auto fromEnv = processEnvironment("VELMORIAD_BRIDGE_TOKEN"); fromEnv && !fromEnv->empty()) {
    token = *fromEnv;
  } else {
    auto made = generateBridgeToken();
    if (!made.ok()) log::fatal("Error al iniciar headless: " + *made.error);
    token = made.value;
    generated = true;
  }

  // Lives until the process ends: tasks may still hold it when main returns.
  auto* app = new App(std::move(settings));
  auto hub = std::make_shared<EventHub>();
  static const MethodTable table = buildMethodTable();
  auto* bridge = new HeadlessBridge(*app, table, hub, token);
  auto port = bridge->bind(options.port);
  if (!port.ok()) log::fatal("Error al iniciar headless: " + *port.error);

  bridge->start();
  std::thread([app, hub] { app->startup(hub); }).detach();

  std::string ready = "velmoriad-app headless listening on 127.0.0.1:" + std::to_string(port.value);
  if (generated) ready += " token " + token;
  std::cout << ready << std::endl;

  int received = 0;
  sigwait(&stopSignals, &received);
  app->shutdown();
  bridge->stop();
  std::cout.flush();
  // Start-up may still be waiting on a name lookup; nothing of it needs to end
  // cleanly, so the process leaves without running destructors under it.
  std::_Exit(0);
}
