#include "server/login_throttle.h"

#include <algorithm>

namespace velmoriad::server {

std::chrono::milliseconds LoginThrottle::delayAfter(int failures) const {
  int over = failures - settings_.throttleAfterFailures;
  if (over < 0) return std::chrono::milliseconds(0);
  auto delay = settings_.throttleBaseDelay;
  for (int i = 0; i < over && delay < settings_.throttleMaxDelay; ++i) delay *= 2;
  return std::min(delay, settings_.throttleMaxDelay);
}

std::chrono::milliseconds LoginThrottle::waitFor(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::chrono::milliseconds(0);
  auto readyAt = it->second.lastFailure + delayAfter(it->second.failures);
  if (readyAt <= now) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(readyAt - now);
}

void LoginThrottle::failed(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (entries_.size() >= 100000) forgetOld(now);
  auto& e = entries_[key];
  // A failure long after the previous ones starts a new count.
  if (e.failures > 0 && now - e.lastFailure > settings_.throttleMaxDelay) e.failures = 0;
  e.failures = std::min(e.failures + 1, 1000);
  e.lastFailure = now;
}

void LoginThrottle::succeeded(const std::string& key) {
  std::lock_guard lock(mu_);
  entries_.erase(key);
}

// Keeps the table bounded: addresses quiet for longer than the longest wait
// have nothing left to slow down.
void LoginThrottle::forgetOld(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& item) {
    return now - item.second.lastFailure > settings_.throttleMaxDelay;
  });
}

}  // namespace velmoriad::server
