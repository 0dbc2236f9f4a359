// Start-up and the public address, with a fake echo service and a fake
// coordination server address that needs no lookup.
#include <gtest/gtest.h>

#include "app/app.h"
#include "app_fixture.h"
#include "fake_http_server.h"

namespace velmoriad::app {
namespace {

using namespace velmoriad::app::testing;

// Before startup, ObtenerInfo returns every field as an empty string and returns at once, even
// though a 30-second wait for the address is configured.
TEST(AppStartup, InfoBeforeStartupIsEmptyAndImmediate) {
  TempDir dir;
  App app(testSettings("http://127.0.0.1:9", "http://127.0.0.1:9/"), testSeams(dir, std::chrono::seconds(30)));
  auto info = app.ObtenerInfo();
  EXPECT_EQ(info, nlohmann::json({{"pubkey", ""}, {"local_ip", ""}, {"public_ip", ""}, {"api_base", ""}, {"server", ""}}));
}

TEST(AppStartup, FillsEveryInfoFieldFromTheEchoServiceAndSettings) {
  TempDir dir;
  FakeHttpServer echo;
  echo.setHandler([](const httplib::Request&, httplib::Response& res) {
    // The spaces and newline around the address are trimmed away.
    res.set_content("  203.0.113.9\n", "text/plain");
  });
  App app(testSettings("http://127.0.0.1:8123", echo.url() + "/"), testSeams(dir));
  auto context = std::make_shared<RecordingContext>();
  app.startup(context);

  auto info = app.ObtenerInfo();
  EXPECT_EQ(info["public_ip"], "203.0.113.9");
  EXPECT_EQ(info["api_base"], "http://127.0.0.1:8123");
  // "server" is the host part of api_base, without scheme or port.
  EXPECT_EQ(info["server"], "127.0.0.1");
  // 44 characters is the length of 32 bytes in padded base64.
  EXPECT_EQ(info["pubkey"].get<std::string>().size(), 44u);
  EXPECT_EQ(info["local_ip"], App::getLocalIP());
  EXPECT_EQ(app.ctx.get(), context);
  {
    std::lock_guard lock(app.mu);
    // The relay address is the server's host with port 51820.
    EXPECT_EQ(app.relayIP, "127.0.0.1:51820");
  }
  // The echo service is no coordination server: it gets no stamp.
  auto requests = echo.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].hasHeader("X-API-Key"));
  EXPECT_FALSE(requests[0].hasHeader("X-Client-Version"));
}

TEST(AppStartup, KeepsAServerChosenWhileStartingUp) {
  TempDir dir;
  App app(testSettings("http://127.0.0.1:8123", "http://127.0.0.1:9/"), testSeams(dir));
  ASSERT_EQ(app.CambiarServidor("10.0.0.5:9000")["ok"], true);
  app.startup(std::make_shared<RecordingContext>());
  std::lock_guard lock(app.mu);
  EXPECT_EQ(app.apiBase, "http://10.0.0.5:9000");
  EXPECT_EQ(app.servidorActual, "10.0.0.5");
  EXPECT_EQ(app.relayIP, "10.0.0.5:51820");
}

TEST(AppPublicAddress, UnreachableEchoGivesZeroAddressWithoutTimingOut) {
  TempDir dir;
  std::string deadEcho = "http://127.0.0.1:" + std::to_string(unusedPort()) + "/";
  // A long wait: reaching its end would mean the failure did not end the wait.
  App app(testSettings("http://127.0.0.1:8123", deadEcho), testSeams(dir, std::chrono::seconds(30)));
  ::testing::internal::CaptureStderr();
  // A refused connection ends the wait at once, so the log shows the failure text and not the
  // timeout text.
  app.startup(std::make_shared<RecordingContext>());
  auto info = app.ObtenerInfo();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(info["public_ip"], "0.0.0.0");
  EXPECT_NE(log.find("[!] No se pudo obtener la IP pública: "), std::string::npos) << log;
  EXPECT_EQ(log.find("Timeout esperando IP pública"), std::string::npos) << log;
}

TEST(AppPublicAddress, LateEchoTimesOutThenALaterAnswerReplacesTheZeroAddress) {
  TempDir dir;
  Gate gate;
  FakeHttpServer echo;
  echo.setHandler([&gate](const httplib::Request&, httplib::Response& res) {
    gate.waitOpen(std::chrono::seconds(10));
    res.set_content("198.51.100.20", "text/plain");
  });
  // The 200 ms wait runs out while the gate is still closed, so startup goes on with the zero
  // address.
  App app(testSettings("http://127.0.0.1:8123", echo.url() + "/"), testSeams(dir, std::chrono::milliseconds(200)));
  ::testing::internal::CaptureStderr();
  app.startup(std::make_shared<RecordingContext>());
  auto first = app.ObtenerInfo();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(first["public_ip"], "0.0.0.0");
  EXPECT_NE(log.find("[WARN] Timeout esperando IP pública, continuando con 0.0.0.0"), std::string::npos) << log;

  gate.open();
  // ipReady is signalled when the late answer arrives, and from then on the info shows that
  // address instead of 0.0.0.0.
  ASSERT_TRUE(app.ipReady.get()->waitFor(std::chrono::seconds(10)));
  EXPECT_EQ(app.ObtenerInfo()["public_ip"], "198.51.100.20");
}

TEST(AppPublicAddress, ErrorStatusBodyIsTakenAsTheAddress) {
  TempDir dir;
  FakeHttpServer echo;
  echo.setHandler([](const httplib::Request&, httplib::Response& res) {
    // The status is not checked: the trimmed body of a 503 is kept as the address.
    res.status = 503;
    res.set_content("\t service busy \r\n", "text/plain");
  });
  App app(testSettings("http://127.0.0.1:8123", echo.url() + "/"), testSeams(dir, std::chrono::seconds(30)));
  app.startup(std::make_shared<RecordingContext>());
  EXPECT_EQ(app.ObtenerInfo()["public_ip"], "service busy");
}

TEST(AppPublicAddress, ManyWaitersAllReturnOnceTheAddressIsKnown) {
  TempDir dir;
  Gate gate;
  FakeHttpServer echo;
  echo.setHandler([&gate](const httplib::Request&, httplib::Response& res) {
    gate.waitOpen(std::chrono::seconds(10));
    res.set_content("192.0.2.1", "text/plain");
  });
  App app(testSettings("http://127.0.0.1:8123", echo.url() + "/"), testSeams(dir, std::chrono::seconds(30)));
  app.startup(std::make_shared<RecordingContext>());
  std::vector<std::thread> waiters;
  std::vector<std::string> seen(4);
  for (int i = 0; i < 4; ++i) {
    // Each thread blocks in ObtenerInfo until the echo answers, and writes only its own slot of
    // `seen`.
    waiters.emplace_back([&app, &seen, i] { seen[i] = app.ObtenerInfo()["public_ip"]; });
  }
  gate.open();
  for (auto& t : waiters) t.join();
  for (const auto& ip : seen) EXPECT_EQ(ip, "192.0.2.1");
}

}  // namespace
}  // namespace velmoriad::app
