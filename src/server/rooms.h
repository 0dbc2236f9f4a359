#pragma once
// Live rooms, kept in memory only: members, their virtual addresses and
// tokens, and how long each has been quiet. A restart forgets them all.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/encoding.h"

namespace velmoriad::server {

using Clock = std::chrono::steady_clock;
using MemberId = std::uint64_t;
using RoomId = std::uint64_t;

// What a member registers with (the body of a create or join request).
struct MemberRequest {
  std::string pubkey;  // standard base64 of the 32-byte WireGuard key
  std::string nombre;
  std::string endpoint;  // as sent by the member; the relay learns the real one
  std::string endpointLocal;
  std::string publicIp;
};

// One member as the clients read it.
struct MemberRecord {
  std::string pubkey, nombre, virtualIp, endpointLocal, publicIp, endpoint;
};

// A refusal: an HTTP status and the text shown to the user.
struct Refusal {
  int status;
  std::string detail;
};

template <class T>
using Outcome = std::variant<T, Refusal>;

struct CreatedRoom {
  std::string code, virtualIp, adminToken, udpToken;
};
struct JoinedRoom {
  std::string virtualIp;
  MemberRecord host;
  std::string udpToken;
};
struct RoomState {
  MemberRecord host;
  std::vector<MemberRecord> clients;
};
struct Done {};

// A member whose greeting the relay accepted.
struct GreetedMember {
  MemberId member;
  RoomId room;
  Bytes publicKey;  // 32 bytes
};

// What the rooms tell the relay and ask of it.
class MemberObserver {
 public:
  virtual ~MemberObserver() = default;
  // The member left its room: its endpoint and indices are to be forgotten.
  // Called with the registry's lock held; must not call back into it.
  virtual void memberLeft(MemberId member) = 0;
  // When the relay last carried a datagram from the member, if ever.
  virtual std::optional<Clock::time_point> lastRelayActivity(MemberId member) = 0;
};

class RoomRegistry {
 public:
  static constexpr int kMaxMembers = 254;  // 10.99.0.1 .. 10.99.0.254

  explicit RoomRegistry(Clock::duration memberTimeout);

  // Must be set before any request is served; lives as long as the registry.
  void setObserver(MemberObserver* observer) { observer_ = observer; }

  // A new room with the requester as its host; under `forcedCode` when given.
  Outcome<CreatedRoom> create(const MemberRequest& req, const std::string& forcedCode,
                              const std::string& clientAddress);
  // Adds the requester to a live room; a key already in it keeps its place.
  Outcome<JoinedRoom> join(const std::string& code, const MemberRequest& req,
                           const std::string& clientAddress);
  // The room's members. A request from a member's address counts as a sign
  // of life of that member.
  Outcome<RoomState> state(const std::string& code, const std::string& clientAddress);
  // With a key only: that member leaves. With the admin token only: the room
  // closes. With both: the host expels that member. The host leaving closes
  // the room.
  Outcome<Done> close(const std::string& code, const std::optional<std::string>& pubkey,
                      const std::optional<std::string>& adminToken);

  // Removes members quiet for longer than the timeout, and the rooms whose
  // host left. Returns how many members were removed.
  std::size_t sweep(Clock::time_point now);

  // Checks a relay greeting; when the token is the one given to that member
  // of that room, records `endpoint` ("ip:port") and calls `admit` with the
  // lock held, so that a concurrent departure cannot overtake the admission.
  // Greetings come five at a time: the outcome tells a new endpoint apart.
  enum class GreetingOutcome { kRejected, kNewEndpoint, kSameEndpoint };
  GreetingOutcome admitGreeting(const std::string& code, const std::string& pubkey, const std::string& token,
                                const std::string& endpoint,
                                const std::function<void(const GreetedMember&)>& admit);

  std::size_t roomCount() const;

 private:
  struct Member {
    MemberId id = 0;
    MemberRequest info;
    Bytes publicKey;
    int addressIndex = 0;
    std::string udpToken;
    std::string httpAddress;    // where its create/join request came from
    std::string relayEndpoint;  // "ip:port" learned from its greeting
    std::string relayAddress;   // the address part of it
    Clock::time_point lastSeen;
  };
  struct Room {
    RoomId id = 0;
    std::string code;
    std::string adminToken;
    std::vector<Member> members;  // the host first, then in order of arrival
  };

  Outcome<Member> newMember(Room& room, const MemberRequest& req, const std::string& clientAddress);
  void removeMember(Room& room, std::size_t index);
  void closeRoom(const std::string& code);
  static MemberRecord record(const Member& m);

  const Clock::duration memberTimeout_;
  MemberObserver* observer_ = nullptr;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Room> rooms_;
  MemberId nextMemberId_ = 1;
  RoomId nextRoomId_ = 1;
};

}  // namespace velmoriad::server
