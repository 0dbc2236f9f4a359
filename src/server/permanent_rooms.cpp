/*
 * Stores an organisation's permanent rooms and checks each call against the caller's role through
 * Organisations::roleIn. Listing and admitting need only membership, while creating, editing and
 * removing need a role for which mayManageRooms holds. Each call runs under store_.lock() or
 * inside a sql::Transaction. Room rows are read through kRoomColumns and readRoom, which must
 * agree on column order.
 */
#include "server/permanent_rooms.h"

#include "common/log.h"
#include "server/record_ids.h"
#include "server/room_slug.h"
#include "server/sql.h"
#include "server/text_util.h"

namespace velmoriad::server {
namespace {

constexpr std::size_t kMaxNameBytes = 100;
// IFNULL turns a NULL group_id into the empty string that PermanentRoom uses for the general list.
// readRoom depends on this column order.
constexpr const char* kRoomColumns = "id, org_id, IFNULL(group_id, ''), name, slug, is_active";

Refusal internal(const std::string& what, const Error& err) {
  log::line("[Servidor] Error en " + what + ": " + err.value_or("?"));
  return Refusal{500, "Error interno del servidor."};
}

PermanentRoom readRoom(const Statement& s) {
  // is_active is read as an integer, and any non-zero value counts as active.
  return PermanentRoom{s.text(0), s.text(1), s.text(2), s.text(3), s.text(4), s.integer(5) != 0};
}

// Expects an already trimmed name and returns nullopt when the name is acceptable.
std::optional<Refusal> checkRoomName(const std::string& name) {
  if (name.empty()) return Refusal{400, "El nombre de la sala no puede estar vacío."};
  if (name.size() > kMaxNameBytes) return Refusal{400, "El nombre de la sala es demasiado largo."};
  return std::nullopt;
}

}  // namespace

std::optional<PermanentRoom> PermanentRooms::findRoom(const std::string& roomId) {
  auto stmt = sql::query(store_, std::string("SELECT ") + kRoomColumns + " FROM permanent_rooms WHERE id = ?1", roomId);
  if (!stmt.ok() || !stmt.value->step()) return std::nullopt;
  return readRoom(*stmt.value);
}

std::optional<Refusal> PermanentRooms::requireManager(const std::string& orgId, const std::string& userId) {
  auto role = orgs_.roleIn(orgId, userId);
  if (auto* r = std::get_if<Refusal>(&role)) return *r;
  if (!mayManageRooms(std::get<Role>(role))) {
    return Refusal{403, "Solo el propietario o un administrador pueden gestionar las salas y secciones."};
  }
  return std::nullopt;
}

// Any member may list, and inactive rooms are included. Rooms come in creation order, with rowid
// breaking ties.
Outcome<std::vector<PermanentRoom>> PermanentRooms::list(const std::string& orgId, const std::string& userId) {
  auto guard = store_.lock();
  auto role = orgs_.roleIn(orgId, userId);
  if (auto* r = std::get_if<Refusal>(&role)) return *r;
  auto stmt = sql::query(store_,
                         std::string("SELECT ") + kRoomColumns +
                             " FROM permanent_rooms WHERE org_id = ?1 ORDER BY created_at, rowid",
                         orgId);
  if (!stmt.ok()) return internal("la lista de salas", stmt.error);
  std::vector<PermanentRoom> out;
  while (stmt.value->step()) out.push_back(readRoom(*stmt.value));
  if (stmt.value->error()) return internal("la lista de salas", stmt.value->error());
  return out;
}

// Permission is checked before the name, so a non-manager gets 403 even for an empty name. A
// section from another organisation gets the same 404 as an unknown one.
Outcome<PermanentRoom> PermanentRooms::create(const std::string& orgId, const std::string& userId,
                                              const std::string& nameIn, const std::string& groupIdIn) {
  const std::string name = trimBlanks(nameIn);
  const std::string groupId = trimBlanks(groupIdIn);
  sql::Transaction tx(store_);
  if (auto err = tx.begin()) return internal("la creación de la sala", err);
  if (auto refusal = requireManager(orgId, userId)) return *refusal;
  if (auto refusal = checkRoomName(name)) return *refusal;
  if (!groupId.empty()) {
    auto group = findGroup(groupId);
    if (!group || group->orgId != orgId) return Refusal{404, "Sección no encontrada en esta organización."};
  }
  auto id = newRecordId();
  if (!id.ok()) return internal("la creación de la sala", id.error);
  // Retries with a new slug and the same id on a unique clash, at most five times.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto slug = newRoomSlug(name);
    if (!slug.ok()) return internal("la creación de la sala", slug.error);
    auto err = sql::run(store_,
                        "INSERT INTO permanent_rooms (id, org_id, group_id, name, slug, is_active, created_at) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, 1, ?6)",
                        id.value, orgId, groupId.empty() ? std::nullopt : std::optional<std::string>(groupId), name,
                        slug.value, sql::now());
    if (sql::isUniqueViolation(err)) continue;
    if (!err) err = tx.commit();
    if (err) return internal("la creación de la sala", err);
    return PermanentRoom{id.value, orgId, groupId, name, slug.value, true};
  }
  return internal("la creación de la sala", std::string("identificadores repetidos"));
}

