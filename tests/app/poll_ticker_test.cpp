// The polling rhythm: regular ticks, and after a poll that outlasted ticks one
// poll at once with the other missed ticks dropped.
#include <gtest/gtest.h>

#include "app/poll_ticker.h"

namespace velmoriad::app {
namespace {

using namespace std::chrono_literals;

TEST(PollTicker, KeepsTheRhythmAndNeverMakesUpMissedTicks) {
  const auto t0 = PollTicker::Clock::time_point{} + 1h;
  PollTicker ticker(t0, 100ms);
  struct Step {
    std::chrono::milliseconds pollEndedAt;  // after t0
    std::chrono::milliseconds nextPollAt;
  };
  const Step steps[] = {
      {10ms, 100ms},    // quick polls wait for the next tick
      {130ms, 200ms},   // a poll that takes a while still keeps to the ticks
      {560ms, 560ms},   // three ticks fell during this poll: one poll at once...
      {570ms, 600ms},   // ...and then the regular ticks again, nothing made up
      {600ms, 700ms},
      {750ms, 800ms},
      {1010ms, 1010ms}, // a single missed tick: likewise one poll at once
      {1020ms, 1100ms},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.pollEndedAt.count());
    EXPECT_EQ(ticker.nextPoll(t0 + s.pollEndedAt) - t0, s.nextPollAt);
  }
}

}  // namespace
}  // namespace velmoriad::app
