/*
 * Keeps live rooms in rooms_, keyed by code and guarded by mu_; every public method locks it.
 * create and join build members through newMember, which assigns the lowest free virtual address
 * and a UDP token, and the host always stays at members.front(). state and admitGreeting refresh
 * lastSeen. close and sweep remove members through removeMember and closeRoom, and both tell the
 * observer before the entries disappear. Callers of the private helpers must already hold mu_.
 */
#include "server/rooms.h"

#include <algorithm>

#include "common/log.h"
#include "server/secrets.h"

namespace velmoriad::server {
namespace {

constexpr std::size_t kWireGuardKeySize = 32;
// Attempts at drawing a free random code before giving up.
constexpr int kCodeAttempts = 64;

Refusal roomNotFound() { return {404, "La sala no existe o ya se cerró."}; }
Refusal internalFailure() { return {500, "Error interno del servidor."}; }

std::string virtualAddress(int index) { return "10.99.0." + std::to_string(index); }

}  // namespace

RoomRegistry::RoomRegistry(Clock::duration memberTimeout) : memberTimeout_(memberTimeout) {}

MemberRecord RoomRegistry::record(const Member& m) {
  return MemberRecord{m.info.pubkey,        m.info.nombre,   virtualAddress(m.addressIndex),
                      m.info.endpointLocal, m.info.publicIp, m.relayEndpoint};
}

Outcome<RoomRegistry::Member> RoomRegistry::newMember(Room& room, const MemberRequest& req,
                                                      const std::string& clientAddress) {
  auto key = base64Decode(req.pubkey);
  if (!key || key->size() != kWireGuardKeySize) {
    return Refusal{400, "La clave pública no es válida."};
  }
  // The lowest address no member holds, so that departed members' addresses
  // are handed out again.
  std::vector<bool> taken(kMaxMembers + 1, false);
  for (const auto& m : room.members) taken[m.addressIndex] = true;
  // Index 0 is never handed out and stays as the "none free" mark. With members at 1, 2 and 4, the
  // loop picks 3.
  int index = 0;
  for (int i = 1; i <= kMaxMembers; ++i) {
    if (!taken[i]) {
      index = i;
      break;
    }
  }
  if (index == 0) return Refusal{409, "La sala está llena."};
  auto token = randomToken();
  if (!token.ok()) {
    log::line("[Servidor] Error generando token: " + *token.error);
    return internalFailure();
  }
  Member m;
  // Member ids only grow and are never reused, even for a returning key, so the observer never
  // confuses a departed member with a new one.
  m.id = nextMemberId_++;
  m.info = req;
  m.publicKey = std::move(*key);
  m.addressIndex = index;
  m.udpToken = std::move(token.value);
  m.httpAddress = clientAddress;
  m.lastSeen = Clock::now();
  return m;
}

Outcome<CreatedRoom> RoomRegistry::create(const MemberRequest& req, const std::string& forcedCode,
                                          const std::string& clientAddress) {
  auto adminToken = randomToken();
  if (!adminToken.ok()) {
    log::line("[Servidor] Error generando token: " + *adminToken.error);
    return internalFailure();
  }
  // The check that the code is free and the insertion below must happen under the same lock, or
  // two creates could end up with the same code.
  std::lock_guard lock(mu_);
  std::string code = forcedCode;
  if (!code.empty()) {
    if (rooms_.count(code)) return Refusal{409, "Ya hay una sala activa con ese código."};
  } else {
    // There are 36^4 = 1,679,616 four-character codes. A drawn code that is already live is
    // discarded, and after 64 such draws the request fails with 503.
    for (int attempt = 0; attempt < kCodeAttempts && code.empty(); ++attempt) {
      auto drawn = randomRoomCode();
      if (!drawn.ok()) {
        log::line("[Servidor] Error generando código: " + *drawn.error);
        return internalFailure();
      }
      if (!rooms_.count(drawn.value)) code = std::move(drawn.value);
    }
    if (code.empty()) return Refusal{503, "No quedan códigos de sala libres. Inténtalo más tarde."};
  }

  Room room;
  room.id = nextRoomId_++;
  room.code = code;
  room.adminToken = std::move(adminToken.value);
  auto host = newMember(room, req, clientAddress);
  // A refused host, for example one with a bad key, discards the whole room; its id stays
  // consumed.
  if (auto* refusal = std::get_if<Refusal>(&host)) return *refusal;
  room.members.push_back(std::move(std::get<Member>(host)));
  const Member& h = room.members.front();
  // Built before emplace moves the room, because h points into room.members.
  CreatedRoom created{code, virtualAddress(h.addressIndex), room.adminToken, h.udpToken};
  rooms_.emplace(code, std::move(room));
  return created;
}

Outcome<JoinedRoom> RoomRegistry::join(const std::string& code, const MemberRequest& req,
                                       const std::string& clientAddress) {
  std::lock_guard lock(mu_);
  auto it = rooms_.find(code);
  if (it == rooms_.end()) return roomNotFound();
  Room& room = it->second;
  auto existing = std::find_if(room.members.begin(), room.members.end(),
                               [&](const Member& m) { return m.info.pubkey == req.pubkey; });
  if (existing != room.members.end()) {
    // The same key again (a retried request): same address, same token, the
    // latest name and addresses.
    existing->info = req;
    existing->httpAddress = clientAddress;
    existing->lastSeen = Clock::now();
    // The host's record always comes from front(), so a joiner learns who the host is even when
    // retrying.
    return JoinedRoom{virtualAddress(existing->addressIndex), record(room.members.front()),
                      existing->udpToken};
  }
  auto member = newMember(room, req, clientAddress);
  if (auto* refusal = std::get_if<Refusal>(&member)) return *refusal;
  room.members.push_back(std::move(std::get<Member>(member)));
  const Member& m = room.members.back();
  return JoinedRoom{virtualAddress(m.addressIndex), record(room.members.front()), m.udpToken};
}

Outcome<RoomState> RoomRegistry::state(const std::string& code, const std::string& clientAddress) {
  std::lock_guard lock(mu_);
  auto it = rooms_.find(code);
  if (it == rooms_.end()) return roomNotFound();
  auto now = Clock::now();
  RoomState state;
  for (auto& m : it->second.members) {
    // The empty check matters because members not yet greeted by the relay have an empty
    // relayAddress, which an empty client address would otherwise match.
    if (!clientAddress.empty() &&
        (m.httpAddress == clientAddress || m.relayAddress == clientAddress)) {
      m.lastSeen = now;
    }
  }
  const auto& members = it->second.members;
  // front() always exists: create inserts a room only with its host, and the host's departure
  // closes the room.
  state.host = record(members.front());
  for (std::size_t i = 1; i < members.size(); ++i) state.clients.push_back(record(members[i]));
  return state;
}

void RoomRegistry::removeMember(Room& room, std::size_t index) {
  // The observer is told while the member is still in the vector and mu_ is held, so the relay
  // forgets it before a greeting could find it again.
  if (observer_) observer_->memberLeft(room.members[index].id);
  room.members.erase(room.members.begin() + static_cast<std::ptrdiff_t>(index));
}

void RoomRegistry::closeRoom(const std::string& code) {
  auto it = rooms_.find(code);
  if (it == rooms_.end()) return;
  if (observer_) {
    // Every member, host included, is reported as gone; the caller must hold mu_.
    for (const auto& m : it->second.members) observer_->memberLeft(m.id);
  }
  rooms_.erase(it);
  log::line("[Servidor] Sala " + code + " cerrada");
}

Outcome<Done> RoomRegistry::close(const std::string& code, const std::optional<std::string>& pubkey,
                                  const std::optional<std::string>& adminToken) {
  // Checked before locking, since a request with neither field cannot change anything.
  if (!pubkey && !adminToken) return Refusal{400, "Falta 'pubkey' o 'admin_token'."};
  std::lock_guard lock(mu_);
  auto it = rooms_.find(code);
  if (it == rooms_.end()) return roomNotFound();
  Room& room = it->second;
  // A wrong token refuses the whole request, even when a pubkey is also given.
  if (adminToken && !secretsEqual(*adminToken, room.adminToken)) {
    return Refusal{403, "Token de administrador incorrecto."};
  }
  if (!pubkey) {
    closeRoom(code);
    return Done{};
  }
  auto member = std::find_if(room.members.begin(), room.members.end(),
                             [&](const Member& m) { return m.info.pubkey == *pubkey; });
  if (member == room.members.end()) return Refusal{404, "Ese miembro no está en la sala."};
  if (member == room.members.begin()) {
    closeRoom(code);  // the host left, or expelled itself
  } else {
    removeMember(room, static_cast<std::size_t>(member - room.members.begin()));
  }
  return Done{};
}

std::size_t RoomRegistry::sweep(Clock::time_point now) {
  std::lock_guard lock(mu_);
  std::size_t removed = 0;
  std::vector<std::string> hostless;
  for (auto& [code, room] : rooms_) {
    // Walking backwards keeps the indexes of the members not yet visited valid when one is erased.
    for (std::size_t i = room.members.size(); i-- > 0;) {
      auto last = room.members[i].lastSeen;
      if (observer_) {
        // Relay traffic also counts as a sign of life: with a 30 s timeout, a member last seen 40
        // s ago but relayed 5 s ago stays.
        if (auto relayed = observer_->lastRelayActivity(room.members[i].id)) last = std::max(last, *relayed);
      }
      if (now - last <= memberTimeout_) continue;
      ++removed;
      if (i == 0) {
        // Closing is deferred because closeRoom erases from rooms_ while this loop iterates over
        // it.
        hostless.push_back(code);
      } else {
        removeMember(room, i);
      }
    }
  }
  // Members closed along with a timed-out host are not counted in removed unless they timed out
  // themselves.
  for (const auto& code : hostless) closeRoom(code);
  return removed;
}

RoomRegistry::GreetingOutcome RoomRegistry::admitGreeting(
    const std::string& code, const std::string& pubkey, const std::string& token,
    const std::string& endpoint, const std::function<void(const GreetedMember&)>& admit) {
  std::lock_guard lock(mu_);
  auto it = rooms_.find(code);
  if (it == rooms_.end()) return GreetingOutcome::kRejected;
  for (auto& m : it->second.members) {
    if (m.info.pubkey != pubkey) continue;
    if (!secretsEqual(token, m.udpToken)) return GreetingOutcome::kRejected;
    bool moved = m.relayEndpoint != endpoint;
    m.relayEndpoint = endpoint;
    m.relayAddress = endpoint.substr(0, endpoint.rfind(':'));
    m.lastSeen = Clock::now();
    admit(GreetedMember{m.id, it->second.id, m.publicKey});
    // A member's first greeting always reports kNewEndpoint, since relayEndpoint starts empty.
    return moved ? GreetingOutcome::kNewEndpoint : GreetingOutcome::kSameEndpoint;
  }
  return GreetingOutcome::kRejected;
}

std::size_t RoomRegistry::roomCount() const {
  // mu_ is mutable, so this const method can still lock it.
  std::lock_guard lock(mu_);
  return rooms_.size();
}

}  // namespace velmoriad::server
