// The client's side of the daemon's control interface on 127.0.0.1:51400.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "app/app.h"
#include "app/text.h"
#include "common/log.h"
#include "common/paths.h"

namespace velmoriad::app {
namespace {

Result<std::string> readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Result<std::string>::failure("open " + path.string() + ": " + std::strerror(errno));
  std::stringstream content;
  content << in.rdbuf();
  if (in.bad()) return Result<std::string>::failure("read " + path.string() + ": read error");
  return Result<std::string>::success(content.str());
}

}  // namespace

std::filesystem::path App::getTokenPath() const {
  if (!seams_.daemonTokenPath.empty()) return seams_.daemonTokenPath;
  return fileBesideExecutable(kDaemonTokenFile);
}

Error App::leerTokenDaemon() {
  auto content = readWholeFile(getTokenPath());
  if (!content.ok()) {
    log::line("[WARN] No se pudo leer token: " + *content.error);
    return content.error;
  }
  std::lock_guard lock(daemonTokenMu);
  daemonToken = trimSpace(content.value);
  return std::nullopt;
}

Result<HttpReply> App::daemonPost(const std::string& path, const std::optional<std::string>& body) {
  std::string token;
  {
    std::lock_guard lock(daemonTokenMu);
    token = daemonToken;
  }
  // Read again only while no token is known: the daemon may have written its
  // file after this program started.
  if (token.empty()) {
    if (auto error = leerTokenDaemon()) {
      return Result<HttpReply>::failure("no se pudo leer token: " + *error);
    }
    std::lock_guard lock(daemonTokenMu);
    token = daemonToken;
  }

  HttpRequest request;
  request.method = "POST";
  request.url = std::string(kDaemonBase) + path;
  request.body = body.value_or("");
  request.setHeader(kDaemonTokenHeader, token);
  return httpClient->roundTrip(request);
}

bool App::checkDaemon() {
  HttpRequest request;
  request.url = std::string(kDaemonBase) + "/ping";
  auto reply = httpClient->roundTrip(request);
  return reply.ok() && reply.value.status == 200;
}

Error App::activarDaemon(const std::string& virtualIP, const std::string& privateKeyHexText) {
  nlohmann::json body = {{"virtual_ip", virtualIP}, {"private_key", privateKeyHexText}};
  auto reply = daemonPost("/up", body.dump());
  if (!reply.ok()) return reply.error;
  if (reply.value.status == 200) return std::nullopt;
  return "daemon /up error: " + std::to_string(reply.value.status) + " " + reply.value.body;
}

void App::agregarPeerDaemon(const std::string& publicKey, const std::string& endpoint,
                            const std::string& virtualIP) {
  log::line("[DEBUG] Agregando peer: pubkey=" + publicKey.substr(0, 8) + " endpoint=" + endpoint +
            " vip=" + virtualIP);
  nlohmann::json body = {{"public_key", publicKey}, {"endpoint", endpoint}, {"virtual_ip", virtualIP}};
  auto reply = daemonPost("/add_peer", body.dump());
  // The daemon's refusals (400, 500) are not looked at; only a failed round
  // trip is worth a line.
  if (!reply.ok()) log::line("[ERROR] Error agregando peer: " + *reply.error);
}

void App::desactivarDaemon() { daemonPost("/down"); }

}  // namespace velmoriad::app
