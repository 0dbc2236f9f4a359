/*
 * Keeps organisations, their role-bearing memberships and their invitation codes in the SQL store,
 * and answers each call with an Outcome: either the value or a Refusal carrying an HTTP-style
 * status and a message. The public operations first learn the caller's role through roleIn, which
 * turns a missing organisation into 404 and a non-member into 403. They then ask the role_rules
 * predicates whether that role may act. Some operations run inside a sql::Transaction and others
 * hold store_.lock() for their whole body. Where a database error is reported, it is logged and
 * replaced by the generic 500, so its text never reaches the caller.
 */
#include "server/organisations.h"

#include "common/log.h"
#include "server/record_ids.h"
#include "server/sql.h"
#include "server/text_util.h"

namespace velmoriad::server {
namespace {

// The limit is measured in bytes after trimming, so a name in multi-byte characters reaches it in
// fewer characters.
constexpr std::size_t kMaxNameBytes = 100;
const Refusal kInternal{500, "Error interno del servidor."};
const Refusal kLastOwner{409, "La organización debe conservar al menos un propietario."};

// Logs the operation name with the error text, or "?" when the error holds none. Returns the
// generic 500 so that database detail stays out of the reply.
Refusal internal(const std::string& what, const Error& err) {
  log::line("[Servidor] Error en " + what + ": " + err.value_or("?"));
  return kInternal;
}

}  // namespace

// The outer query yields one row exactly when the organisation exists, and its subquery is NULL
// when the user has no membership. No row therefore means 404, and a NULL or unrecognised role
// means 403. Example: an existing organisation asked about a stranger gives one row holding NULL,
// hence 403.
Outcome<Role> Organisations::roleIn(const std::string& orgId, const std::string& userId) {
  auto guard = store_.lock();
  auto stmt = sql::query(store_,
                         "SELECT (SELECT role FROM memberships WHERE org_id = o.id AND user_id = ?2) "
                         "FROM organisations o WHERE o.id = ?1",
                         orgId, userId);
  if (!stmt.ok()) return internal("la consulta del rol", stmt.error);
  if (!stmt.value->step()) {
    // step() returns false both at the end of the results and on failure. error() tells the two
    // apart, so a database fault is not reported as a missing organisation.
    if (stmt.value->error()) return internal("la consulta del rol", stmt.value->error());
    return Refusal{404, "Organización no encontrada."};
  }
  auto role = stmt.value->isNull(0) ? std::nullopt : parseRole(stmt.value->text(0));
  if (!role) return Refusal{403, "No perteneces a esta organización."};
  return *role;
}

// Callers pass a role they have already established. The code is copied only when
// mayReadInviteCode allows that role, and a failed query is answered as 404 rather than 500.
Outcome<OrgView> Organisations::view(const std::string& orgId, Role role) {
  auto stmt = sql::query(store_, "SELECT name, invite_code FROM organisations WHERE id = ?1", orgId);
  if (!stmt.ok() || !stmt.value->step()) return Refusal{404, "Organización no encontrada."};
  OrgView v{orgId, stmt.value->text(0), role, ""};
  if (mayReadInviteCode(role)) v.inviteCode = stmt.value->text(1);
  return v;
}

// nullopt covers both "not a member" and a failed query. A stored role that parseRole does not
// recognise reads as Member.
std::optional<MemberView> Organisations::member(const std::string& orgId, const std::string& userId) {
  auto stmt = sql::query(store_,
                         "SELECT u.id, u.nombre, u.email, m.role FROM memberships m JOIN users u ON u.id = m.user_id "
                         "WHERE m.org_id = ?1 AND m.user_id = ?2",
                         orgId, userId);
  if (!stmt.ok() || !stmt.value->step()) return std::nullopt;
  auto& s = *stmt.value;
  return MemberView{s.text(0), s.text(1), s.text(2), parseRole(s.text(3)).value_or(Role::Member)};
}

// Writes into owners only on success. A query that ends without a row and without an error still
// returns an error, so callers never read an unset count.
Error Organisations::countOwners(const std::string& orgId, std::int64_t& owners) {
  auto stmt = sql::query(store_, "SELECT COUNT(*) FROM memberships WHERE org_id = ?1 AND role = 'owner'", orgId);
  if (!stmt.ok()) return stmt.error;
  if (!stmt.value->step()) return stmt.value->error().value_or("sin resultado");
  owners = stmt.value->integer(0);
  return std::nullopt;
}

// Validates the trimmed name and makes one record id, then tries up to five fresh invitation
// codes. Each attempt inserts the organisation and the creator's owner membership and commits them
// together, so the organisation is never committed without its owner.
Outcome<OrgView> Organisations::create(const std::string& userId, const std::string& nameIn) {
  const std::string name = trimBlanks(nameIn);
  if (name.empty()) return Refusal{400, "El nombre de la organización no puede estar vacío."};
  if (name.size() > kMaxNameBytes) return Refusal{400, "El nombre de la organización es demasiado largo."};
  auto id = newRecordId();
  if (!id.ok()) return internal("la creación de la organización", id.error);
  // A new code on the rare clash with an existing one.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto code = newInviteCode();
    if (!code.ok()) return internal("la creación de la organización", code.error);
    sql::Transaction tx(store_);
    if (auto err = tx.begin()) return internal("la creación de la organización", err);
    auto now = sql::now();
    auto err = sql::run(store_, "INSERT INTO organisations (id, name, invite_code, created_at) VALUES (?1, ?2, ?3, ?4)",
                        id.value, name, code.value, now);
    // Only a unique-constraint failure is retried, with a new code and the same id. Any other
    // error skips the membership insert and ends as 500.
    if (sql::isUniqueViolation(err)) continue;
    if (!err) {
      err = sql::run(store_, "INSERT INTO memberships (org_id, user_id, role, joined_at) VALUES (?1, ?2, 'owner', ?3)",
                     id.value, userId, now);
    }
    if (!err) err = tx.commit();
    if (err) return internal("la creación de la organización", err);
    return OrgView{id.value, name, Role::Owner, code.value};
  }
  return internal("la creación de la organización", std::string("códigos de invitación repetidos"));
}

