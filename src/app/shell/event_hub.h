#pragma once
// The headless shell's side of App's events: every event goes to each open
// Server-Sent Events stream as one frame ("event: <name>" and "data: <JSON>").
// A slow or absent reader never blocks App: each stream has its own queue.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "app/shell_context.h"

namespace velmoriad::app {

class EventStream {
 public:
  enum class Next { kFrame, kIdle, kClosed };
  // The next frame, kIdle when none came within `wait`, kClosed once the hub
  // closed (frames queued before that are still handed out first).
  Next next(std::string& frame, std::chrono::milliseconds wait);

 private:
  friend class EventHub;
  void push(const std::string& frame);
  void close();

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> frames_;
  bool closed_ = false;
};

class EventHub : public ShellContext {
 public:
  void emitEvent(const std::string& name, const nlohmann::json& data) override;
  // Without a window the browser is opened through xdg-open when present; the
  // failure is only logged.
  void openBrowser(const std::string& url) override;

  std::shared_ptr<EventStream> subscribe();
  void unsubscribe(const std::shared_ptr<EventStream>& stream);
  // Ends every stream; later subscriptions start closed.
  void close();

  // One SSE frame.
  static std::string frame(const std::string& name, const nlohmann::json& data);

 private:
  std::mutex m_;
  std::set<std::shared_ptr<EventStream>> streams_;
  bool closed_ = false;
};

}  // namespace velmoriad::app
