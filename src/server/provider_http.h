#pragma once
// Outgoing HTTPS requests to the sign-in providers (Google's published keys,
// GitHub's user API), made with libcurl. Certificates are always checked.
#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"

namespace velmoriad::server {

struct ProviderReply {
  long status = 0;
  std::string body;
};

// GET `url` with the given header lines ("Name: value"). Bodies over 1 MiB
// are refused. Only http and https addresses are followed.
Result<ProviderReply> providerGet(const std::string& url, const std::vector<std::string>& headers,
                                  std::chrono::milliseconds timeout);

// POST `body` to `url`; with `basicAuth` ("user:password") as HTTP basic authentication.
Result<ProviderReply> providerPost(const std::string& url, const std::vector<std::string>& headers,
                                   const std::string& body, const std::string& basicAuth,
                                   std::chrono::milliseconds timeout);

}  // namespace velmoriad::server
