/*
 * Test support for a server run as a child process: start() spawns the binary on fixed loopback
 * ports with a database in a fresh temporary directory, polls over HTTP until it answers, and
 * stop() or the destructor ends it and removes that directory. ApiClient sends JSON requests with
 * default headers and turns each answer into a Reply. The free functions build registration
 * bodies, greeting strings and WireGuard-shaped datagrams that UdpPeer sends to the relay port and
 * reads replies from. waitForState and findMember poll and search the room state the server
 * reports.
 */
#include "server_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace velmoriad::test {
namespace {

Bytes randomBytes(std::size_t n) {
  Bytes b(n);
  randombytes_buf(b.data(), n);
  return b;
}

// Writes v least significant byte first, e.g. v = 0x01020304 at 4 puts 04 03 02 01 into bytes
// 4..7; the caller must leave room for four bytes.
void putLe32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::unique_ptr<ServerProcess> ServerProcess::start(const std::vector<std::string>& extraArgs) {
  auto proc = std::unique_ptr<ServerProcess>(new ServerProcess());
  // mkdtemp replaces the trailing Xs in place, so the array must be writable and the directory
  // name is read back from it afterwards.
  char dirTemplate[] = "/tmp/velmoriad-server-test-XXXXXX";
  if (!::mkdtemp(dirTemplate)) return nullptr;
  proc->dbPath_ = std::string(dirTemplate) + "/server.db";

  // The ports and binary path are fixed, so only one server built by start() can run at a time.
  std::vector<std::string> args = {VELMORIAD_SERVER_BIN, "--listen", "127.0.0.1:" + std::to_string(kHttpPort),
                                   "--relay-port", std::to_string(kRelayPort), "--db", proc->dbPath_};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child gets only these two variables rather than the test's environment.
  std::vector<std::string> env = {std::string("VELMORIAD_API_KEY=") + kApiKey, "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (::posix_spawn(&proc->pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return nullptr;

  ApiClient api;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // A child that has already exited is reaped here and reported as a failed start instead of
    // waiting out the whole 10 s.
    if (::waitpid(proc->pid_, &status, WNOHANG) == proc->pid_) {
      proc->pid_ = -1;
      return nullptr;  // it ended during start-up
    }
    // Any 404 counts as ready: it shows the HTTP server answered, since an unknown room or path
    // gives that status, while status 0 means no connection yet.
    if (api.get("/estado/PING").status == 404) return proc;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return nullptr;
}

int ServerProcess::stop() {
  // pid_ is -1 before the spawn, after a failed start and after an earlier stop, so a second call
  // returns -1 without signalling.
  if (pid_ < 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // 500 polls of 10 ms give the process about 5 s to exit after SIGTERM before it is killed.
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return -1;
}

// The database path lies directly in the mkdtemp directory, so removing its parent deletes
// everything the server wrote there.
ServerProcess::~ServerProcess() {
  stop();
  std::error_code ec;
  if (!dbPath_.empty()) std::filesystem::remove_all(std::filesystem::path(dbPath_).parent_path(), ec);
}

ApiClient::ApiClient(std::string apiKey) : client_("127.0.0.1", kHttpPort) {
  client_.set_connection_timeout(2, 0);
  client_.set_read_timeout(5, 0);
  // An empty key leaves the header out entirely, which lets tests send requests without an API
  // key.
  if (!apiKey.empty()) headers_.emplace("X-API-Key", apiKey);
  headers_.emplace("X-Client-Version", "1.0.0");
}

Reply ApiClient::wrap(const httplib::Result& result) {
  Reply r;
  // With no connection or a timeout the Reply keeps status 0 and a null body.
  if (!result) return r;
  r.status = result->status;
  // Parsing without exceptions gives a discarded JSON value for empty or non-JSON bodies instead
  // of throwing.
  r.body = nlohmann::json::parse(result->body, nullptr, false);
  return r;
}

static httplib::Headers merged(const httplib::Headers& base, const httplib::Headers& extra) {
  httplib::Headers h = base;
  // httplib::Headers is a multimap, so emplace adds extra headers next to the defaults; a name
  // present in both is sent twice, not replaced.
  for (const auto& [k, v] : extra) h.emplace(k, v);
  return h;
}

Reply ApiClient::post(const std::string& path, const nlohmann::json& body, const httplib::Headers& extra) {
  return wrap(client_.Post(path.c_str(), merged(headers_, extra), body.dump(), "application/json"));
}
Reply ApiClient::get(const std::string& path, const httplib::Headers& extra) {
  return wrap(client_.Get(path.c_str(), merged(headers_, extra)));
}
Reply ApiClient::del(const std::string& path, const httplib::Headers& extra) {
  return wrap(client_.Delete(path.c_str(), merged(headers_, extra)));
}

Identity newIdentity() {
  Identity id;
  id.privateKey = randomBytes(crypto_scalarmult_SCALARBYTES);
  id.publicKey.resize(crypto_scalarmult_BYTES);
  if (crypto_scalarmult_base(id.publicKey.data(), id.privateKey.data()) != 0) {
    throw std::runtime_error("crypto_scalarmult_base");
  }
  id.publicKeyBase64 = base64Encode(id.publicKey);
  return id;
}

nlohmann::json jugador(const Identity& id, const std::string& nombre, const std::string& forcedCode) {
  nlohmann::json j = {{"pubkey", id.publicKeyBase64},
                      {"nombre", nombre},
                      {"endpoint", ""},
                      {"endpoint_local", "192.168.1.20:51820"},
                      {"public_ip", "203.0.113.7"}};
  // An empty forcedCode leaves out the field, so the request carries no forced room code.
  if (!forcedCode.empty()) j["codigo_forzado"] = forcedCode;
  return j;
}

std::string q(const std::string& value) { return escapeQueryComponent(value); }

Bytes blake2s(const Bytes& data, std::size_t outSize, const Bytes& key) {
  Bytes out(outSize);
  // Without a key the digest is always 32 bytes, so outSize other than 32 is not honoured on this
  // path.
  if (key.empty()) {
    // Unkeyed BLAKE2s-256 (the only unkeyed size needed here).
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_blake2s256(), nullptr);
    return out;
  }
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // The MAC length must be passed as a parameter before init; WireGuard's mac1 uses 16 bytes here.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &outSize), OSSL_PARAM_construct_end()};
  std::size_t written = 0;
  EVP_MAC_init(ctx, key.data(), key.size(), params);
  EVP_MAC_update(ctx, data.data(), data.size());
  EVP_MAC_final(ctx, out.data(), &written, out.size());
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return out;
}

Bytes initiation(std::uint32_t senderIndex, const Bytes& responderPublicKey) {
  // Starts from random bytes so the fields the relay does not read look like real encrypted
  // content; the header and MACs are then overwritten.
  Bytes m = randomBytes(148);
  m[0] = 1;
  m[1] = m[2] = m[3] = 0;
  putLe32(m, 4, senderIndex);
  // The mac1 key is BLAKE2s-256 of this label followed by the responder's public key, so only a
  // relay that knows that key can match the initiation.
  Bytes label = {'m', 'a', 'c', '1', '-', '-', '-', '-'};
  label.insert(label.end(), responderPublicKey.begin(), responderPublicKey.end());
  Bytes key = blake2s(label, 32);
  // mac1 covers bytes 0..115 and is written into 116..131; changing any covered byte afterwards
  // invalidates it.
  Bytes mac1 = blake2s(Bytes(m.begin(), m.begin() + 116), 16, key);
  std::copy(mac1.begin(), mac1.end(), m.begin() + 116);
  // Bytes 132 to the end (16 of them) hold mac2, zero when no cookie was given.
  std::fill(m.begin() + 132, m.end(), 0);  // no cookie: mac2 is zero
  return m;
}

Bytes response(std::uint32_t senderIndex, std::uint32_t receiverIndex) {
  Bytes m = randomBytes(92);
  m[0] = 2;
  m[1] = m[2] = m[3] = 0;
  putLe32(m, 4, senderIndex);
  putLe32(m, 8, receiverIndex);
  // Only the last 16 bytes, from 76 on, are zeroed; everything after the two indices other than
  // those stays random.
  std::fill(m.begin() + 76, m.end(), 0);
  return m;
}

Bytes cookieReply(std::uint32_t receiverIndex) {
  Bytes m = randomBytes(64);
  m[0] = 3;
  m[1] = m[2] = m[3] = 0;
  putLe32(m, 4, receiverIndex);
  return m;
}

Bytes transport(std::uint32_t receiverIndex, std::size_t payloadSize) {
  // The datagram is 16 header bytes plus payloadSize; the default 32 gives 48 bytes, and 16 gives
  // a 32-byte keepalive-sized message.
  Bytes m = randomBytes(16 + payloadSize);
  m[0] = 4;
  m[1] = m[2] = m[3] = 0;
  putLe32(m, 4, receiverIndex);
  return m;
}

UdpPeer::UdpPeer() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then reads
  // back into port_.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error("udp bind");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

UdpPeer::~UdpPeer() {
  if (fd_ >= 0) ::close(fd_);
}

void UdpPeer::sendToRelay(const Bytes& datagram) {
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_port = htons(kRelayPort);
  relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
}

void UdpPeer::sendToRelay(const std::string& text) { sendToRelay(Bytes(text.begin(), text.end())); }

std::optional<Bytes> UdpPeer::receiveOne(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  // A return of 0 is a timeout and a negative one an error; both give nothing.
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
  // A datagram larger than 4096 bytes is cut to that size by recv.
  Bytes buf(4096);
  ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::vector<Bytes> UdpPeer::receiveFor(std::chrono::milliseconds window) {
  std::vector<Bytes> got;
  auto deadline = std::chrono::steady_clock::now() + window;
  while (true) {
    // The remaining time is recomputed each round so the total wait never exceeds window; a
    // timeout on the last wait ends the loop.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto d = receiveOne(left);
    if (!d) break;
    got.push_back(std::move(*d));
  }
  return got;
}

std::string greeting(const std::string& code, const std::string& role, const std::string& pubkey,
                     const std::string& token) {
  // Fields are joined with colons and not escaped, so a part holding a colon changes how many
  // fields the relay sees.
  return "Velmoriad_HELLO:" + code + ":" + role + ":" + pubkey + ":" + token;
}

bool waitForState(ApiClient& api, const std::string& code, const std::function<bool(const Reply&)>& pred,
                  std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // The predicate gets the whole Reply, including status 0 when the server did not answer, and
    // is retried every 20 ms.
    if (pred(api.get("/estado/" + code))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<nlohmann::json> findMember(const nlohmann::json& state, const std::string& pubkey) {
  // The host is checked before the clients; a record without a pubkey field is compared as an
  // empty string.
  if (state.contains("host") && state["host"].value("pubkey", "") == pubkey) return state["host"];
  if (state.contains("clientes")) {
    for (const auto& c : state["clientes"]) {
      if (c.value("pubkey", "") == pubkey) return c;
    }
  }
  return std::nullopt;
}

}  // namespace velmoriad::test
