// The control interface of the real daemon process: token file, token check,
// router and listener.
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <csignal>
#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.h"
#include "daemon_harness.h"

namespace velmoriad::testing {
namespace {

// Each test gets a freshly started daemon with its own folder and token.
class DaemonControl : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon.start()); }
  DaemonHarness daemon;
};

TEST_F(DaemonControl, PingAnswersWithoutTokenCheck) {
  // The three cases are: no header, a wrong token, and the right one.
  for (std::optional<std::string> token : {std::optional<std::string>{}, std::optional<std::string>{"wrong"},
                                           std::optional<std::string>{daemon.token()}}) {
    auto r = daemon.request("/ping", token, "GET");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"status\":\"ok\"}");
    // The size check rules out a trailing newline after the JSON.
    EXPECT_EQ(r->body.size(), 15u);
  }
}

TEST_F(DaemonControl, TokenGuardsEveryOtherPath) {
  const std::string token = daemon.token();
  std::string upper = token;
  // The token is lower-case hex, so upper-casing it yields a different string that must be
  // refused.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The token is compared exactly: an extra character, quotes, a space in place of one character,
  // and a missing first character all fail. The check runs before routing, so an unknown path
  // without a token gets 401, not 404. Only the exact "/ping" skips the check, since "/ping/"
  // without a token is refused.
  struct Case {
    std::string path;
    std::optional<std::string> token;
    int status;
  } cases[] = {
      {"/debug", std::nullopt, 401},
      {"/debug", "", 401},
      {"/debug", upper, 401},
      {"/debug", token + "0", 401},
      {"/debug", "\"" + token + "\"", 401},
      {"/debug", token.substr(0, 32) + " " + token.substr(33), 401},
      {"/debug", token.substr(1), 401},
      {"/down", std::nullopt, 401},
      {"/ping/", std::nullopt, 401},
      {"/ping/", token, 404},
      {"/nothing", std::nullopt, 401},
      {"/nothing", token, 404},
      {"/", token, 404},
      {"/debug", token, 400},  // no tunnel yet
  };
  for (const auto& c : cases) {
    auto r = daemon.request(c.path, c.token);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path << " with '" << c.token.value_or("<none>") << "'";
    if (c.status == 401) {
      EXPECT_EQ(r->body, "unauthorized\n");
      EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // The token never reaches the log.
  EXPECT_EQ(daemon.process().output().find(token), std::string::npos);
}

TEST_F(DaemonControl, RoutesWithoutATunnelAnswerAsSuch) {
  const std::string token = daemon.token();
  // Tearing down with no tunnel is not an error and returns an empty body. Routes that need the
  // device answer 400.
  auto down = daemon.request("/down", token);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 200);
  EXPECT_EQ(down->body, "");

  auto debug = daemon.request("/debug", token);
  ASSERT_TRUE(debug);
  EXPECT_EQ(debug->status, 400);
  EXPECT_EQ(debug->body, "WireGuard device not initialized\n");

  auto peer = daemon.request("/add_peer", token);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->status, 400);
}

TEST_F(DaemonControl, TokenFileHoldsTheTokenAndChangesOnRestart) {
  std::string first = daemon.token();
  // The token is 64 lower-case hex characters, which suits 32 random bytes.
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{64}"))) << first;
  struct stat st {};
  ASSERT_EQ(::stat(daemon.tokenPath().c_str(), &st), 0);
  // Only the permission bits are compared; 0644 lets other local users read the token.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_NE(daemon.process().output().find("[Velmoriad-DAEMON] Token escrito en " + daemon.tokenPath().string()),
            std::string::npos);

  // SIGTERM is expected to give a clean stop with status 0 and the stop message.
  daemon.process().signal(SIGTERM);
  ASSERT_EQ(daemon.process().wait(std::chrono::seconds(10)), 0);
  EXPECT_NE(daemon.process().output().find("[Velmoriad-DAEMON] Deteniendo servicio..."), std::string::npos);

  ASSERT_TRUE(daemon.start());
  std::string second = daemon.token();
  EXPECT_TRUE(std::regex_match(second, std::regex("[0-9a-f]{64}")));
  // Each start writes a new token, and the one from the previous run is refused.
  EXPECT_NE(first, second);
  auto r = daemon.request("/debug", first);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401) << "the old token must be refused";
}

TEST_F(DaemonControl, LogLinesCarryTheLocalTimePrefix) {
  std::string out = daemon.process().output();
  // Each line starts with the local date and time as yyyy/mm/dd hh:mm:ss.
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[Velmoriad-DAEMON\] Iniciando\.\.\.\n)");
  EXPECT_TRUE(std::regex_search(out, line)) << out;
  EXPECT_NE(out.find("[Velmoriad-DAEMON] Escuchando en 127.0.0.1:51400..."), std::string::npos);
}

TEST(DaemonStop, StopsCleanlyWhileRequestsAreInFlight) {
  // The control task and its connections still run when the service stops:
  // the process must end with status 0, not crash on the way out.
  for (int round = 0; round < 15; ++round) {
    DaemonHarness daemon;
    ASSERT_TRUE(daemon.start());
    std::string token = daemon.token();
    std::atomic<bool> done{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
      // Odd clients POST /down and even ones GET /ping. Errors are ignored, since requests start
      // failing once the daemon is gone.
      clients.emplace_back([&, i] {
        while (!done) daemon.request(i % 2 ? "/down" : "/ping", token, i % 2 ? "POST" : "GET");
      });
    }
    // The short sleep lets requests get under way before the signal.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    daemon.process().signal(SIGTERM);
    auto status = daemon.process().wait(std::chrono::seconds(10));
    // done is set only after the wait, so clients keep sending requests for the whole shutdown.
    done = true;
    // The threads are joined before the ASSERT, because an early return would destroy joinable
    // threads and call std::terminate.
    for (auto& t : clients) t.join();
    ASSERT_EQ(status, 0) << "round " << round << "\n" << daemon.process().output();
  }
}

TEST(DaemonListener, TakenPortIsFatalAndLeavesNoTokenFile) {
  // Hold 127.0.0.1:51400 the way another program would.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int one = 1;  // earlier tests leave connections in TIME_WAIT on this port
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(51400);
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening, not just binding, makes the port count as taken.
  ASSERT_EQ(::listen(fd, 4), 0);

  DaemonHarness daemon;
  // The process is started directly rather than through start(), which would poll /ping on a port
  // the test itself is holding.
  ChildProcess p({daemon.binary().string()}, daemon.dir() / "daemon.log");
  auto status = p.wait(std::chrono::seconds(10));
  ::close(fd);
  ASSERT_TRUE(status.has_value()) << "the daemon kept running";
  EXPECT_EQ(*status, 1);
  EXPECT_NE(p.output().find("[Velmoriad-DAEMON] Error HTTP: listen tcp 127.0.0.1:51400: bind: "),
            std::string::npos)
      << p.output();
  // No token file is left, which shows the token is written only after the listener is bound.
  EXPECT_FALSE(std::filesystem::exists(daemon.tokenPath()));
}

TEST(DaemonListener, ListensOnLoopbackOnly) {
  DaemonHarness daemon;
  ASSERT_TRUE(daemon.start());
  auto listing = runProcess({"ss", "-Htln", "sport = :51400"}).output;
  EXPECT_NE(listing.find("127.0.0.1:51400"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("0.0.0.0:51400"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("*:51400"), std::string::npos) << listing;
}

}  // namespace
}  // namespace velmoriad::testing
