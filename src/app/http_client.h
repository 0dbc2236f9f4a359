#pragma once
// The program's HTTP layer: a request/reply pair, the transport interface that
// every layer implements, and the libcurl transport underneath.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace velmoriad::app {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Header name and value, sent in this order; a later value for the same name
  // replaces an earlier one (see setHeader).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // True for requests addressed to the coordination server: only these carry
  // the client's version and API key.
  bool toCoordinationServer = false;

  // Sets a header, replacing any value it had (names compare without case).
  void setHeader(const std::string& name, const std::string& value);
  // The header's value, if it is set.
  std::optional<std::string> header(const std::string& name) const;
};

struct HttpReply {
  int status = 0;
  // Header names in lower case.
  std::multimap<std::string, std::string> headers;
  std::string body;
};

// One round trip: a reply whatever its status, or the transport's error
// (connection refused, time-out, TLS failure...).
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual Result<HttpReply> roundTrip(const HttpRequest& request) = 0;
};

// libcurl underneath. Every request gets a handle of its own, so one transport
// serves any number of tasks at once. No proxy is taken from the environment,
// redirects are not followed (the reply to the first request is returned), and
// no content type is added that the request does not set.
class CurlTransport : public HttpTransport {
 public:
  // `wholeRequestLimit`: the most one request may take from connecting to the
  // last byte of the reply; nothing for no limit. `abort`, when given, ends a
  // transfer under way as soon as it turns true.
  explicit CurlTransport(std::optional<std::chrono::milliseconds> wholeRequestLimit,
                         const std::atomic<bool>* abort = nullptr);

  Result<HttpReply> roundTrip(const HttpRequest& request) override;

 private:
  std::optional<std::chrono::milliseconds> limit_;
  const std::atomic<bool>* abort_;
};

// libcurl's process-wide start; safe to call more than once and from any task.
void initHttpLayer();

}  // namespace velmoriad::app
