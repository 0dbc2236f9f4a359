/*
 * Runs a program for a test with posix_spawnp: the test's environment with chosen variables
 * replaced, stdin from /dev/null, and stdout and stderr appended to one log file that output()
 * reads. wait() polls waitpid and keeps the first status it gets, which signal(), later waits and
 * the destructor rely on. waitUntil polls a condition, and TempDir makes and removes a temporary
 * directory.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace velmoriad::testing {

ChildProcess::ChildProcess(std::vector<std::string> argv, std::filesystem::path logFile,
                           std::map<std::string, std::string> env, std::filesystem::path workDir)
    : logFile_(std::move(logFile)) {
  std::vector<std::string> envStrings;
  // Inherited entries whose name also appears in env are dropped, so e.g. an env entry for LANG
  // replaces the inherited LANG instead of adding a second one.
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto key = entry.substr(0, entry.find('='));
    if (!env.count(key)) envStrings.push_back(entry);
  }
  for (auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // O_APPEND keeps earlier content, so several processes sharing a log file add to it in turn.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile_.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  // stderr becomes a copy of stdout, so both streams land in the log in the order written.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
  int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

ChildProcess::~ChildProcess() {
  // A stored status means the child was already reaped, so its PID must not be signalled or waited
  // for again.
  if (status_) return;
  signal(SIGKILL);
  wait(std::chrono::seconds(5));
}

void ChildProcess::signal(int sig) {
  if (!status_ && pid_ > 0) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  // waitpid can collect a child only once, so the stored status answers every later call.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A child ended by a signal reports 128 plus its number, e.g. SIGKILL gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string ChildProcess::output() const {
  std::ifstream in(logFile_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tried before any sleep, so one that already holds returns true at once.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmoriad-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace velmoriad::testing
