#pragma once
// An organisation's permanent rooms and the sections ("groups") they are
// sorted into, kept in the store, with the role rules applied to each call.
#include <optional>
#include <string>
#include <vector>

#include "server/organisations.h"

namespace velmoriad::server {

struct PermanentRoom {
  std::string id, orgId, groupId;  // groupId empty: a room of the general list
  std::string name, slug;
  bool active = true;
};

struct RoomGroup {
  std::string id, orgId, name, description;
};

class PermanentRooms {
 public:
  PermanentRooms(Store& store, Organisations& orgs) : store_(store), orgs_(orgs) {}

  Outcome<std::vector<PermanentRoom>> list(const std::string& orgId, const std::string& userId);
  Outcome<PermanentRoom> create(const std::string& orgId, const std::string& userId, const std::string& name,
                                const std::string& groupId);
  Outcome<PermanentRoom> update(const std::string& roomId, const std::string& userId,
                                const std::optional<std::string>& name, std::optional<bool> active);
  Outcome<Done> remove(const std::string& roomId, const std::string& userId);
  // A member's access to an active room.
  Outcome<PermanentRoom> admit(const std::string& roomId, const std::string& userId);

  Outcome<std::vector<RoomGroup>> listGroups(const std::string& orgId, const std::string& userId);
  Outcome<RoomGroup> createGroup(const std::string& orgId, const std::string& userId, const std::string& name,
                                 const std::string& description);
  Outcome<RoomGroup> updateGroup(const std::string& groupId, const std::string& userId,
                                 const std::optional<std::string>& name,
                                 const std::optional<std::string>& description);
  // The section's rooms stay, in the general list.
  Outcome<Done> removeGroup(const std::string& groupId, const std::string& userId);

 private:
  std::optional<PermanentRoom> findRoom(const std::string& roomId);
  std::optional<RoomGroup> findGroup(const std::string& groupId);
  // The user's role in the organisation, refused unless it may manage rooms.
  std::optional<Refusal> requireManager(const std::string& orgId, const std::string& userId);

  Store& store_;
  Organisations& orgs_;
};

}  // namespace velmoriad::server