// Fields passed as nullopt keep their stored values. The row is rewritten with both name and
// active state, and a name that is blank after trimming is refused with 400.
Outcome<PermanentRoom> PermanentRooms::update(const std::string& roomId, const std::string& userId,
                                              const std::optional<std::string>& nameIn, std::optional<bool> active) {
  sql::Transaction tx(store_);
  if (auto err = tx.begin()) return internal("la edición de la sala", err);
  auto room = findRoom(roomId);
  if (!room) return Refusal{404, "Sala no encontrada."};
  // The organisation is taken from the stored room, so permission is checked against the room's
  // own organisation.
  if (auto refusal = requireManager(room->orgId, userId)) return *refusal;
  if (nameIn) {
    std::string name = trimBlanks(*nameIn);
    if (auto refusal = checkRoomName(name)) return *refusal;
    room->name = name;
  }
  if (active) room->active = *active;
  // The slug stays: it is the live room's code, which members may be using.
  auto err = sql::run(store_, "UPDATE permanent_rooms SET name = ?1, is_active = ?2 WHERE id = ?3", room->name,
                      room->active, roomId);
  if (!err) err = tx.commit();
  if (err) return internal("la edición de la sala", err);
  return *room;
}

Outcome<Done> PermanentRooms::remove(const std::string& roomId, const std::string& userId) {
  auto guard = store_.lock();
  auto room = findRoom(roomId);
  if (!room) return Refusal{404, "Sala no encontrada."};
  if (auto refusal = requireManager(room->orgId, userId)) return *refusal;
  if (auto err = sql::run(store_, "DELETE FROM permanent_rooms WHERE id = ?1", roomId)) {
    return internal("la eliminación de la sala", err);
  }
  return Done{};
}

// Order of checks: unknown room gives 404, then a non-member gets 403 with a room-specific
// message, then an inactive room gives 403. Managers are refused an inactive room too.
Outcome<PermanentRoom> PermanentRooms::admit(const std::string& roomId, const std::string& userId) {
  auto guard = store_.lock();
  auto room = findRoom(roomId);
  if (!room) return Refusal{404, "Sala no encontrada."};
  auto role = orgs_.roleIn(room->orgId, userId);
  if (auto* r = std::get_if<Refusal>(&role)) {
    // Only the 403 message is replaced; a 404 or 500 from roleIn passes through unchanged.
    if (r->status == 403) return Refusal{403, "No tienes acceso a esta sala: no perteneces a su organización."};
    return *r;
  }
  if (!room->active) return Refusal{403, "La sala está desactivada."};
  return *room;
}

}  // namespace velmoriad::server
