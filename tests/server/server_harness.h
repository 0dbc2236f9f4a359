#pragma once
// Runs the real velmoriad-server as a child process and talks to it over HTTP
// and UDP on loopback, as the desktop program does.
#include <httplib.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/encoding.h"

namespace velmoriad::test {

inline constexpr const char* kApiKey = "clave-de-prueba-7f3a";
inline constexpr int kHttpPort = 8000;
inline constexpr int kRelayPort = 51820;

// The server process; stopped (SIGTERM, then SIGKILL after 5 s) on destruction.
class ServerProcess {
 public:
  // Starts it with the test's API key, a fresh database and `extraArgs`, and
  // waits (at most 10 s) until it answers HTTP. Nothing when it did not.
  static std::unique_ptr<ServerProcess> start(const std::vector<std::string>& extraArgs = {});
  ~ServerProcess();
  // Stops it and returns its exit status (-1 when killed by a signal).
  int stop();
  const std::string& dbPath() const { return dbPath_; }

 private:
  pid_t pid_ = -1;
  std::string dbPath_;
};

struct Reply {
  int status = 0;  // 0: no answer
  nlohmann::json body;
};

// The client side of the room API, with the headers the desktop program sends.
class ApiClient {
 public:
  explicit ApiClient(std::string apiKey = kApiKey);
  Reply post(const std::string& path, const nlohmann::json& body, const httplib::Headers& extra = {});
  Reply get(const std::string& path, const httplib::Headers& extra = {});
  Reply del(const std::string& path, const httplib::Headers& extra = {});

 private:
  Reply wrap(const httplib::Result& result);
  httplib::Client client_;
  httplib::Headers headers_;
};

// A WireGuard identity: an X25519 key pair.
struct Identity {
  Bytes privateKey, publicKey;
  std::string publicKeyBase64;
};
Identity newIdentity();

// The member registration body the desktop program sends.
nlohmann::json jugador(const Identity& id, const std::string& nombre, const std::string& forcedCode = "");

// Query escaping as the desktop program does it.
std::string q(const std::string& value);

// WireGuard datagrams with the fields the relay reads filled in for real: a
// handshake initiation carries a correct mac1 for `responder`; the other
// fields hold random bytes, as an observer sees them.
Bytes initiation(std::uint32_t senderIndex, const Bytes& responderPublicKey);
Bytes response(std::uint32_t senderIndex, std::uint32_t receiverIndex);
Bytes cookieReply(std::uint32_t receiverIndex);
Bytes transport(std::uint32_t receiverIndex, std::size_t payloadSize = 32);

// Keyed BLAKE2s as WireGuard uses it (OpenSSL's BLAKE2SMAC).
Bytes blake2s(const Bytes& data, std::size_t outSize, const Bytes& key = {});

// A UDP socket on 127.0.0.1 with a port of its own, talking to the relay.
class UdpPeer {
 public:
  UdpPeer();
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;
  void sendToRelay(const Bytes& datagram);
  void sendToRelay(const std::string& text);
  // Every datagram that arrives within `window`.
  std::vector<Bytes> receiveFor(std::chrono::milliseconds window);
  // The first datagram within `limit`.
  std::optional<Bytes> receiveOne(std::chrono::milliseconds limit = std::chrono::seconds(2));
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

std::string greeting(const std::string& code, const std::string& role, const std::string& pubkey,
                     const std::string& token);

// Polls "/estado/<code>" until `pred` holds for the reply (at most `limit`).
bool waitForState(ApiClient& api, const std::string& code,
                  const std::function<bool(const Reply&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(5));

// The member record with this key in a state reply (host or client), if any.
std::optional<nlohmann::json> findMember(const nlohmann::json& state, const std::string& pubkey);

}  // namespace velmoriad::test
