#pragma once
// The relay's routing tables: which greeted member each source address is,
// and to which member of the same room each WireGuard datagram goes. A
// handshake initiation is routed by its mac1 field; every other datagram by
// the receiver index that the handshakes announced.
#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "server/rooms.h"
#include "server/wireguard_message.h"

namespace velmoriad::server {

// One received datagram and, after routing, where it goes.
struct Datagram {
  sockaddr_in from{};
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  bool forward = false;
  sockaddr_in to{};
};

class RelayRouter : public MemberObserver {
 public:
  // Indices remembered per member; WireGuard uses about three per peer, so
  // this bounds the table without losing live sessions.
  static constexpr std::size_t kIndicesPerMember = 256;

  // The member greeted from `from`; a later greeting moves it.
  void admit(const GreetedMember& member, const sockaddr_in& from);

  // Decides each datagram's fate under one lock for the whole batch.
  void route(std::span<Datagram> batch, Clock::time_point now);

  void memberLeft(MemberId member) override;
  std::optional<Clock::time_point> lastRelayActivity(MemberId member) override;

  std::size_t memberCount() const;

 private:
  struct Member {
    RoomId room = 0;
    sockaddr_in endpoint{};
    std::uint64_t endpointKey = 0;
    bool reachable = false;  // false once another member greeted from its address
    wireguard::Mac1Key mac1Key{};
    std::optional<Clock::time_point> lastActivity;
    std::deque<std::uint64_t> indexKeys;
  };

  static std::uint64_t endpointKey(const sockaddr_in& a);
  static std::uint64_t indexKey(RoomId room, std::uint32_t index);
  void routeOne(Datagram& d, Clock::time_point now);
  void learnIndex(MemberId owner, Member& m, std::uint32_t index);
  const Member* target(RoomId room, std::uint32_t index, MemberId sender) const;

  mutable std::mutex mu_;
  std::unordered_map<MemberId, Member> members_;
  std::unordered_map<std::uint64_t, MemberId> byEndpoint_;
  std::unordered_map<RoomId, std::vector<MemberId>> byRoom_;
  std::unordered_map<std::uint64_t, MemberId> byIndex_;
};

}  // namespace velmoriad::server
