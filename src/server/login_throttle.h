#pragma once
// Slows down guessing: after a number of failed sign-ins for one address,
// further attempts for it are refused until a wait has passed, and the wait
// doubles with every new failure. A success clears the address.
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

#include "server/account_settings.h"
#include "server/rooms.h"  // Clock

namespace velmoriad::server {

class LoginThrottle {
 public:
  explicit LoginThrottle(const AccountSettings& settings) : settings_(settings) {}

  // How long the caller must still wait before trying `key` again; zero when it may try now.
  std::chrono::milliseconds waitFor(const std::string& key, Clock::time_point now);
  void failed(const std::string& key, Clock::time_point now);
  void succeeded(const std::string& key);

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point lastFailure;
  };
  std::chrono::milliseconds delayAfter(int failures) const;
  void forgetOld(Clock::time_point now);

  const AccountSettings& settings_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace velmoriad::server
