/*
 * Starts a program directly with posix_spawnp, with stdin set to /dev/null. Its stdout and stderr
 * share one pipe, which is read until end of file. It then waits for the program to end and turns
 * a start failure, a nonzero exit or a fatal signal into the outcome's error text. The output
 * gathered is kept in every case except an empty argv or a pipe failure.
 */
#include "common/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

extern char** environ;

namespace velmoriad {

ProcessOutcome runProcess(const std::vector<std::string>& argv) {
  ProcessOutcome outcome;
  if (argv.empty()) {
    outcome.error = "exec: no command";
    return outcome;
  }
  int fds[2];
  // Both ends are close-on-exec so that neither leaks into the child. The dup2 copies placed on
  // stdout and stderr do not carry that flag, so only those copies survive the exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    outcome.error = std::string("pipe: ") + std::strerror(errno);
    return outcome;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    outcome.error = "fork/exec " + argv[0] + ": " + std::strerror(rc);
    return outcome;
  }

  char buf[4096];
  for (;;) {
    // Reading stops at end of file (n == 0) or at any error other than EINTR. The pipe is drained
    // before waiting so that a child with a lot of output never blocks on a full pipe.
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      outcome.output.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fds[0]);

  int status = 0;
  // Retries only on EINTR. If any other wait failure occurs, the output read so far is returned
  // with the "wait:" error.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      outcome.error = std::string("wait: ") + std::strerror(errno);
      return outcome;
    }
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) != 0) outcome.error = "exit status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    outcome.error = std::string("signal: ") + ::strsignal(WTERMSIG(status));
  }
  return outcome;
}

}  // namespace velmoriad
