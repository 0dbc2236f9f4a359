#pragma once
// The stamping layer: every request addressed to the coordination server leaves
// with the client's version and API key; requests to anyone else (the daemon,
// sign-in providers) pass unchanged, so the key never reaches them.
#include <memory>
#include <string>

#include "app/http_client.h"

namespace velmoriad::app {

inline constexpr const char* kClientVersion = "1.0.0";

class VersionedTransport : public HttpTransport {
 public:
  VersionedTransport(std::unique_ptr<HttpTransport> wrapped, std::string apiKey);

  // Sets "X-Client-Version" and "X-API-Key" (replacing any value they had) on
  // requests marked for the coordination server, then hands the request to the
  // inner transport and returns its reply or error unchanged.
  Result<HttpReply> roundTrip(const HttpRequest& request) override;

 private:
  std::unique_ptr<HttpTransport> wrapped;
  std::string apiKey_;
};

}  // namespace velmoriad::app
