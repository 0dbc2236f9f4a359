#pragma once
// Owns the room polling tasks. A task is cancelled through its own stop
// source (kept by the session as `cancelPoll`) and may cancel itself from
// inside, so it cannot be joined where it is cancelled; the tasks are joined
// here instead: finished ones whenever a new one starts, and all of them (after
// a stop request) when the owner goes away.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace velmoriad::app {

class PollingTasks {
 public:
  PollingTasks() = default;
  PollingTasks(const PollingTasks&) = delete;
  PollingTasks& operator=(const PollingTasks&) = delete;
  // Stops every task still running and waits for it.
  ~PollingTasks();

  // Runs `body` on a task of its own with `source`'s token; the task also
  // stops when this object goes away.
  void start(std::stop_source source, std::function<void(std::stop_token)> body);

  // Tasks started and not yet joined (finished ones are joined lazily).
  std::size_t count();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void joinFinished();

  std::mutex m_;
  std::list<Task> tasks_;
};

}  // namespace velmoriad::app
