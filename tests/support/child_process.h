#pragma once
// A program started by a test: its standard output and error go to a file that
// the test can read, and it is ended (by its own PID) when the object goes away.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmoriad::testing {

class ChildProcess {
 public:
  // Starts argv[0] (looked up on PATH when it has no slash) in `workDir` with
  // extra environment variables.
  ChildProcess(std::vector<std::string> argv, std::filesystem::path logFile,
               std::map<std::string, std::string> env = {}, std::filesystem::path workDir = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Sends a signal if the process still runs.
  void signal(int sig);
  // Waits for the end; nothing if it did not end in time. The value is the exit
  // status, or 128 + signal number.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Everything the process wrote so far.
  std::string output() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path logFile_;
};

// Polls `condition` every 20 ms until it holds or `timeout` passes.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// A fresh empty directory under the system's temporary directory, removed by
// the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace velmoriad::testing
