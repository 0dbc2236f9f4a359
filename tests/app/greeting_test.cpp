// The relay greeting, received by a UDP socket standing in for the relay, in a
// network namespace of its own (the greeting binds port 51820).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/greeting.h"

namespace velmoriad::app {
namespace {

// A bound UDP socket on 127.0.0.1 (`port` 0: any), closed with the object.
class UdpSocket {
 public:
  // Binding to INADDR_ANY lets a holder occupy 51820 for every local address, so the greeting
  // cannot take it. The one-second receive timeout makes recvfrom fail once traffic stops, which
  // is what ends receiveAll.
  explicit UdpSocket(int port, bool anyAddress = false) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(anyAddress ? INADDR_ANY : INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval wait{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~UdpSocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  // Reads back the port the kernel chose when the socket was bound to 0.
  int port() const {
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    return ntohs(addr.sin_port);
  }

  struct Datagram {
    std::string payload;
    int sourcePort;
  };
  // Everything that arrives until a second passes with nothing.
  std::vector<Datagram> receiveAll() {
    std::vector<Datagram> out;
    char buffer[2048];
    for (;;) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      // Any failure, including the timeout, ends the loop. A datagram longer than the buffer is
      // cut to 2048 bytes.
      ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0) break;
      // Keeps the sender's port so tests can check which local port the greeting used.
      out.push_back({std::string(buffer, static_cast<std::size_t>(n)), ntohs(from.sin_port)});
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// Used only as text copied verbatim into the expected payload.
const std::string kKey = "q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=";

TEST(Greeting, SendsTheExactPayloadFiveTimesFromTheTunnelPort) {
  UdpSocket relay(0);
  ASSERT_TRUE(relay.bound());
  // A name, so that the address is looked up as it is for a relay host.
  std::string address = "localhost:" + std::to_string(relay.port());
  ::testing::internal::CaptureStderr();
  // perforarCGNAT returns the relay address it was given, here the unresolved "localhost:port"
  // form rather than a numeric address.
  std::string endpoint = perforarCGNAT(address, "AB12", "HOST", kKey, "udp-tok");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(endpoint, address);

  auto datagrams = relay.receiveAll();
  ASSERT_EQ(datagrams.size(), 5u);
  for (const auto& d : datagrams) {
    // The payload is the fields joined by colons: the prefix, code, role, key and token.
    EXPECT_EQ(d.payload, "Velmoriad_HELLO:AB12:HOST:" + kKey + ":udp-tok");
    EXPECT_EQ(d.sourcePort, 51820);
  }
  EXPECT_NE(log.find("[CGNAT] HELLO enviado a " + address + " desde puerto 51820"), std::string::npos) << log;
}

TEST(Greeting, UsesAnotherPortWhen51820IsTaken) {
  UdpSocket holder(51820, /*anyAddress=*/true);
  ASSERT_TRUE(holder.bound());
  UdpSocket relay(0);
  std::string address = "127.0.0.1:" + std::to_string(relay.port());
  ::testing::internal::CaptureStderr();
  // A token containing colons is sent unchanged, with no escaping. A receiver splitting on ":"
  // would see extra fields.
  std::string endpoint = perforarCGNAT(address, "ZZ99", "CLIENTE", kKey, "t:with:colons");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(endpoint, address);

  auto datagrams = relay.receiveAll();
  ASSERT_EQ(datagrams.size(), 5u);
  // With 51820 held, the five datagrams must all come from one other port, taken from the first.
  int port = datagrams[0].sourcePort;
  EXPECT_NE(port, 51820);
  for (const auto& d : datagrams) {
    EXPECT_EQ(d.payload, "Velmoriad_HELLO:ZZ99:CLIENTE:" + kKey + ":t:with:colons");
    EXPECT_EQ(d.sourcePort, port);
  }
  EXPECT_NE(log.find("[CGNAT] Puerto 51820 ocupado, usando puerto efímero: "), std::string::npos) << log;
  EXPECT_NE(log.find("desde puerto " + std::to_string(port)), std::string::npos) << log;
  // The holder shares no address and port with the relay, so it receives nothing.
  EXPECT_TRUE(holder.receiveAll().empty());
}

TEST(Greeting, SendsNothingWhenTheRelayDoesNotResolve) {
  // One name cannot resolve, since .invalid is reserved, and the other has no port. In both cases
  // the input is returned unchanged and no HELLO is logged.
  for (const std::string address : {"relay.invalid:51820", "no-port-here"}) {
    SCOPED_TRACE(address);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(perforarCGNAT(address, "AB12", "HOST", kKey, "tok"), address);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[CGNAT] Error resolviendo dirección: "), std::string::npos) << log;
    EXPECT_EQ(log.find("HELLO enviado"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace velmoriad::app
