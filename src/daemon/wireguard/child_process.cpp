/*
 * Starts a helper program as a child whose lifetime is tied to the daemon and passes its output
 * lines to a handler. start builds argv, a merged environment and high-numbered copies of the
 * descriptors before forking, lets the launcher thread fork so the death signal is bound to a
 * thread that never ends, and learns from a status pipe whether exec succeeded. Each ChildProcess
 * then owns a reader thread that splits the output into lines and reaps the child once the output
 * closes, while stop signals the child, through its pidfd when one could be opened, and joins that
 * thread.
 */
#include "daemon/wireguard/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>

extern char** environ;

namespace velmoriad::wg {
namespace {

// PR_SET_PDEATHSIG fires when the *thread* that forked the child ends, not the
// process. Request threads may come and go, so every fork happens on this one
// thread, which lives as long as the process.
class LauncherThread {
 public:
  static LauncherThread& instance() {
    // Leaked on purpose so the detached thread, which uses this object, can never see it destroyed
    // during exit.
    static LauncherThread* launcher = new LauncherThread;  // never destroyed
    return *launcher;
  }

  // Blocks the caller until the job has run on the launcher thread; the packaged_task's future
  // becomes ready when it has.
  void run(std::function<void()> job) {
    std::packaged_task<void()> task(std::move(job));
    auto done = task.get_future();
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.push_back(std::move(task));
    }
    cv_.notify_one();
    done.wait();
  }

 private:
  // The detached thread keeps this pointer, which stays valid because the instance is never
  // destroyed.
  LauncherThread() { std::thread([this] { loop(); }).detach(); }

  void loop() {
    for (;;) {
      std::packaged_task<void()> task;
      {
        std::unique_lock<std::mutex> lock(mu_);
        // The predicate guards against spurious wakeups; the task runs after the lock is released,
        // so other callers can queue meanwhile.
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        task = std::move(jobs_.front());
        jobs_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<void()>> jobs_;
};

// A descriptor number of at least 10, so that placing descriptors 0 to 3 in the
// child never overwrites a source that is still needed.
// Debian 12's <sys/pidfd.h> lacks C++ linkage, so the system calls are made directly.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int sendPidfdSignal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

int highDuplicate(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 10); }

void closeIfOpen(int fd) {
  if (fd >= 0) ::close(fd);
}

std::string startError(const std::string& program, int err) {
  return "fork/exec " + program + ": " + std::strerror(err);
}

}  // namespace

Result<std::string> findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  // An unset or empty PATH falls back to a fixed list of directories.
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // The bound includes dirs.size() so a trailing segment is visited; empty segments, as in "a::b"
  // or "a:", are skipped rather than meaning the current directory.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      // Directories are tried in PATH order and the first executable match wins.
      if (::access(candidate.c_str(), X_OK) == 0) return Result<std::string>::success(candidate);
    }
    start = end + 1;
  }
  return Result<std::string>::failure("exec: \"" + name + "\": executable file not found in $PATH");
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const std::string& program,
                                                          const std::vector<std::string>& args,
                                                          const std::vector<std::string>& extraEnv,
                                                          int passFd, LineHandler onLine) {
  using R = Result<std::unique_ptr<ChildProcess>>;

  // Everything the child needs is prepared here: after fork it may only make
  // async-signal-safe calls.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  // An inherited variable whose name also appears in extraEnv is dropped here and the extraEnv
  // entry is appended below, so "NAME=x" replaces the inherited NAME instead of duplicating it.
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& extra : extraEnv) replaced |= extra.substr(0, extra.find('=')) == key;
    if (!replaced) envStore.push_back(entry);
  }
  envStore.insert(envStore.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int output[2] = {-1, -1};
  int status[2] = {-1, -1};  // carries errno when exec fails; closed by a successful exec
  // Both pipes are close-on-exec: a successful exec closes the child's status write end, so the
  // parent's read sees end of file, while a failed exec writes its errno there.
  if (::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(status, O_CLOEXEC) != 0) {
    int err = errno;
    // Slots that were never opened still hold -1, which closeIfOpen skips.
    for (int fd : {output[0], output[1], status[0], status[1]}) closeIfOpen(fd);
    return R::failure(std::string("pipe: ") + std::strerror(err));
  }
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // The originals are closed right after copying, so only the high copies exist at fork time; the
  // dup2 calls in the child produce descriptors without the close-on-exec flag.
  int childOut = highDuplicate(output[1]);
  int childStatus = highDuplicate(status[1]);
  int childDevNull = devNull >= 0 ? highDuplicate(devNull) : -1;
  int childPass = passFd >= 0 ? highDuplicate(passFd) : -1;
  closeIfOpen(output[1]);
  closeIfOpen(status[1]);
  closeIfOpen(devNull);

  auto closeChildEnds = [&] {
    for (int fd : {childOut, childStatus, childDevNull, childPass}) closeIfOpen(fd);
  };
  // A failed copy is -1; the pass copy only counts when a passFd was given.
  if (childOut < 0 || childStatus < 0 || childDevNull < 0 || (passFd >= 0 && childPass < 0)) {
    closeChildEnds();
    ::close(output[0]);
    ::close(status[0]);
    return R::failure("cannot prepare descriptors for " + program);
  }

  pid_t pid = -1;
  int forkErrno = 0;
  // run returns only after the fork, so pid and forkErrno, captured by reference, are set when it
  // does.
  LauncherThread::instance().run([&] {
    pid_t parent = ::getpid();
    pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the daemon died first, the child was reparented and its parent pid no longer matches,
      // so it exits instead of running unsupervised.
      if (::getppid() != parent) ::_exit(127);  // the daemon died before the line above
      sigset_t none;
      // The child inherits the forking thread's signal mask; clearing it starts the program with
      // no signal blocked.
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::dup2(childDevNull, STDIN_FILENO);
      ::dup2(childOut, STDOUT_FILENO);
      ::dup2(childOut, STDERR_FILENO);
      // Descriptor 3 is placed first and the range below starts after it, so only the passed
      // descriptor survives exec beyond 0 to 2.
      if (childPass >= 0) ::dup2(childPass, 3);
      // Every other descriptor of the daemon (listener, connections) closes at exec.
      ::close_range(childPass >= 0 ? 4 : 3, ~0U, CLOSE_RANGE_CLOEXEC);
      ::execve(program.c_str(), argv.data(), envp.data());
      // Reached only when execve failed; _exit skips the parent's atexit handlers and stdio
      // buffers.
      int err = errno;
      (void)!::write(childStatus, &err, sizeof err);
      ::_exit(127);
    }
    if (pid < 0) forkErrno = errno;
  });
  // The parent drops its copies of the child ends in both outcomes, so the output pipe reaches end
  // of file once the child's side is closed.
  closeChildEnds();
  if (pid < 0) {
    ::close(output[0]);
    ::close(status[0]);
    return R::failure(startError(program, forkErrno));
  }

  // A failed pidfd_open leaves -1, and the object then falls back to kill and waitpid on the pid.
  int pidfd = openPidfd(pid);
  int execErrno = 0;
  ssize_t n;
  do {
    // Returns 0 bytes when exec closed the write end, or the errno value when exec failed; EINTR
    // is retried.
    n = ::read(status[0], &execErrno, sizeof execErrno);
  } while (n < 0 && errno == EINTR);
  ::close(status[0]);
  auto child = std::unique_ptr<ChildProcess>(new ChildProcess(pid, pidfd, output[0], std::move(onLine)));
  // A full errno value means exec failed; stop then reaps the child, which has exited with 127.
  if (n == static_cast<ssize_t>(sizeof execErrno)) {
    child->stop();
    return R::failure(startError(program, execErrno));
  }
  return R::success(std::move(child));
}