// Codes match without regard to ASCII letter case: the input is trimmed and a–z is raised to A–Z
// before the lookup, so " ab3x " looks up "AB3X". The lookup, the membership check and the insert
// share one transaction.
Outcome<OrgView> Organisations::joinByCode(const std::string& userId, const std::string& codeIn) {
  std::string code = trimBlanks(codeIn);
  for (char& c : code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (code.empty()) return Refusal{400, "Introduce el código de invitación."};
  sql::Transaction tx(store_);
  if (auto err = tx.begin()) return internal("la unión a la organización", err);
  auto stmt = sql::query(store_, "SELECT id FROM organisations WHERE invite_code = ?1", code);
  if (!stmt.ok()) return internal("la unión a la organización", stmt.error);
  if (!stmt.value->step()) return Refusal{404, "Código de invitación no válido."};
  const std::string orgId = stmt.value->text(0);
  // A user who already belongs gets 409 whatever role they hold, so their existing membership and
  // role are left as they are.
  if (member(orgId, userId)) return Refusal{409, "Ya perteneces a esta organización."};
  auto err = sql::run(store_, "INSERT INTO memberships (org_id, user_id, role, joined_at) VALUES (?1, ?2, 'member', ?3)",
                      orgId, userId, sql::now());
  if (!err) err = tx.commit();
  if (err) return internal("la unión a la organización", err);
  // Read with Role::Member, so the joiner sees the invite code only if mayReadInviteCode allows
  // members to read it.
  return view(orgId, Role::Member);
}

Outcome<OrgView> Organisations::get(const std::string& orgId, const std::string& userId) {
  auto guard = store_.lock();
  auto role = roleIn(orgId, userId);
  if (auto* r = std::get_if<Refusal>(&role)) return *r;
  return view(orgId, std::get<Role>(role));
}

Outcome<Done> Organisations::remove(const std::string& orgId, const std::string& userId) {
  auto guard = store_.lock();
  auto role = roleIn(orgId, userId);
  if (auto* r = std::get_if<Refusal>(&role)) return *r;
  if (!mayDeleteOrganisation(std::get<Role>(role))) {
    return Refusal{403, "Solo el propietario puede eliminar la organización."};
  }
  // Members, rooms and sections go with it (ON DELETE CASCADE).
  if (auto err = sql::run(store_, "DELETE FROM organisations WHERE id = ?1", orgId)) {
    return internal("la eliminación de la organización", err);
  }
  return Done{};
}

Outcome<std::vector<MemberView>> Organisations::members(const std::string& orgId, const std::string& userId) {
  auto guard = store_.lock();
  auto role = roleIn(orgId, userId);
  if (auto* r = std::get_if<Refusal>(&role)) return *r;
  auto stmt = sql::query(store_,
                         "SELECT u.id, u.nombre, u.email, m.role FROM memberships m JOIN users u ON u.id = m.user_id "
                         "WHERE m.org_id = ?1 ORDER BY m.joined_at, m.rowid",
                         orgId);
  if (!stmt.ok()) return internal("la lista de miembros", stmt.error);
  std::vector<MemberView> out;
  while (stmt.value->step()) {
    auto& s = *stmt.value;
    out.push_back(MemberView{s.text(0), s.text(1), s.text(2), parseRole(s.text(3)).value_or(Role::Member)});
  }
  // Checked after the loop because step() also returns false on failure. Any rows already gathered
  // are then dropped in favour of the 500.
  if (stmt.value->error()) return internal("la lista de miembros", stmt.value->error());
  return out;
}

// Order of checks: the role text (400); then, inside one transaction, the actor's membership
// (404/403), the target's membership (404), mayChangeRole (403) and the last-owner guard (409).
// Only after all of these is the row updated. The last argument to mayChangeRole tells the rules
// whether actors are changing their own role.
Outcome<MemberView> Organisations::changeRole(const std::string& orgId, const std::string& actorId,
                                              const std::string& memberId, const std::string& newRoleText) {
  auto newRole = parseRole(newRoleText);
  if (!newRole) return Refusal{400, "Rol no válido: debe ser owner, admin o member."};
  sql::Transaction tx(store_);
  if (auto err = tx.begin()) return internal("el cambio de rol", err);
  auto role = roleIn(orgId, actorId);
  if (auto* r = std::get_if<Refusal>(&role)) return *r;
  auto target = member(orgId, memberId);
  if (!target) return Refusal{404, "Miembro no encontrado en esta organización."};
  if (!mayChangeRole(std::get<Role>(role), target->role, *newRole, memberId == actorId)) {
    return Refusal{403, "No tienes permiso para cambiar el rol de este miembro."};
  }
  // Asking for the role the member already holds returns the member as read, with no write and no
  // owner count.
  if (target->role == *newRole) return *target;
  // Only taking the owner role away can lower the owner count, so promotions skip this. owners <=
  // 1 means the target is the sole owner.
  if (target->role == Role::Owner) {
    std::int64_t owners = 0;
    if (auto err = countOwners(orgId, owners)) return internal("el cambio de rol", err);
    if (owners <= 1) return kLastOwner;
  }
  auto err = sql::run(store_, "UPDATE memberships SET role = ?1 WHERE org_id = ?2 AND user_id = ?3",
                      roleName(*newRole), orgId, memberId);
  if (!err) err = tx.commit();
  if (err) return internal("el cambio de rol", err);
  target->role = *newRole;
  return *target;
}

// Follows the same sequence as changeRole, with mayExpel in place of mayChangeRole. Removing the
// only owner gives 409 even when mayExpel would allow it, including owners removing themselves.
Outcome<Done> Organisations::expel(const std::string& orgId, const std::string& actorId,
                                   const std::string& memberId) {
  sql::Transaction tx(store_);
  if (auto err = tx.begin()) return internal("la expulsión", err);
  auto role = roleIn(orgId, actorId);
  if (auto* r = std::get_if<Refusal>(&role)) return *r;
  auto target = member(orgId, memberId);
  if (!target) return Refusal{404, "Miembro no encontrado en esta organización."};
  if (!mayExpel(std::get<Role>(role), target->role, memberId == actorId)) {
    return Refusal{403, "No tienes permiso para expulsar a este miembro."};
  }
  if (target->role == Role::Owner) {
    std::int64_t owners = 0;
    if (auto err = countOwners(orgId, owners)) return internal("la expulsión", err);
    if (owners <= 1) return kLastOwner;
  }
  auto err = sql::run(store_, "DELETE FROM memberships WHERE org_id = ?1 AND user_id = ?2", orgId, memberId);
  if (!err) err = tx.commit();
  if (err) return internal("la expulsión", err);
  return Done{};
}

// After the mayRegenerateInviteCode check, overwrites the single stored code, so the previous code
// stops matching in joinByCode. Retries only on a unique clash, at most five times.
Outcome<std::string> Organisations::regenerateInviteCode(const std::string& orgId, const std::string& userId) {
  auto guard = store_.lock();
  auto role = roleIn(orgId, userId);
  if (auto* r = std::get_if<Refusal>(&role)) return *r;
  if (!mayRegenerateInviteCode(std::get<Role>(role))) {
    return Refusal{403, "Solo el propietario puede regenerar el código de invitación."};
  }
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto code = newInviteCode();
    if (!code.ok()) return internal("la regeneración del código", code.error);
    auto err = sql::run(store_, "UPDATE organisations SET invite_code = ?1 WHERE id = ?2", code.value, orgId);
    if (sql::isUniqueViolation(err)) continue;
    if (err) return internal("la regeneración del código", err);
    return code.value;
  }
  return internal("la regeneración del código", std::string("códigos de invitación repetidos"));
}

// Returns an empty list both when the user has no memberships and when the query cannot be
// prepared. A step failure part-way returns the rows read so far, with no error.
std::vector<OrgView> Organisations::listForUser(const std::string& userId) {
  auto guard = store_.lock();
  std::vector<OrgView> out;
  auto stmt = sql::query(store_,
                         "SELECT o.id, o.name, m.role FROM memberships m JOIN organisations o ON o.id = m.org_id "
                         "WHERE m.user_id = ?1 ORDER BY m.joined_at, m.rowid",
                         userId);
  if (!stmt.ok()) return out;
  while (stmt.value->step()) {
    auto& s = *stmt.value;
    out.push_back(OrgView{s.text(0), s.text(1), parseRole(s.text(2)).value_or(Role::Member), ""});
  }
  return out;
}

}  // namespace velmoriad::server
