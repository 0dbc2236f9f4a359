/*
 * Wraps another transport and stamps the version and key headers onto a copy of each
 * coordination-server request, so the caller's request is left as it was.
 */
#include "app/versioned_transport.h"

namespace velmoriad::app {

VersionedTransport::VersionedTransport(std::unique_ptr<HttpTransport> inner, std::string apiKey)
    : wrapped(std::move(inner)), apiKey_(std::move(apiKey)) {}

Result<HttpReply> VersionedTransport::roundTrip(const HttpRequest& request) {
  if (!request.toCoordinationServer) return wrapped->roundTrip(request);
  HttpRequest stamped = request;
  stamped.setHeader("X-Client-Version", kClientVersion);
  stamped.setHeader("X-API-Key", apiKey_);
  return wrapped->roundTrip(stamped);
}

}  // namespace velmoriad::app
