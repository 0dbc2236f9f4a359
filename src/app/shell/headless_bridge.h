#pragma once
// The headless shell: App's method table and events over HTTP on 127.0.0.1,
// for tests and tools that drive the program without a window.
//
//   POST /call/<Method>   body: JSON array of arguments -> 200 with the result
//                         as JSON; 404 unknown method; 400 bad body or arguments
//   GET  /events          Server-Sent Events: "event: <name>", "data: <JSON>"
//
// Every request must carry the bridge's token, as the header
// "X-Velmoriad-Bridge" or the query parameter "token" (401 otherwise), and a
// request with an Origin other than the bridge's own is refused (403): any web
// page in the user's browser can reach loopback addresses.
#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/shell/event_hub.h"
#include "app/shell/method_table.h"
#include "common/error.h"

namespace velmoriad::app {

inline constexpr const char* kBridgeTokenHeader = "X-Velmoriad-Bridge";
inline constexpr const char* kBridgeTokenQuery = "token";

class HeadlessBridge {
 public:
  HeadlessBridge(App& app, const MethodTable& table, std::shared_ptr<EventHub> hub, std::string token);
  ~HeadlessBridge();

  // Binds 127.0.0.1:`port` (0: a port the system picks) and returns the port.
  Result<int> bind(int port);
  // Serves on a task of its own; returns once requests are being accepted.
  // Call after bind().
  void start();
  // Ends the event streams and the listener, and waits for the serving task.
  void stop();

  int port() const { return port_; }

 private:
  bool originAllowed(const httplib::Request& request) const;
  bool tokenPresent(const httplib::Request& request) const;
  void handleCall(const httplib::Request& request, httplib::Response& response);
  void handleEvents(const httplib::Request& request, httplib::Response& response);

  App& app_;
  const MethodTable& table_;
  std::shared_ptr<EventHub> hub_;
  const std::string token_;
  httplib::Server server_;
  std::thread serving_;
  int port_ = 0;
};

// A fresh random bridge token (64 hexadecimal characters).
Result<std::string> generateBridgeToken();

}  // namespace velmoriad::app