ChildProcess::ChildProcess(pid_t pid, int pidfd, int outputFd, LineHandler onLine)
    : pid_(pid), pidfd_(pidfd), outputFd_(outputFd) {
  // The handler is moved into the thread, which starts reading at once.
  reader_ = std::thread([this, handler = std::move(onLine)] { readOutput(handler); });
}

ChildProcess::~ChildProcess() { stop(); }

void ChildProcess::readOutput(LineHandler onLine) {
  std::string pending;
  char buf[4096];
  for (;;) {
    // End of file comes only when every write end of the output pipe is closed, normally when the
    // child ends.
    ssize_t n = ::read(outputFd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      // Empty lines are dropped, and a final text without a line end is delivered after end of
      // file.
      if (onLine && !line.empty()) onLine(line);
    }
  }
  if (onLine && !pending.empty()) onLine(pending);
  // The output closes when the child ends: reap it now, whoever stopped it.
  siginfo_t info{};
  // waitid on the pidfd reaps exactly this child; the fallback waits on the pid.
  if (pidfd_ >= 0) {
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED) < 0 && errno == EINTR) {
    }
  } else {
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

bool ChildProcess::running() const {
  if (pidfd_ < 0) return reader_.joinable();
  pollfd p{pidfd_, POLLIN, 0};
  // A zero-timeout poll: 0 means the pidfd is not yet readable, so the child has not ended.
  return ::poll(&p, 1, 0) == 0;  // readable once the child has ended
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
  // Once the reader is joined it is no longer joinable, so a second call, for example from the
  // destructor, returns here.
  if (!reader_.joinable()) return;
  auto signal = [this](int sig) {
    if (pidfd_ >= 0) {
      sendPidfdSignal(pidfd_, sig);
    } else {
      ::kill(pid_, sig);
    }
  };
  signal(SIGTERM);
  if (pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    int rc;
    do {
      // Waits up to grace milliseconds, 3000 by default, for the child to end; a timeout gives rc
      // 0 and SIGKILL follows.
      rc = ::poll(&p, 1, static_cast<int>(grace.count()));
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) signal(SIGKILL);
  }
  // The join returns after the reader has reaped the child; on the pid path only SIGTERM has been
  // sent before it.
  reader_.join();
  ::close(outputFd_);
  outputFd_ = -1;
  closeIfOpen(pidfd_);
  pidfd_ = -1;
}

}  // namespace velmoriad::wg
