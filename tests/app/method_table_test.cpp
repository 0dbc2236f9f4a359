/*
 * Checks MethodTable dispatch and EventHub delivery. The table finds methods by name, takes their
 * arguments as a JSON array and returns a CallOutcome whose status tells success apart from an
 * unknown method or unusable arguments. EventHub copies each emitted event as one text frame to
 * every subscribed stream. Reading a stream yields a frame, an idle timeout or closure.
 */
#include <gtest/gtest.h>

#include "app/shell/event_hub.h"
#include "app/shell/method_table.h"
#include "app_fixture.h"

namespace velmoriad::app {
namespace {

using namespace velmoriad::app::testing;

class MethodTableTest : public ::testing::Test {
 protected:
  TempDir dir;
  App app{testSettings("http://127.0.0.1:9", "http://127.0.0.1:9/"), testSeams(dir)};
  MethodTable table = buildMethodTable();
};

TEST_F(MethodTableTest, ReachesTheClientCoreMethodsByName) {
  EXPECT_TRUE(table.has("ObtenerInfo"));
  EXPECT_TRUE(table.has("CambiarServidor"));

  // No arguments are passed as an empty JSON array.
  auto info = table.call(app, "ObtenerInfo", nlohmann::json::array());
  ASSERT_EQ(info.status, CallOutcome::Status::kOk) << info.message;
  EXPECT_TRUE(info.result.contains("pubkey"));

  auto changed = table.call(app, "CambiarServidor", nlohmann::json::array({"10.0.0.7"}));
  ASSERT_EQ(changed.status, CallOutcome::Status::kOk);
  EXPECT_EQ(changed.result, nlohmann::json({{"ok", true},
                                            {"api_base", "http://10.0.0.7:8000"},
                                            {"relay_ip", "10.0.0.7:51820"},
                                            {"server", "10.0.0.7"}}));
  // A path after the host is refused inside the result object.
  auto refused = table.call(app, "CambiarServidor", nlohmann::json::array({"midominio.com/api"}));
  EXPECT_EQ(refused.result, nlohmann::json({{"ok", false},
                                            {"error", "no se permiten rutas ni parámetros, solo host[:puerto]"}}));
}

TEST_F(MethodTableTest, RefusesUnknownMethodsAndMismatchedArguments) {
  struct Case {
    const char* method;
    nlohmann::json args;
    CallOutcome::Status status;
  };
  // Missing, extra and wrongly typed arguments, and an object in place of an array, all map to
  // kBadArguments.
  const Case cases[] = {
      {"NoExiste", nlohmann::json::array(), CallOutcome::Status::kUnknownMethod},
      {"CambiarServidor", nlohmann::json::array(), CallOutcome::Status::kBadArguments},
      {"CambiarServidor", nlohmann::json::array({"a.com", "b.com"}), CallOutcome::Status::kBadArguments},
      {"CambiarServidor", nlohmann::json::array({42}), CallOutcome::Status::kBadArguments},
      {"CambiarServidor", nlohmann::json::object({{"0", "a.com"}}), CallOutcome::Status::kBadArguments},
      {"ObtenerInfo", nlohmann::json::array({1}), CallOutcome::Status::kBadArguments},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args.dump());
    auto outcome = table.call(app, c.method, c.args);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_FALSE(outcome.message.empty());
  }
  std::lock_guard lock(app.mu);
  EXPECT_EQ(app.apiBase, "");  // nothing was changed by a refused call
}

TEST(MethodTableBinding, ConvertsArgumentsOfEveryKindAndNoResultToNull) {
  MethodTable table;
  // add registers a handler that receives the raw argument JSON.
  table.add("Echo", [](App&, const nlohmann::json& args) {
    CallOutcome outcome;
    outcome.result = args;
    return outcome;
  });
  TempDir dir;
  App app(testSettings("http://127.0.0.1:9", "http://127.0.0.1:9/"), testSeams(dir));
  // bind wraps a member function, and one with no result yields a null result.
  table.bind("Apagar", &App::shutdown);
  auto echoed = table.call(app, "Echo", nlohmann::json::array({1, "x"}));
  EXPECT_EQ(echoed.result, nlohmann::json::array({1, "x"}));
  auto none = table.call(app, "Apagar", nlohmann::json::array());
  ASSERT_EQ(none.status, CallOutcome::Status::kOk);
  EXPECT_TRUE(none.result.is_null());
}

TEST(EventHubTest, DeliversEachEventToEveryStreamAsOneFrame) {
  EventHub hub;
  auto a = hub.subscribe();
  auto b = hub.subscribe();
  // One emit queues a copy for every current subscriber.
  hub.emitEvent(kEventSalaCerrada, {{"motivo", "kicked"}});
  for (const auto& stream : {a, b}) {
    std::string frame;
    ASSERT_EQ(stream->next(frame, std::chrono::milliseconds(100)), EventStream::Next::kFrame);
    // A frame is a named event line, a JSON data line and a blank line.
    EXPECT_EQ(frame, "event: sala:cerrada\ndata: {\"motivo\":\"kicked\"}\n\n");
  }
  std::string frame;
  // kIdle when the wait ends with nothing queued.
  EXPECT_EQ(a->next(frame, std::chrono::milliseconds(10)), EventStream::Next::kIdle);
  hub.unsubscribe(b);
  hub.emitEvent(kEventSalaActualizada, {{"codigo", "AB12"}});
  // After unsubscribe, b receives nothing further.
  EXPECT_EQ(b->next(frame, std::chrono::milliseconds(10)), EventStream::Next::kIdle);
  hub.close();
  // close keeps frames already queued: a still gets the second event, and kClosed comes only once
  // the queue is drained.
  ASSERT_EQ(a->next(frame, std::chrono::milliseconds(10)), EventStream::Next::kFrame);
  EXPECT_EQ(a->next(frame, std::chrono::milliseconds(10)), EventStream::Next::kClosed);
  // A subscription made after close is closed from the start.
  EXPECT_EQ(hub.subscribe()->next(frame, std::chrono::milliseconds(10)), EventStream::Next::kClosed);
}

}  // namespace
}  // namespace velmoriad::app
