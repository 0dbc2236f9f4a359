/*
 * Keeps the relay's routing tables, all guarded by one mutex. Members are stored by id, and three
 * further maps give the member at each source address, each room's member list, and the member
 * that announced each (room, WireGuard index) pair. admit fills these when a greeting is accepted;
 * route finds each datagram's sender by address and its destination by mac1 or receiver index.
 * memberLeft removes the entries that still belong to the leaving member. Address and index
 * entries are erased only while they still name the member in question, because another member may
 * have taken them over meanwhile.
 */
#include "server/relay_router.h"

#include <algorithm>

#include "common/log.h"

namespace velmoriad::server {

// Packs the 32-bit address and the 16-bit port, both left in network order, into one 48-bit key,
// so each address and port pair has its own key.
std::uint64_t RelayRouter::endpointKey(const sockaddr_in& a) {
  return static_cast<std::uint64_t>(a.sin_addr.s_addr) << 16 | a.sin_port;
}

// The room goes in the upper bits and the 32-bit index in the lower ones, so equal indices in
// different rooms do not collide.
std::uint64_t RelayRouter::indexKey(RoomId room, std::uint32_t index) {
  return room << 32 | index;
}

void RelayRouter::admit(const GreetedMember& g, const sockaddr_in& from) {
  // The key is derived before taking the lock; if that fails the member is not admitted at all.
  auto mac1Key = wireguard::mac1KeyFor(g.publicKey);
  if (!mac1Key) {
    log::line("[RELAY] No se pudo derivar la clave mac1 de un miembro");
    return;
  }
  std::lock_guard lock(mu_);
  auto key = endpointKey(from);
  // operator[] creates a member with room 0 on its first greeting, which is how the room-list
  // insertion below happens only once per member.
  auto& m = members_[g.member];
  // The member moved to a new address: its old mapping is dropped unless another member already
  // owns it.
  if (m.reachable && m.endpointKey != key) {
    auto old = byEndpoint_.find(m.endpointKey);
    if (old != byEndpoint_.end() && old->second == g.member) byEndpoint_.erase(old);
  }
  if (m.room == 0) byRoom_[g.room].push_back(g.member);
  m.room = g.room;
  m.endpoint = from;
  m.endpointKey = key;
  m.reachable = true;
  m.mac1Key = *mac1Key;
  auto [it, inserted] = byEndpoint_.try_emplace(key, g.member);
  if (!inserted && it->second != g.member) {
    // Another member greeted from this address before; the address is now this one's.
    auto previous = members_.find(it->second);
    if (previous != members_.end()) previous->second.reachable = false;
    it->second = g.member;
  }
}

// Records that `index` now names `owner` and keeps the member's last kIndicesPerMember keys in
// arrival order. Learning the 257th drops the oldest, but its map entry is erased only if it still
// names this member and the same key is not queued again later.
void RelayRouter::learnIndex(MemberId owner, Member& m, std::uint32_t index) {
  auto key = indexKey(m.room, index);
  byIndex_[key] = owner;
  m.indexKeys.push_back(key);
  if (m.indexKeys.size() > kIndicesPerMember) {
    auto oldest = m.indexKeys.front();
    m.indexKeys.pop_front();
    auto it = byIndex_.find(oldest);
    if (it != byIndex_.end() && it->second == owner &&
        std::find(m.indexKeys.begin(), m.indexKeys.end(), oldest) == m.indexKeys.end()) {
      byIndex_.erase(it);
    }
  }
}

// Yields nothing when the index is unknown in that room, when it names the sender itself, or when
// it names a member that is gone or has lost its address to another member.
const RelayRouter::Member* RelayRouter::target(RoomId room, std::uint32_t index,
                                               MemberId sender) const {
  auto it = byIndex_.find(indexKey(room, index));
  if (it == byIndex_.end() || it->second == sender) return nullptr;
  auto m = members_.find(it->second);
  if (m == members_.end() || !m->second.reachable) return nullptr;
  return &m->second;
}

void RelayRouter::routeOne(Datagram& d, Clock::time_point now) {
  // Every datagram starts out dropped; only a found destination sets this back to true.
  d.forward = false;
  auto source = byEndpoint_.find(endpointKey(d.from));
  if (source == byEndpoint_.end()) return;  // nobody greeted from there
  MemberId senderId = source->second;
  auto senderIt = members_.find(senderId);
  if (senderIt == members_.end()) return;
  Member& sender = senderIt->second;
  auto type = wireguard::classify(d.data, d.size);
  if (!type) return;
  // Activity is stamped for any datagram that parses as WireGuard, even if it is then not
  // forwarded.
  sender.lastActivity = now;

  const Member* to = nullptr;
  switch (*type) {
    case wireguard::MessageType::kInitiation: {
      // The first reachable room-mate whose mac1 key matches receives the initiation; with no
      // match it is dropped and nothing is learned.
      for (MemberId id : byRoom_[sender.room]) {
        if (id == senderId) continue;
        const Member& candidate = members_.at(id);
        if (candidate.reachable && wireguard::initiationIsFor(d.data, candidate.mac1Key)) {
          to = &candidate;
          break;
        }
      }
      // Learning the initiator's sender index lets the response, which carries that index as its
      // receiver index, find its way back.
      if (to) learnIndex(senderId, sender, wireguard::senderIndex(d.data));
      break;
    }
    case wireguard::MessageType::kResponse:
      to = target(sender.room, wireguard::receiverIndex(d.data, *type), senderId);
      // The responder's index is learned as well, so that transport data addressed to it can be
      // routed.
      if (to) learnIndex(senderId, sender, wireguard::senderIndex(d.data));
      break;
    case wireguard::MessageType::kCookieReply:
    case wireguard::MessageType::kTransport:
      // These messages carry only a receiver index, so they are routed but teach the tables
      // nothing.
      to = target(sender.room, wireguard::receiverIndex(d.data, *type), senderId);
      break;
  }
  if (!to) return;
  d.forward = true;
  d.to = to->endpoint;
}

void RelayRouter::route(std::span<Datagram> batch, Clock::time_point now) {
  std::lock_guard lock(mu_);
  for (auto& d : batch) routeOne(d, now);
}

// An unknown member is ignored, and a room list left empty is removed.
void RelayRouter::memberLeft(MemberId member) {
  std::lock_guard lock(mu_);
  auto it = members_.find(member);
  if (it == members_.end()) return;
  Member& m = it->second;
  auto ep = byEndpoint_.find(m.endpointKey);
  if (ep != byEndpoint_.end() && ep->second == member) byEndpoint_.erase(ep);
  for (auto key : m.indexKeys) {
    auto idx = byIndex_.find(key);
    if (idx != byIndex_.end() && idx->second == member) byIndex_.erase(idx);
  }
  auto room = byRoom_.find(m.room);
  if (room != byRoom_.end()) {
    std::erase(room->second, member);
    if (room->second.empty()) byRoom_.erase(room);
  }
  members_.erase(it);
}

// Empty for an unknown member, and also for a known member that has not yet sent any datagram
// parsed as WireGuard.
std::optional<Clock::time_point> RelayRouter::lastRelayActivity(MemberId member) {
  std::lock_guard lock(mu_);
  auto it = members_.find(member);
  if (it == members_.end()) return std::nullopt;
  return it->second.lastActivity;
}

std::size_t RelayRouter::memberCount() const {
  std::lock_guard lock(mu_);
  return members_.size();
}

}  // namespace velmoriad::server
