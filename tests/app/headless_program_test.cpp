// velmoriad-app --headless as a process: ready line, token handling, calls, and
// a clean end on SIGTERM. The default server is an address literal and the echo
// service a closed loopback port, so nothing leaves the host.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "fake_http_server.h"

namespace velmoriad::app {
namespace {

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;  // the child's standard output
  int errFd = -1;       // the child's standard error

  // Reads one line of at most 511 bytes, newline included, and returns an empty string at end of
  // stream or on error.
  std::string readLine() {
    char buffer[512];
    if (!std::fgets(buffer, sizeof buffer, out)) return "";
    return buffer;
  }
  // Loops until read returns 0 or less; 0 comes only once every write end is closed, and launch
  // has already closed the parent's, so this waits for the child.
  std::string readAllErr() {
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(errFd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }
  // A signal of 0 sends nothing and just waits, for a child expected to end on its own; returns
  // the raw wait status and closes both pipes, so the Child cannot be read afterwards.
  int stop(int signal) {
    if (signal) ::kill(pid, signal);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::fclose(out);
    ::close(errFd);
    return status;
  }
};

Child launch(std::vector<std::string> args, std::vector<std::string> env) {
  int outPipe[2];
  int errPipe[2];
  EXPECT_EQ(::pipe(outPipe), 0);
  EXPECT_EQ(::pipe(errPipe), 0);
  std::string echo = "VELMORIAD_ECHO_SERVICE_URL=http://127.0.0.1:" + std::to_string(testing::unusedPort()) + "/";
  // Pushed after the caller's entries, so putenv applies these last.
  env.push_back(echo);
  env.push_back("VELMORIAD_DEFAULT_SERVER=http://127.0.0.1:9");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    // argv points into strings owned by this child's copies, which stay alive until execv replaces
    // the process.
    std::vector<char*> argv;
    std::string program = VELMORIAD_APP_PROGRAM;
    argv.push_back(program.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::unsetenv("VELMORIAD_BRIDGE_TOKEN");
    // putenv keeps the pointer, not a copy, so the env strings must stay alive until execv, which
    // they do.
    for (auto& e : env) ::putenv(e.data());
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // fdopen wraps the read end so readLine can use fgets.
  return Child{pid, ::fdopen(outPipe[0], "r"), errPipe[0]};
}

int callInfo(int port, const std::string& token) {
  httplib::Client client("127.0.0.1", port);
  auto reply = client.Post("/call/ObtenerInfo", {{"X-Velmoriad-Bridge", token}}, "[]", "application/json");
  // -1 when no reply arrived at all, apart from any HTTP status.
  return reply ? reply->status : -1;
}

TEST(HeadlessProgram, ServesWithTheGivenTokenAndEndsCleanlyOnSigterm) {
  Child child = launch({"--headless"}, {"VELMORIAD_BRIDGE_TOKEN=from-environment"});
  std::smatch match;
  std::string line = child.readLine();
  // With a token given, the ready line names only the port.
  ASSERT_TRUE(std::regex_match(line, match, std::regex("velmoriad-app headless listening on 127\\.0\\.0\\.1:(\\d+)\n")))
      << line;
  int port = std::stoi(match[1]);
  EXPECT_EQ(callInfo(port, "from-environment"), 200);
  EXPECT_EQ(callInfo(port, "other"), 401);
  int status = child.stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(HeadlessProgram, PrintsAGeneratedTokenAndHonoursPortAndTokenOptions) {
  Child generated = launch({"--headless"}, {});
  std::smatch match;
  std::string line = generated.readLine();
  // Without a token, one is generated and printed as 64 lowercase hex characters.
  ASSERT_TRUE(std::regex_match(line, match,
                               std::regex("velmoriad-app headless listening on 127\\.0\\.0\\.1:(\\d+) token ([0-9a-f]{64})\n")))
      << line;
  EXPECT_EQ(callInfo(std::stoi(match[1]), match[2]), 200);
  generated.stop(SIGINT);

  int port = testing::unusedPort();
  // --token wins over the environment variable, and the printed line then leaves the token out.
  Child fixed = launch({"--headless", "--port", std::to_string(port), "--token", "opt"},
                       {"VELMORIAD_BRIDGE_TOKEN=ignored"});
  EXPECT_EQ(fixed.readLine(), "velmoriad-app headless listening on 127.0.0.1:" + std::to_string(port) + "\n");
  EXPECT_EQ(callInfo(port, "opt"), 200);
  EXPECT_EQ(callInfo(port, "ignored"), 401);
  int status = fixed.stop(SIGINT);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(HeadlessProgram, WithoutAWindowShellStartUpFailsWithExitStatusOne) {
  Child child = launch({}, {});
  // Reading stderr to its end before waitpid lets the child finish writing however much it prints.
  std::string err = child.readAllErr();
  int status = child.stop(0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(err.find("Error al iniciar "), std::string::npos) << err;
}

}  // namespace
}  // namespace velmoriad::app
