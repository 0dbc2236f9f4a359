#pragma once
// A signal that fires once; any number of tasks may wait for it, and every wait
// after it fired returns at once.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velmoriad::app {

class OneTimeSignal {
 public:
  void fire() {
    {
      std::lock_guard lock(m_);
      fired_ = true;
    }
    cv_.notify_all();
  }

  bool fired() const {
    std::lock_guard lock(m_);
    return fired_;
  }

  // True when it fired within `limit`.
  bool waitFor(std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [this] { return fired_; });
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

}  // namespace velmoriad::app
