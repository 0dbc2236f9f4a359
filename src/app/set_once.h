#pragma once
// A field written once by start-up while other tasks may already read it:
// readers see the empty value until the write is complete, then the value, and
// never a value half written.
#include <atomic>
#include <utility>

namespace velmoriad::app {

template <class T>
class SetOnce {
 public:
  // Only the first call stores; later calls are ignored.
  void set(T value) {
    if (claimed_.exchange(true)) return;
    value_ = std::move(value);
    ready_.store(true, std::memory_order_release);
  }

  bool isSet() const { return ready_.load(std::memory_order_acquire); }

  // The value once set, else the empty value.
  const T& get() const {
    static const T empty{};
    return isSet() ? value_ : empty;
  }

 private:
  T value_{};
  std::atomic<bool> claimed_{false};
  std::atomic<bool> ready_{false};
};

}  // namespace velmoriad::app
