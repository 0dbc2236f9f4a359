#pragma once
// The client side of WireGuard's cross-platform configuration protocol (UAPI)
// on a userspace device's Unix socket: one request per connection.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velmoriad::wg {

struct UapiReply {
  // The reply's lines before its "errno=" line, each with its line end.
  std::string body;
  // The "errno=" value: 0 on success, otherwise an errno number (wireguard-go
  // sends it negated).
  long errnoValue = 0;
};

// Sends `request` (for example "get=1\n\n") and reads the reply up to its
// closing blank line. Fails when the socket cannot be reached, the exchange
// takes longer than `timeout`, or the reply has no "errno=" line. When `owner`
// is not 0, the socket must be served by that process: a socket file of the same
// name that another device holds is never spoken to.
Result<UapiReply> uapiRequest(const std::string& socketPath, std::string_view request,
                              std::chrono::milliseconds timeout, pid_t owner = 0);

// "IPC error -22: Invalid argument": the form wireguard-go's own errors take.
std::string uapiErrorText(long errnoValue);

}  // namespace velmoriad::wg
