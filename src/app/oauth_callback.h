#pragma once
// The one-shot loopback listener of a browser sign-in: an HTTP server on
// 127.0.0.1 (a port the system picks) whose only route, "/callback", receives
// the provider's redirect, answers the browser with a result page and hands the
// first outcome to the waiting sign-in.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/error.h"

namespace velmoriad::app {

struct CallbackOutcome {
  enum class Kind { kCode, kError, kTimeout };
  Kind kind = Kind::kTimeout;
  // The authorisation code, or the reason of a cancelled sign-in.
  std::string value;
};

class CallbackListener {
 public:
  // Only a callback carrying exactly this state can deliver a code.
  explicit CallbackListener(std::string expectedState);
  // Shuts the server down (see shutdown()).
  ~CallbackListener();
  CallbackListener(const CallbackListener&) = delete;
  CallbackListener& operator=(const CallbackListener&) = delete;

  // Binds 127.0.0.1:0 and serves on a task of its own; gives the port.
  Result<int> start();

  // The first callback's outcome, or kTimeout after `limit`. Callbacks that
  // come later still get their page; their outcome is dropped.
  CallbackOutcome wait(std::chrono::milliseconds limit);

  // Stops accepting at once and gives requests in progress at most 2 seconds;
  // the port is free afterwards. Safe to call more than once.
  void shutdown();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread serverTask_;
};

}  // namespace velmoriad::app
