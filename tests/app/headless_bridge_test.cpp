/*
 * Runs a HeadlessBridge on a system-chosen loopback port in front of a test App, its method table
 * and an EventHub, and drives it over HTTP with httplib. Calls go as POST /call/<method> with a
 * JSON argument array. Each call must carry the bridge token, either in the X-Velmoriad-Bridge
 * header or in a token query parameter, and any Origin header must match the bridge's own address
 * and port. A method's own refusal comes back as a 200 with the method's JSON, while an unknown
 * method or an unusable body gets 404 or 400. Hub events reach /events subscribers as
 * server-sent-event frames.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "app/shell/headless_bridge.h"
#include "app_fixture.h"

namespace velmoriad::app {
namespace {

using namespace velmoriad::app::testing;

const std::string kToken = "bridge-token-for-tests";

class HeadlessBridgeTest : public ::testing::Test {
 protected:
  // Binding to port 0 lets the system pick a free port, and the client is aimed at whatever port
  // came back.
  void SetUp() override {
    auto port = bridge.bind(0);
    ASSERT_TRUE(port.ok()) << *port.error;
    bridge.start();
    client = std::make_unique<httplib::Client>("127.0.0.1", port.value);
    // A five-second read limit turns a hung bridge into a failed request instead of a stalled
    // test.
    client->set_read_timeout(5, 0);
  }
  void TearDown() override { bridge.stop(); }

  httplib::Result call(const std::string& method, const std::string& body, httplib::Headers headers,
                       const std::string& query = "") {
    return client->Post(("/call/" + method + query).c_str(), headers, body, "application/json");
  }
  // Scheme, loopback host and the bound port; the "same host other port" case shows that the port
  // is part of the match.
  std::string ownOrigin() const { return "http://127.0.0.1:" + std::to_string(bridge.port()); }

  TempDir dir;
  App app{testSettings("http://127.0.0.1:9", "http://127.0.0.1:9/"), testSeams(dir)};
  MethodTable table = buildMethodTable();
  std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();
  // Declared after app, table and hub, so it is built after them and destroyed before them.
  HeadlessBridge bridge{app, table, hub, kToken};
  std::unique_ptr<httplib::Client> client;
};

TEST_F(HeadlessBridgeTest, RefusesAMissingOrWrongTokenAndAForeignOrigin) {
  struct Case {
    const char* what;
    httplib::Headers headers;
    std::string query;
    int status;
  };
  // The wrong header token is the real one minus its last letter, so a prefix of the token does
  // not pass.
  const Case cases[] = {
      {"no token", {}, "", 401},
      {"wrong token", {{"X-Velmoriad-Bridge", "bridge-token-for-test"}}, "", 401},
      {"wrong query token", {}, "?token=nope", 401},
      {"foreign origin", {{"X-Velmoriad-Bridge", kToken}, {"Origin", "http://evil.example"}}, "", 403},
      {"foreign origin, same host other port",
       {{"X-Velmoriad-Bridge", kToken}, {"Origin", "http://127.0.0.1:1"}}, "", 403},
      {"null origin", {{"X-Velmoriad-Bridge", kToken}, {"Origin", "null"}}, "", 403},
      {"token header", {{"X-Velmoriad-Bridge", kToken}}, "", 200},
      {"token query", {}, "?token=" + kToken, 200},
      {"own origin", {{"X-Velmoriad-Bridge", kToken}, {"Origin", ownOrigin()}}, "", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = call("CambiarServidor", R"(["10.0.0.9"])", c.headers, c.query);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
  }
  // Only the three accepted requests reached App.
  std::lock_guard lock(app.mu);
  EXPECT_EQ(app.apiBase, "http://10.0.0.9:8000");

  // The event stream needs the token too, and this GET carries none.
  auto events = client->Get("/events");
  ASSERT_TRUE(events);
  EXPECT_EQ(events->status, 401);
}

TEST_F(HeadlessBridgeTest, AnswersCallsWithTheMethodsJson) {
  httplib::Headers auth = {{"X-Velmoriad-Bridge", kToken}};
  // Port 70000 is above 65535; the refusal travels in the body of a 200 reply, not as an HTTP
  // status.
  auto ok = call("CambiarServidor", R"(["midominio.com:70000"])", auth);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(nlohmann::json::parse(ok->body), nlohmann::json({{"ok", false}, {"error", "puerto no válido"}}));

  // An empty body is accepted for a method that takes no arguments.
  auto info = call("ObtenerInfo", "", auth);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  EXPECT_TRUE(nlohmann::json::parse(info->body).contains("api_base"));

  struct Case {
    const char* method;
    const char* body;
    int status;
  };
  // 404 for an unknown method; 400 for a body that is not JSON, an array holding a non-string, or
  // a bare string instead of an array.
  for (const Case& c : {Case{"NoExiste", "[]", 404}, Case{"CambiarServidor", "{not json", 400},
                        Case{"CambiarServidor", "[1]", 400}, Case{"CambiarServidor", "\"a.com\"", 400}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body);
    auto reply = call(c.method, c.body, auth);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
  }
}

TEST_F(HeadlessBridgeTest, StreamsEventsToSubscribers) {
  std::string received;
  std::mutex m;
  std::condition_variable cv;
  std::thread reader([&] {
    httplib::Client events("127.0.0.1", bridge.port());
    events.set_read_timeout(10, 0);
    events.Get(("/events?token=" + kToken).c_str(), [&](const char* data, size_t length) {
      std::lock_guard lock(m);
      received.append(data, length);
      cv.notify_all();
      // The GET ends when this returns false: once a later frame has begun after a blank line and
      // the "kicked" frame has fully arrived.
      return received.find("\n\nevent:") == std::string::npos || received.find("kicked\"}\n\n") == std::string::npos;
    });
  });
  {
    // Emit once the stream is open (its first comment has arrived).
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !received.empty(); }));
  }
  hub->emitEvent(kEventSalaCerrada, {{"motivo", "kicked"}});
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5),
                            [&] { return received.find("kicked\"}\n\n") != std::string::npos; }));
  }
  // join returns once the callback has returned false or the 10-second read limit has ended the
  // GET.
  reader.join();
  EXPECT_NE(received.find("event: sala:cerrada\ndata: {\"motivo\":\"kicked\"}\n\n"), std::string::npos)
      << received;
}

}  // namespace
}  // namespace velmoriad::app
