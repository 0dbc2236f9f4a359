#pragma once
// A helper program that lives no longer than the daemon: the kernel kills it
// when the daemon dies (even by SIGKILL), and it is reaped as soon as it ends,
// so it never lingers as a zombie.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"

namespace velmoriad::wg {

class ChildProcess {
 public:
  using LineHandler = std::function<void(const std::string&)>;

  // Starts `program` (an absolute path) with `args` (argv[0] included) and the
  // daemon's environment plus `extraEnv` ("NAME=value"). `passFd`, when not -1,
  // becomes descriptor 3 of the child; no other descriptor of the daemon is
  // inherited. Every line the child writes to standard output or standard
  // error goes to `onLine`, from a thread of its own.
  static Result<std::unique_ptr<ChildProcess>> start(const std::string& program,
                                                     const std::vector<std::string>& args,
                                                     const std::vector<std::string>& extraEnv,
                                                     int passFd, LineHandler onLine);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const;
  // SIGTERM, then SIGKILL after `grace`; returns once the child is reaped.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

 private:
  ChildProcess(pid_t pid, int pidfd, int outputFd, LineHandler onLine);
  void readOutput(LineHandler onLine);

  pid_t pid_;
  int pidfd_;
  int outputFd_;
  std::thread reader_;
};

// The absolute path of `name` on PATH, if it is there.
Result<std::string> findOnPath(const std::string& name);

}  // namespace velmoriad::wg
