#pragma once
// The HTTP side of the server: the API-key check in front of every route,
// JSON replies, refusals as {"detail": text}, and the client's address.
// Route groups (rooms, accounts, organisations) add their routes to server().
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "common/error.h"
#include "server/settings.h"

namespace velmoriad::server {

class HttpApi {
 public:
  explicit HttpApi(const Settings& settings);

  httplib::Server& server() { return server_; }
  // Lets requests for exactly `path` through without the API key.
  void allowWithoutKey(std::string path) { openPaths_.insert(std::move(path)); }

  // Binds the listening address; then run() serves until stop().
  Error bind();
  void run();
  void stop() { server_.stop(); }
  int port() const { return port_; }

 private:
  const Settings& settings_;
  httplib::Server server_;
  int port_ = 0;
  int listenSocket_ = -1;
  std::set<std::string> openPaths_;
};

// Helpers for route handlers.
void replyJson(httplib::Response& res, int status, const nlohmann::json& body);
void replyError(httplib::Response& res, int status, const std::string& detail);
// The body as a JSON object, or the refusal already written to `res`.
std::optional<nlohmann::json> jsonObjectBody(const httplib::Request& req, httplib::Response& res);
// The client's address: the peer's, or the proxy's header when so configured.
std::string clientAddress(const Settings& settings, const httplib::Request& req);

}  // namespace velmoriad::server
