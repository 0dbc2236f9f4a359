// Load for the relay benchmark, on loopback only.
//   relay_load rooms  HTTP_PORT COUNT OUT_FILE        creates COUNT live rooms, writes their codes
//   relay_load relay  HTTP_PORT RELAY_PORT SECONDS SIZE  two members of one room through the relay
//   relay_load direct FORWARDER_PORT SINK_PORT SECONDS SIZE  the same load through a minimal forwarder
// The API key comes from VELMORIAD_API_KEY. Prints "datagrams_per_second N".
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/encoding.h"
#include "server/wireguard_message.h"

using namespace velmoriad;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Prints the reason and ends the process with status 1; every setup step that must succeed goes
// through here.
[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "relay_load: %s\n", why.c_str());
  std::exit(1);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// Port 0 lets the kernel pick a free port.
int udpSocket(std::uint16_t port = 0) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  auto a = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("bind");
  return fd;
}

void sendTo(int fd, const Bytes& b, std::uint16_t port) {
  auto a = loopback(port);
  ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// Waits up to `ms` milliseconds for one datagram and reads it; the contents are discarded, only
// arrival counts.
bool receive(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char buf[2048];
  return ::recv(fd, buf, sizeof buf, 0) > 0;
}

// A random Curve25519 private key with its public key derived from it.
struct Identity {
  Bytes priv = Bytes(32), pub = Bytes(32);
  Identity() {
    randombytes_buf(priv.data(), priv.size());
    crypto_scalarmult_base(pub.data(), priv.data());
  }
};

// Little-endian: 0xAAAA at offset 4 becomes AA AA 00 00.
void putLe32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Random bytes with the type in byte 0, three zero bytes, `a` at offset 4 and, for type 2 only,
// `b` at offset 8, as in WireGuard's message layout.
Bytes datagram(std::uint8_t type, std::size_t size, std::uint32_t a, std::uint32_t b = 0) {
  Bytes m(size);
  randombytes_buf(m.data(), m.size());
  m[0] = type;
  m[1] = m[2] = m[3] = 0;
  putLe32(m, 4, a);
  if (type == 2) putLe32(m, 8, b);
  return m;
}

// The mac1 is keyed by the responder's public key and computed over every byte before
// kInitiationMac1Offset, then written at that offset; the rest of the message stays random.
Bytes initiationFor(const Identity& responder, std::uint32_t sender) {
  Bytes m = datagram(1, server::wireguard::kInitiationSize, sender);
  auto key = server::wireguard::mac1KeyFor(responder.pub);
  auto mac = server::wireguard::mac(*key, m.data(), server::wireguard::kInitiationMac1Offset);
  std::memcpy(m.data() + server::wireguard::kInitiationMac1Offset, mac->data(), mac->size());
  return m;
}

json member(const Identity& id) {
  return {{"pubkey", base64Encode(id.pub)}, {"nombre", "bench"}, {"endpoint", ""},
          {"endpoint_local", "127.0.0.1:51820"}, {"public_ip", ""}};
}

httplib::Headers headers() {
  const char* key = std::getenv("VELMORIAD_API_KEY");
  return {{"X-API-Key", key ? key : ""}, {"X-Client-Version", "1.0.0"}};
}

// A transport failure or any status other than 200 ends the program.
json post(httplib::Client& cli, const std::string& path, const json& body) {
  auto r = cli.Post(path.c_str(), headers(), body.dump(), "application/json");
  if (!r || r->status != 200) fail("POST " + path + " failed");
  return json::parse(r->body);
}

// Sends `payload` from `from` to port `to` as fast as it can, and counts what
// arrives at `sink` during the measured window after a warm-up.
double blast(int from, std::uint16_t to, int sink, const Bytes& payload, int seconds) {
  // Relaxed order is enough: the sender only has to see the flag eventually, and join() orders the
  // rest.
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    constexpr std::size_t kBatch = 64;
    auto dest = loopback(to);
    // All 64 entries point at the same payload, so each sendmmsg sends 64 copies of it; the
    // const_cast is only for iovec's pointer type.
    std::vector<iovec> iov(kBatch, iovec{const_cast<std::uint8_t*>(payload.data()), payload.size()});
    std::vector<mmsghdr> msgs(kBatch);
    for (std::size_t i = 0; i < kBatch; ++i) {
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &dest;
      msgs[i].msg_hdr.msg_namelen = sizeof dest;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    while (!stop.load(std::memory_order_relaxed)) ::sendmmsg(from, msgs.data(), kBatch, 0);
  });

  constexpr std::size_t kBatch = 64;
  std::vector<std::array<char, 2048>> bufs(kBatch);
  std::vector<iovec> iov(kBatch);
  std::vector<mmsghdr> msgs(kBatch);
  // A 100 ms receive timeout lets the loop check the clock when nothing arrives, so it still ends
  // if the flow stops.
  timeval tv{0, 100000};
  ::setsockopt(sink, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto start = Clock::now();
  // The first 500 ms are drained but not counted; with seconds = 10 the count runs from 0.5 s to
  // 10.5 s and is divided by 10.
  auto measureFrom = start + std::chrono::milliseconds(500);
  auto end = measureFrom + std::chrono::seconds(seconds);
  std::uint64_t counted = 0;
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      iov[i] = {bufs[i].data(), bufs[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = ::recvmmsg(sink, msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
    // `now` is read before the receive, so a batch counts only when its loop pass began inside the
    // window.
    if (n > 0 && now >= measureFrom) counted += static_cast<std::uint64_t>(n);
  }
  stop = true;
  sender.join();
  return static_cast<double>(counted) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) fail("sodium_init");
  std::vector<std::string> a(argv + 1, argv + argc);
  // The first argument and the argument count pick the mode; any other shape prints the usage and
  // returns 2.
  if (a.size() == 4 && a[0] == "rooms") {
    httplib::Client cli("127.0.0.1", std::atoi(a[1].c_str()));
    std::ofstream out(a[3]);
    for (int i = 0, n = std::atoi(a[2].c_str()); i < n; ++i) {
      out << post(cli, "/crear", member(Identity()))["codigo"].get<std::string>() << "\n";
    }
    return 0;
  }
  if (a.size() == 5 && a[0] == "direct") {
    // The sink is bound to SINK_PORT and the source port is ephemeral; the forwarder at
    // FORWARDER_PORT has to send on to SINK_PORT for anything to be counted.
    int sink = udpSocket(static_cast<std::uint16_t>(std::atoi(a[2].c_str())));
    int src = udpSocket();
    double rate = blast(src, static_cast<std::uint16_t>(std::atoi(a[1].c_str())), sink,
                        datagram(4, std::stoul(a[4]), 1), std::atoi(a[3].c_str()));
    std::printf("datagrams_per_second %.0f\n", rate);
    return 0;
  }
  if (a.size() == 5 && a[0] == "relay") {
    httplib::Client cli("127.0.0.1", std::atoi(a[1].c_str()));
    auto relayPort = static_cast<std::uint16_t>(std::atoi(a[2].c_str()));
    Identity ida, idb;
    int sa = udpSocket(), sb = udpSocket();
    json created = post(cli, "/crear", member(ida));
    std::string code = created["codigo"];
    json joined = post(cli, "/unirse/" + code, member(idb));
    // Builds the text greeting "Velmoriad_HELLO:code:role:pubkey:token" with the udp_token that
    // the server returned for that member.
    auto hello = [&](const std::string& role, const Identity& id, const std::string& token) {
      std::string g = "Velmoriad_HELLO:" + code + ":" + role + ":" + base64Encode(id.pub) + ":" + token;
      return Bytes(g.begin(), g.end());
    };
    // Each greeting is sent five times, since any single UDP copy can be lost; the pause lets them
    // reach the relay before the handshake.
    for (int i = 0; i < 5; ++i) {
      sendTo(sa, hello("HOST", ida, created["udp_token"]), relayPort);
      sendTo(sb, hello("CLIENTE", idb, joined["udp_token"]), relayPort);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A handshake must cross the relay both ways before the flood: the initiation announces sender
    // index 0xAAAA, and the response gives 0xBBBB as b's own and 0xAAAA as a's.
    sendTo(sa, initiationFor(idb, 0xAAAA), relayPort);
    if (!receive(sb, 2000)) fail("the initiation did not arrive");
    sendTo(sb, datagram(2, server::wireguard::kResponseSize, 0xBBBB, 0xAAAA), relayPort);
    if (!receive(sa, 2000)) fail("the response did not arrive");
    // The flood datagrams carry in their index field the 0xBBBB that b announced, and they are
    // counted where b receives.
    double rate = blast(sa, relayPort, sb, datagram(4, std::stoul(a[4]), 0xBBBB), std::atoi(a[3].c_str()));
    std::printf("datagrams_per_second %.0f\n", rate);
    return 0;
  }
  std::fprintf(stderr, "uso: relay_load rooms|relay|direct ... (ver el comentario del programa)\n");
  return 2;
}
