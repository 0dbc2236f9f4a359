#pragma once
// The UDP relay: one socket, read and written in batches (recvmmsg/sendmmsg).
// Greetings are checked against the live rooms; everything else goes through
// the routing tables or is dropped.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "common/error.h"
#include "server/relay_router.h"
#include "server/rooms.h"

namespace velmoriad::server {

class Relay {
 public:
  static constexpr std::size_t kBatch = 64;
  // Larger datagrams are dropped: a tunnel's MTU keeps WireGuard's well below.
  static constexpr std::size_t kMaxDatagram = 2048;

  Relay(RoomRegistry& rooms, RelayRouter& router) : rooms_(rooms), router_(router) {}
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Binds the socket ("0.0.0.0", 51820) and starts the relay's thread.
  Error start(const std::string& host, std::uint16_t port);
  // Ends the thread and closes the socket.
  void stop();

 private:
  void loop();
  void handleGreeting(const std::uint8_t* data, std::size_t size, const sockaddr_in& from);

  RoomRegistry& rooms_;
  RelayRouter& router_;
  int socket_ = -1;
  int wakeup_ = -1;  // eventfd that ends the loop
  std::thread thread_;
};

}  // namespace velmoriad::server
