// The sections ("groups") of PermanentRooms.
#include "common/log.h"
#include "server/permanent_rooms.h"
#include "server/record_ids.h"
#include "server/sql.h"
#include "server/text_util.h"

namespace velmoriad::server {
namespace {

constexpr std::size_t kMaxNameBytes = 100;
constexpr std::size_t kMaxDescriptionBytes = 500;

// Logs the detail on the server and returns only a generic 500, so database messages never reach
// the client.
Refusal internal(const std::string& what, const Error& err) {
  log::line("[Servidor] Error en " + what + ": " + err.value_or("?"));
  return Refusal{500, "Error interno del servidor."};
}

// Limits count bytes, not characters, so a name of multi-byte letters fits fewer than 100 of them.
// Callers trim first, so a name made only of blanks is refused as empty.
std::optional<Refusal> checkGroup(const std::string& name, const std::string& description) {
  if (name.empty()) return Refusal{400, "El nombre de la sección no puede estar vacío."};
  if (name.size() > kMaxNameBytes) return Refusal{400, "El nombre de la sección es demasiado largo."};
  if (description.size() > kMaxDescriptionBytes) return Refusal{400, "La descripción es demasiado larga."};
  return std::nullopt;
}

}  // namespace

// Expects the caller to hold the store's lock or transaction. A query error and a missing row both
// give nothing, which callers report as 404.
std::optional<RoomGroup> PermanentRooms::findGroup(const std::string& groupId) {
  auto stmt = sql::query(store_, "SELECT id, org_id, name, description FROM room_groups WHERE id = ?1", groupId);
  if (!stmt.ok() || !stmt.value->step()) return std::nullopt;
  auto& s = *stmt.value;
  return RoomGroup{s.text(0), s.text(1), s.text(2), s.text(3)};
}

Outcome<std::vector<RoomGroup>> PermanentRooms::listGroups(const std::string& orgId, const std::string& userId) {
  auto guard = store_.lock();
  // Any role in the organisation may list sections; a non-member gets the refusal that roleIn
  // returns.
  auto role = orgs_.roleIn(orgId, userId);
  if (auto* r = std::get_if<Refusal>(&role)) return *r;
  // rowid breaks ties between sections with the same created_at, so the order stays stable.
  auto stmt = sql::query(store_,
                         "SELECT id, org_id, name, description FROM room_groups WHERE org_id = ?1 "
                         "ORDER BY created_at, rowid",
                         orgId);
  if (!stmt.ok()) return internal("la lista de secciones", stmt.error);
  std::vector<RoomGroup> out;
  while (stmt.value->step()) {
    auto& s = *stmt.value;
    out.push_back(RoomGroup{s.text(0), s.text(1), s.text(2), s.text(3)});
  }
  // step() returning false means either the end of the rows or a failure; error() tells the two
  // apart.
  if (stmt.value->error()) return internal("la lista de secciones", stmt.value->error());
  return out;
}

Outcome<RoomGroup> PermanentRooms::createGroup(const std::string& orgId, const std::string& userId,
                                               const std::string& nameIn, const std::string& descriptionIn) {
  // Trimming needs no stored data, so it is done before taking the lock.
  const std::string name = trimBlanks(nameIn);
  const std::string description = trimBlanks(descriptionIn);
  auto guard = store_.lock();
  // Permission is checked before the input, so a caller who may not manage rooms gets the
  // permission refusal even for an invalid name.
  if (auto refusal = requireManager(orgId, userId)) return *refusal;
  if (auto refusal = checkGroup(name, description)) return *refusal;
  auto id = newRecordId();
  if (!id.ok()) return internal("la creación de la sección", id.error);
  if (auto err = sql::run(store_,
                          "INSERT INTO room_groups (id, org_id, name, description, created_at) "
                          "VALUES (?1, ?2, ?3, ?4, ?5)",
                          id.value, orgId, name, description, sql::now())) {
    return internal("la creación de la sección", err);
  }
  return RoomGroup{id.value, orgId, name, description};
}

Outcome<RoomGroup> PermanentRooms::updateGroup(const std::string& groupId, const std::string& userId,
                                               const std::optional<std::string>& name,
                                               const std::optional<std::string>& description) {
  // The transaction keeps the read, the checks and the write together, so validation runs against
  // the row that is then replaced.
  sql::Transaction tx(store_);
  if (auto err = tx.begin()) return internal("la edición de la sección", err);
  auto group = findGroup(groupId);
  if (!group) return Refusal{404, "Sección no encontrada."};
  if (auto refusal = requireManager(group->orgId, userId)) return *refusal;
  // Absent fields keep their stored value. The merged pair is validated as a whole, so changing
  // only the description still fails if the stored name is refused.
  if (name) group->name = trimBlanks(*name);
  if (description) group->description = trimBlanks(*description);
  if (auto refusal = checkGroup(group->name, group->description)) return *refusal;
  auto err = sql::run(store_, "UPDATE room_groups SET name = ?1, description = ?2 WHERE id = ?3", group->name,
                      group->description, groupId);
  // The commit is attempted only when the update succeeded; every refusal above returns without
  // committing.
  if (!err) err = tx.commit();
  if (err) return internal("la edición de la sección", err);
  return *group;
}

Outcome<Done> PermanentRooms::removeGroup(const std::string& groupId, const std::string& userId) {
  auto guard = store_.lock();
  // A missing id gives 404 rather than success, because the lookup runs before the delete.
  auto group = findGroup(groupId);
  if (!group) return Refusal{404, "Sección no encontrada."};
  if (auto refusal = requireManager(group->orgId, userId)) return *refusal;
  // Its rooms fall back to the general list (ON DELETE SET NULL).
  if (auto err = sql::run(store_, "DELETE FROM room_groups WHERE id = ?1", groupId)) {
    return internal("la eliminación de la sección", err);
  }
  return Done{};
}

}  // namespace velmoriad::server
