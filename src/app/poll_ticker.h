#pragma once
// The rhythm of a room's polling: ticks fall at start + k * interval. When a
// poll outlasts one or more ticks, one poll follows at once and the other
// missed ticks are dropped, so a slow server never causes a burst of polls
// and the rhythm resumes at the next regular tick.
#include <chrono>

namespace velmoriad::app {

class PollTicker {
 public:
  using Clock = std::chrono::steady_clock;

  PollTicker(Clock::time_point start, Clock::duration interval)
      : start_(start), interval_(interval), next_(start + interval) {}

  // When the next poll is due, given that the last one ended at `now`:
  // `now` itself when a tick fell meanwhile, else the next tick.
  Clock::time_point nextPoll(Clock::time_point now) {
    if (next_ <= now) {
      next_ = start_ + ((now - start_) / interval_ + 1) * interval_;
      return now;
    }
    Clock::time_point due = next_;
    next_ += interval_;
    return due;
  }

 private:
  Clock::time_point start_;
  Clock::duration interval_;
  Clock::time_point next_;
};

}  // namespace velmoriad::app
