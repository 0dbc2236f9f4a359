// The client's side of the daemon's control interface against a fake daemon on
// 127.0.0.1:51400 (run in a network namespace of its own), and the stamping of
// coordination-server requests next to it.
#include <gtest/gtest.h>

#include "app/app.h"
#include "app_fixture.h"
#include "fake_http_server.h"

namespace velmoriad::app {
namespace {

using namespace velmoriad::app::testing;

class DaemonBridgeTest : public ::testing::Test {
 protected:
  // Fails the test at once when the fake daemon could not bind port 51400, the fixed port the
  // App's daemon calls reach in these tests, so no later check runs against a daemon that is not
  // there.
  void SetUp() override { ASSERT_TRUE(daemon.listening()) << "port 51400 is taken"; }

  // Tests that never talk to the coordination server keep the default loopback base on port 9.
  // Only the first test passes in a fake server's URL.
  std::unique_ptr<App> makeApp(const std::string& serverBase = "http://127.0.0.1:9") {
    return std::make_unique<App>(testSettings(serverBase, "http://127.0.0.1:9/"), testSeams(dir));
  }
  // Tests write the daemon token here, inside the fixture's temporary directory, to control what
  // the App reads as its token.
  std::filesystem::path tokenFile() const { return dir.path() / "velmoriad_daemon.token"; }

