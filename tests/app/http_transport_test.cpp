/*
 * Checks the two HTTP transports. VersionedTransport runs over a RecordingTransport that keeps
 * each request and answers 204, to show which requests get the version and API key headers.
 * CurlTransport runs against a FakeHttpServer. Those tests check the exact method, body and
 * headers it sends, its refusal of header values holding line breaks or NUL, that it ignores proxy
 * variables in the environment, and how it reports refused connections and timeouts.
 */
#include <gtest/gtest.h>

#include <strings.h>

#include <cstdlib>

#include "app/http_client.h"
#include "app/versioned_transport.h"
#include "fake_http_server.h"

namespace velmoriad::app {
namespace {

using testing::FakeHttpServer;

// Keeps what it was handed, answers 204.
class RecordingTransport : public HttpTransport {
 public:
  // Holds a pointer to a vector the test owns, so that vector must outlive the transport.
  explicit RecordingTransport(std::vector<HttpRequest>* seen) : seen_(seen) {}
  Result<HttpReply> roundTrip(const HttpRequest& request) override {
    seen_->push_back(request);
    HttpReply reply;
    reply.status = 204;
    return Result<HttpReply>::success(reply);
  }

 private:
  std::vector<HttpRequest>* seen_;
};

TEST(VersionedTransport, StampsOnlyCoordinationServerRequestsAndReplacesValues) {
  std::vector<HttpRequest> seen;
  // The wrapper owns the inner transport; "the-key" is what it stamps as the API key.
  VersionedTransport transport(std::make_unique<RecordingTransport>(&seen), "the-key");

  HttpRequest toServer;
  toServer.url = "https://velmoriad.example/crear";
  // The flag, not the URL, marks this request for stamping.
  toServer.toCoordinationServer = true;
  // A lowercase forged key and a preset version show that stamping replaces existing headers
  // whatever their case.
  toServer.setHeader("x-api-key", "forged");
  toServer.setHeader("X-Client-Version", "9.9.9");
  HttpRequest toDaemon;
  toDaemon.url = "http://127.0.0.1:51400/up";

  EXPECT_EQ(transport.roundTrip(toServer).value.status, 204);
  transport.roundTrip(toDaemon);
  ASSERT_EQ(seen.size(), 2u);

  EXPECT_EQ(seen[0].header("X-Client-Version"), "1.0.0");
  EXPECT_EQ(seen[0].header("X-API-Key"), "the-key");
  int apiKeyHeaders = 0;
  // strcasecmp counts names regardless of case, so exactly one API key header must remain.
  for (const auto& h : seen[0].headers) apiKeyHeaders += strcasecmp(h.first.c_str(), "X-API-Key") == 0;
  EXPECT_EQ(apiKeyHeaders, 1);

  // The request sent without the flag carries neither header.
  EXPECT_FALSE(seen[1].header("X-Client-Version").has_value());
  EXPECT_FALSE(seen[1].header("X-API-Key").has_value());
}

TEST(CurlTransport, SendsExactlyWhatTheRequestHolds) {
  FakeHttpServer server;
  ASSERT_TRUE(server.listening());
  server.setHandler([](const httplib::Request&, httplib::Response& res) {
    res.status = 418;
    res.set_header("X-Reply", "yes");
    res.set_content("teapot body\n", "text/plain");
  });

  CurlTransport transport(std::chrono::seconds(10));
  HttpRequest post;
  post.method = "POST";
  post.url = server.url() + "/up";
  post.body = R"({"a":"b"})";
  post.setHeader("X-Velmoriad-Token", "tok");
  auto reply = transport.roundTrip(post);
  ASSERT_TRUE(reply.ok()) << *reply.error;
  EXPECT_EQ(reply.value.status, 418);
  EXPECT_EQ(reply.value.body, "teapot body\n");
  // The reply header is found under its lowercase name.
  EXPECT_EQ(reply.value.headers.find("x-reply")->second, "yes");

  HttpRequest empty;
  empty.method = "POST";
  empty.url = server.url() + "/down";
  ASSERT_TRUE(transport.roundTrip(empty).ok());

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, R"({"a":"b"})");
  EXPECT_EQ(requests[0].header("X-Velmoriad-Token"), "tok");
  // No content type was asked for, so none is sent.
  EXPECT_FALSE(requests[0].hasHeader("Content-Type"));
  // Nor is an Expect header added before the body.
  EXPECT_FALSE(requests[0].hasHeader("Expect"));
  EXPECT_EQ(requests[1].body, "");
  // An empty POST still declares a length of zero.
  EXPECT_EQ(requests[1].header("Content-Length"), "0");
}

TEST(CurlTransport, RefusesHeadersWithLineBreaksWithoutSendingAnything) {
  FakeHttpServer server;
  CurlTransport transport(std::chrono::seconds(10));
  // A CRLF that would start a new header, a lone trailing LF, and an embedded NUL; the length-3
  // constructor keeps the NUL inside the string.
  for (const std::string& value : {std::string("tok\r\nX-Injected: 1"), std::string("tok\n"), std::string("a\0b", 3)}) {
    HttpRequest request;
    request.method = "POST";
    request.url = server.url() + "/up";
    request.setHeader("X-Velmoriad-Token", value);
    auto reply = transport.roundTrip(request);
    ASSERT_FALSE(reply.ok());
    // The error names the offending header.
    EXPECT_NE(reply.error->find("X-Velmoriad-Token"), std::string::npos);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(CurlTransport, IgnoresProxySettingsOfTheEnvironment) {
  FakeHttpServer server;
  ASSERT_TRUE(server.listening());
  // Every proxy variable points at a closed port, so honouring any of them would make the request
  // fail.
  std::string deadProxy = "http://127.0.0.1:" + std::to_string(testing::unusedPort());
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    ::setenv(name, deadProxy.c_str(), 1);
  }
  CurlTransport transport(std::chrono::seconds(10));
  HttpRequest request;
  request.url = server.url() + "/ping";
  auto reply = transport.roundTrip(request);
  // Unset before the assertions, so a failing ASSERT cannot leave them set for later tests.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    ::unsetenv(name);
  }
  ASSERT_TRUE(reply.ok()) << *reply.error;
  EXPECT_EQ(reply.value.status, 200);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(CurlTransport, ReportsTransportFailuresAndEndsSlowRequestsAtTheLimit) {
  CurlTransport transport(std::chrono::milliseconds(300));
  HttpRequest refused;
  // Nothing listens on this port, so the connection is refused and the error names the host.
  refused.url = "http://127.0.0.1:" + std::to_string(testing::unusedPort()) + "/ping";
  auto failure = transport.roundTrip(refused);
  ASSERT_FALSE(failure.ok());
  EXPECT_NE(failure.error->find("127.0.0.1"), std::string::npos);

  testing::Gate gate;
  FakeHttpServer slow;
  slow.setHandler([&gate](const httplib::Request&, httplib::Response& res) {
    // The handler holds its reply for up to 5 s, well past the 300 ms limit.
    gate.waitOpen(std::chrono::seconds(5));
    res.set_content("late", "text/plain");
  });
  HttpRequest request;
  request.url = slow.url() + "/";
  auto timedOut = transport.roundTrip(request);
  // Opening the gate after roundTrip returns lets the held handler finish, so the slow server can
  // shut down.
  gate.open();
  ASSERT_FALSE(timedOut.ok());
  // "imed out" matches either capitalisation of "timed out".
  EXPECT_NE(timedOut.error->find("imed out"), std::string::npos) << *timedOut.error;
}

}  // namespace
}  // namespace velmoriad::app
