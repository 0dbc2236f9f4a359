/*
 * Runs the UDP relay on its own thread. start binds a non-blocking IPv4 socket and opens an
 * eventfd, then loop reads up to kBatch datagrams at a time. Greetings go to the room registry,
 * which registers an admitted sender with the router. Everything else goes to RelayRouter::route,
 * and the datagrams it marks for forwarding are sent back out of the same socket in one sendmmsg
 * batch. stop wakes the loop through the eventfd, joins the thread and closes both descriptors,
 * and the destructor calls it; the registry and router are held by reference and must outlive the
 * relay.
 */
#include "server/relay.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/log.h"
#include "server/greeting.h"

namespace velmoriad::server {
namespace {

// Formats the source as "a.b.c.d:port" with the port in host order; this text is what the registry
// compares and what the log shows.
std::string endpointText(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

}  // namespace

Relay::~Relay() { stop(); }

// Only a dotted IPv4 host is accepted; a name such as "localhost" fails inet_pton and is refused
// before any socket exists. Every failure after the socket opens closes it again, so a failed
// start leaves both descriptors at -1 and no thread.
Error Relay::start(const std::string& host, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return "dirección del relay inválida: " + host;
  }
  socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (socket_ < 0) return std::string("socket: ") + std::strerror(errno);
  // Room for bursts while the thread is busy routing the previous batch.
  int bufferSize = 4 << 20;
  ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
  ::setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
  if (::bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::string reason = std::strerror(errno);
    ::close(socket_);
    socket_ = -1;
    return "listen udp " + host + ":" + std::to_string(port) + ": bind: " + reason;
  }
  wakeup_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeup_ < 0) {
    ::close(socket_);
    socket_ = -1;
    return std::string("eventfd: ") + std::strerror(errno);
  }
  // The thread starts last, once both descriptors exist, because loop polls them and stop joins
  // it.
  thread_ = std::thread([this] { loop(); });
  return std::nullopt;
}

// Can be called more than once and after a failed start. The eventfd write is what makes a blocked
// poll in loop return, and the descriptors are closed only after the join, so the thread never
// polls a closed one.
void Relay::stop() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeup_, &one, sizeof one);
    thread_.join();
  }
  if (socket_ >= 0) ::close(socket_);
  if (wakeup_ >= 0) ::close(wakeup_);
  socket_ = wakeup_ = -1;
}

// Malformed greetings are ignored without any reply. The registry decides whether code, key and
// token admit the sender; if so, its callback records the member at this datagram's source address
// in the router. Only a greeting from a new endpoint is logged, so repeated greetings from one
// address stay quiet.
void Relay::handleGreeting(const std::uint8_t* data, std::size_t size, const sockaddr_in& from) {
  auto greeting = parseGreeting(data, size);
  if (!greeting) return;
  std::string endpoint = endpointText(from);
  auto outcome = rooms_.admitGreeting(
      greeting->code, greeting->pubkey, greeting->token, endpoint,
      [&](const GreetedMember& member) { router_.admit(member, from); });
  if (outcome == RoomRegistry::GreetingOutcome::kNewEndpoint) {
    log::line("[RELAY] HELLO de " + greeting->pubkey.substr(0, 8) + " en la sala " + greeting->code +
              " desde " + endpoint);
  }
}

void Relay::loop() {
  // These buffers are reused on every pass and datagrams point into them, so a batch must be fully
  // sent before the next recvmmsg overwrites them.
  std::vector<std::array<std::uint8_t, kMaxDatagram>> buffers(kBatch);
  std::array<iovec, kBatch> recvIov{};
  std::array<mmsghdr, kBatch> recvMsgs{};
  std::array<sockaddr_in, kBatch> sources{};
  std::array<Datagram, kBatch> datagrams{};
  std::array<iovec, kBatch> sendIov{};
  std::array<mmsghdr, kBatch> sendMsgs{};

  pollfd fds[2] = {{socket_, POLLIN, 0}, {wakeup_, POLLIN, 0}};
  while (true) {
    // recvmmsg rewrites msg_namelen and msg_len, so every header is reset before each read.
    for (std::size_t i = 0; i < kBatch; ++i) {
      recvIov[i] = {buffers[i].data(), buffers[i].size()};
      recvMsgs[i] = {};
      recvMsgs[i].msg_hdr.msg_name = &sources[i];
      recvMsgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      recvMsgs[i].msg_hdr.msg_iov = &recvIov[i];
      recvMsgs[i].msg_hdr.msg_iovlen = 1;
    }
    // Drains the socket without blocking; the thread sleeps in poll only when a read returns
    // nothing, and the stop order is looked at only then.
    int received = ::recvmmsg(socket_, recvMsgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (received <= 0) {
      if (received < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        log::line(std::string("[RELAY] Error recibiendo: ") + std::strerror(errno));
      }
      // Wait for data or for the order to stop.
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      // A readable eventfd ends the loop; its counter is not read back because stop closes it
      // right after the join.
      if (fds[1].revents & POLLIN) return;
      continue;
    }

    std::size_t count = 0;
    for (int i = 0; i < received; ++i) {
      const auto& hdr = recvMsgs[i].msg_hdr;
      std::size_t size = recvMsgs[i].msg_len;
      // Dropped here: datagrams cut to kMaxDatagram (MSG_TRUNC), sources that are not an IPv4
      // sockaddr_in, and empty datagrams.
      if ((hdr.msg_flags & MSG_TRUNC) || hdr.msg_namelen != sizeof(sockaddr_in) || size == 0) continue;
      // Greetings are handled at once and are never routed or forwarded.
      if (looksLikeGreeting(buffers[i].data(), size)) {
        handleGreeting(buffers[i].data(), size, sources[i]);
        continue;
      }
      datagrams[count++] = Datagram{sources[i], buffers[i].data(), size, false, {}};
    }
    if (count == 0) continue;
    // The router sets forward and to on each datagram, taking its lock once for the whole batch.
    router_.route(std::span<Datagram>(datagrams.data(), count), Clock::now());

    std::size_t out = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (!datagrams[i].forward) continue;
      // The send headers point at the datagram's own buffer and its `to` address, so no payload is
      // copied.
      sendIov[out] = {const_cast<std::uint8_t*>(datagrams[i].data), datagrams[i].size};
      sendMsgs[out] = {};
      sendMsgs[out].msg_hdr.msg_name = &datagrams[i].to;
      sendMsgs[out].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      sendMsgs[out].msg_hdr.msg_iov = &sendIov[out];
      sendMsgs[out].msg_hdr.msg_iovlen = 1;
      ++out;
    }
    std::size_t sent = 0;
    while (sent < out) {
      // sendmmsg may send only part of the batch; the loop resumes from the first unsent header.
      int n = ::sendmmsg(socket_, sendMsgs.data() + sent, static_cast<unsigned>(out - sent), 0);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The send buffer is full: wait briefly for room rather than spin.
        pollfd w{socket_, POLLOUT, 0};
        ::poll(&w, 1, 10);
        // If no room frees up within 10 ms, the rest of this batch is dropped.
        if (!(w.revents & POLLOUT)) break;
      } else {
        // sendmmsg reports an error only when the first message of the call fails, so this step
        // skips exactly that one datagram.
        ++sent;  // this destination refused the datagram; go on with the rest
      }
    }
  }
}

}  // namespace velmoriad::server