  TempDir dir;
  FakeHttpServer daemon{51400};
};

TEST_F(DaemonBridgeTest, StampsServerRequestsAndNeverDaemonRequests) {
  FakeHttpServer server;
  // Ends the token with CRLF so that the header check below shows both characters being stripped.
  writeFile(tokenFile(), "daemon-token\r\n");
  auto app = makeApp(server.url());
  app->startup(std::make_shared<RecordingContext>());

  // The coordination-server request goes to a separate fake. It must arrive with the client
  // version, API key and JSON content type, so nothing from it shows up in the daemon's recording.
  auto reply = app->send(app->serverRequest("POST", "/crear", R"({"pubkey":"k"})"));
  ASSERT_TRUE(reply.ok()) << *reply.error;
  auto toServer = server.requests();
  ASSERT_EQ(toServer.size(), 1u);
  EXPECT_EQ(toServer[0].path, "/crear");
  EXPECT_EQ(toServer[0].header("X-Client-Version"), "1.0.0");
  EXPECT_EQ(toServer[0].header("X-API-Key"), kTestApiKey);
  EXPECT_EQ(toServer[0].header("Content-Type"), "application/json");

  // These four calls in this order are expected to produce /ping, /up, /add_peer and /down at the
  // daemon. The path table below relies on that order.
  EXPECT_TRUE(app->checkDaemon());
  EXPECT_EQ(app->activarDaemon("10.99.0.2", privateKeyHex(app->privKey.get())), std::nullopt);
  app->agregarPeerDaemon("peerkey0123456789", "203.0.113.7:51820", "10.99.0.3");
  app->desactivarDaemon();

  auto toDaemon = daemon.requests();
  ASSERT_EQ(toDaemon.size(), 4u);
  const char* paths[] = {"/ping", "/up", "/add_peer", "/down"};
  for (std::size_t i = 0; i < toDaemon.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    EXPECT_EQ(toDaemon[i].path, paths[i]);
    EXPECT_FALSE(toDaemon[i].hasHeader("X-Client-Version"));
    EXPECT_FALSE(toDaemon[i].hasHeader("X-API-Key"));
    EXPECT_FALSE(toDaemon[i].hasHeader("Content-Type"));
    // /ping is the only GET and carries no token. Every other daemon call is a POST with the
    // token.
    if (i == 0) {
      EXPECT_EQ(toDaemon[i].method, "GET");
      EXPECT_FALSE(toDaemon[i].hasHeader("X-Velmoriad-Token"));
    } else {
      EXPECT_EQ(toDaemon[i].method, "POST");
      // The token file's line end is not part of the token.
      EXPECT_EQ(toDaemon[i].header("X-Velmoriad-Token"), "daemon-token");
    }
  }
  auto up = nlohmann::json::parse(toDaemon[1].body);
  EXPECT_EQ(up, nlohmann::json({{"virtual_ip", "10.99.0.2"}, {"private_key", privateKeyHex(app->privKey.get())}}));
  // The private key travels as hex, and 64 characters means 32 bytes.
  EXPECT_EQ(up["private_key"].get<std::string>().size(), 64u);
  EXPECT_EQ(nlohmann::json::parse(toDaemon[2].body),
            nlohmann::json({{"public_key", "peerkey0123456789"}, {"endpoint", "203.0.113.7:51820"},
                            {"virtual_ip", "10.99.0.3"}}));
  // /down is sent with an empty body, unlike /up and /add_peer, which send JSON.
  EXPECT_EQ(toDaemon[3].body, "");
}

TEST_F(DaemonBridgeTest, ReadsATokenFileThatAppearsAfterStart) {
  auto app = makeApp();
  ::testing::internal::CaptureStderr();
  app->startup(std::make_shared<RecordingContext>());
  // activarDaemon returns std::nullopt on success and an error string otherwise. Here no token
  // file exists yet, so it fails before sending anything.
  auto early = app->activarDaemon("10.99.0.2", std::string(64, 'a'));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[WARN] No se pudo leer token: "), std::string::npos) << log;
  ASSERT_TRUE(early.has_value());
  // rfind with position 0 only matches at the start, so this checks that the error begins with
  // that prefix.
  EXPECT_EQ(early->rfind("no se pudo leer token: ", 0), 0u) << *early;
  EXPECT_TRUE(daemon.requests().empty()) << "nothing may be sent without a token";

  // /ping needs no token, so the daemon still answers it.
  EXPECT_TRUE(app->checkDaemon());

  writeFile(tokenFile(), "late-token\n");
  EXPECT_EQ(app->activarDaemon("10.99.0.2", std::string(64, 'a')), std::nullopt);
  auto requests = daemon.requests();
  // The daemon saw the earlier /ping plus this /up, so index 1 is the /up that carried the
  // late-read token.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("X-Velmoriad-Token"), "late-token");

  // Once known, the token is kept even when the file changes.
  writeFile(tokenFile(), "newer-token\n");
  app->desactivarDaemon();
  EXPECT_EQ(daemon.requests().back().header("X-Velmoriad-Token"), "late-token");
}

TEST_F(DaemonBridgeTest, UpRefusalCarriesTheDaemonsStatusAndText) {
  writeFile(tokenFile(), "t");
  auto app = makeApp();
  app->startup(std::make_shared<RecordingContext>());
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // The expected error is "daemon /up error: ", then the status, a space and the daemon's body
  // verbatim, trailing newline included. With an empty body, as in the 400 case, the text ends in
  // that space.
  const Case cases[] = {
      {500, "error configurando WireGuard: device busy\n",
       "daemon /up error: 500 error configurando WireGuard: device busy\n"},
      {401, "unauthorized\n", "daemon /up error: 401 unauthorized\n"},
      {400, "", "daemon /up error: 400 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The handler is replaced on each pass and holds c by reference. After the loop the 400
    // handler from the last case is still set, which is what makes the final ping fail.
    daemon.setHandler([&c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "text/plain");
    });
    auto error = app->activarDaemon("10.99.0.2", std::string(64, 'b'));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, c.error);
  }
  // A refused ping means the daemon is not usable.
  EXPECT_FALSE(app->checkDaemon());
}

TEST_F(DaemonBridgeTest, PeerRefusalsPassUnnoticedAndShortKeysAreLoggedWhole) {
  writeFile(tokenFile(), "t");
  daemon.setHandler([](const httplib::Request&, httplib::Response& res) {
    res.status = 400;
    res.set_content("bad key\n", "text/plain");
  });
  auto app = makeApp();
  app->startup(std::make_shared<RecordingContext>());
  ::testing::internal::CaptureStderr();
  // "abc" is shorter than eight characters and is logged whole. The 16-character key below is cut
  // to its first eight, "01234567".
  app->agregarPeerDaemon("abc", "203.0.113.7:51820", "10.99.0.4");
  app->agregarPeerDaemon("0123456789ABCDEF", "203.0.113.7:51820", "10.99.0.5");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[DEBUG] Agregando peer: pubkey=abc endpoint=203.0.113.7:51820 vip=10.99.0.4"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("pubkey=01234567 endpoint="), std::string::npos) << log;
  // A 400 answer to /add_peer produces no error log, yet both requests reached the daemon.
  EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
  EXPECT_EQ(daemon.requests().size(), 2u);
}

// There is no fixture here, so nothing listens on 51400, and every daemon call fails to connect.
TEST(DaemonBridgeStopped, PingIsFalseAndTheOtherOperationsFailOrPassQuietly) {
  TempDir dir;
  writeFile(dir.path() / "velmoriad_daemon.token", "t");
  App app(testSettings("http://127.0.0.1:9", "http://127.0.0.1:9/"), testSeams(dir));
  app.startup(std::make_shared<RecordingContext>());
  EXPECT_FALSE(app.checkDaemon());
  auto error = app.activarDaemon("10.99.0.2", std::string(64, 'c'));
  ASSERT_TRUE(error.has_value());
  // The connection error names the daemon's loopback address.
  EXPECT_NE(error->find("127.0.0.1"), std::string::npos) << *error;
  ::testing::internal::CaptureStderr();
  app.desactivarDaemon();
  app.agregarPeerDaemon("key", "203.0.113.7:51820", "10.99.0.3");
  std::string log = ::testing::internal::GetCapturedStderr();
  // A connection failure on /add_peer is logged as an error, unlike the HTTP refusal in the
  // previous test.
  EXPECT_NE(log.find("[ERROR] Error agregando peer: "), std::string::npos) << log;
  // "/down" is silent whatever happens.
  EXPECT_EQ(log.find("/down"), std::string::npos) << log;
}

}  // namespace
}  // namespace velmoriad::app
