#include "app/polling_tasks.h"

namespace velmoriad::app {

PollingTasks::~PollingTasks() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(m_);
    tasks.swap(tasks_);
  }
  // Each jthread asks its task to stop and joins it as it goes away.
  for (auto& task : tasks) task.thread.request_stop();
  tasks.clear();
}

void PollingTasks::start(std::stop_source source, std::function<void(std::stop_token)> body) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(m_);
  joinFinished();
  tasks_.push_back({std::jthread([source, body = std::move(body), done](std::stop_token own) mutable {
                      // Stopping the thread (the owner going away) cancels the
                      // session's token as well.
                      std::stop_callback forward(own, [&source] { source.request_stop(); });
                      body(source.get_token());
                      done->store(true);
                    }),
                    done});
}

std::size_t PollingTasks::count() {
  std::lock_guard lock(m_);
  joinFinished();
  return tasks_.size();
}

void PollingTasks::joinFinished() {
  // A finished task has only its last instructions left, so joining it is
  // immediate; tasks still polling are left alone.
  tasks_.remove_if([](const Task& task) { return task.done->load(); });
}

}  // namespace velmoriad::app
