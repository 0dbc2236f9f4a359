/*
 * A DaemonHarness owns a temporary folder that holds a private copy of the daemon binary, so each
 * harness has its own token file and log. start launches a ChildProcess logging to daemon.log in
 * that folder, then polls /ping for up to ten seconds. process() may be used only after start, and
 * request opens a new HTTP client for each call. Every harness uses the fixed port 51400, so only
 * one daemon can answer at a time.
 */
#pragma once
// Starts the real daemon from a folder of its own (its token file lies beside the
// executable) and talks to it over HTTP on 127.0.0.1:51400.
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "support/child_process.h"

namespace velmoriad::testing {

// The file is read in binary mode with nothing trimmed, so token() returns exactly the bytes the
// daemon wrote.
inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class DaemonHarness {
 public:
  DaemonHarness() {
    binary_ = dir_.path() / "velmoriad-daemon";
    // Running a copy from the temporary folder puts the token file there, next to the executable.
    std::filesystem::copy_file(DAEMON_BINARY, binary_);
  }

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path tokenPath() const { return dir_.path() / "velmoriad_daemon.token"; }
  std::filesystem::path binary() const { return binary_; }

  // Starts the daemon and waits until "/ping" answers.
  ::testing::AssertionResult start() {
    // Each call replaces the process object, so a harness can be started again after its daemon
    // has stopped.
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{binary_.string()},
                                              dir_.path() / "daemon.log");
    bool up = waitUntil(
        [] {
          httplib::Client c("127.0.0.1", 51400);
          auto r = c.Get("/ping");
          return r && r->status == 200;
        },
        std::chrono::seconds(10));
    if (!up) return ::testing::AssertionFailure() << "daemon did not answer: " << process_->output();
    return ::testing::AssertionSuccess();
  }

  // This dereferences the pointer, so it may be called only after start.
  ChildProcess& process() { return *process_; }
  std::string token() const { return readFile(tokenPath()); }

  // Calls default to POST with an empty body. The token header is sent only when a value is given,
  // so nullopt and an empty string are different cases.
  httplib::Result request(const std::string& path, const std::optional<std::string>& token,
                          const std::string& method = "POST") {
    httplib::Client c("127.0.0.1", 51400);
    httplib::Headers h;
    if (token) h.emplace("X-Velmoriad-Token", *token);
    if (method == "GET") return c.Get(path, h);
    return c.Post(path, h, "", "application/json");
  }

 private:
  TempDir dir_;
  std::filesystem::path binary_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace velmoriad::testing
