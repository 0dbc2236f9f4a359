/*
 * Shared pieces of the account routes: refuse and succeed write every answer as a JSON object with
 * "ok", requireUser turns a bearer token into an account or writes the 401, optionalText reads
 * request fields, and the *Json functions shape records for answers. userJson also asks the
 * organisation layer for the user's memberships, so each user answer costs one more store lookup.
 */
#include "server/account_services.h"

#include <strings.h>

namespace velmoriad::server {

using json = nlohmann::json;

void refuse(httplib::Response& res, const Refusal& refusal) {
  res.status = refusal.status;
  res.set_content(json{{"ok", false}, {"detail", refusal.detail}}.dump(), "application/json");
}

// "ok" is set after the caller's keys, so a body that already holds "ok" ends up with true.
void succeed(httplib::Response& res, json body) {
  body["ok"] = true;
  res.status = 200;
  res.set_content(body.dump(), "application/json");
}

std::optional<UserRecord> requireUser(AccountServices& services, const httplib::Request& req,
                                      httplib::Response& res) {
  static const std::string kPrefix = "Bearer ";
  auto header = req.get_header_value("Authorization");
  std::optional<UserRecord> user;
  // The scheme's name is not case-sensitive.
  if (header.size() > kPrefix.size() && strncasecmp(header.c_str(), kPrefix.c_str(), kPrefix.size()) == 0) {
    // The token is all text after the seven-character prefix, e.g. "bearer abc" gives "abc"; the
    // length check above keeps it from being empty.
    user = services.accounts.userForToken(header.substr(kPrefix.size()));
  }
  if (!user) refuse(res, Refusal{401, "Sesión no válida o caducada. Inicia sesión de nuevo."});
  return user;
}

bool optionalText(const json& body, const char* key, std::optional<std::string>& out) {
  auto it = body.find(key);
  // A missing key and an explicit null both count as absent and leave out untouched; only a value
  // of another type makes the caller refuse.
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

json orgJson(const OrgView& org) {
  json out{{"id", org.id}, {"name", org.name}, {"role", roleName(org.role)}};
  // The invite code appears only when the view carries one.
  if (!org.inviteCode.empty()) out["invite_code"] = org.inviteCode;
  return out;
}

json memberJson(const MemberView& member) {
  return json{{"id", member.id}, {"username", member.username}, {"email", member.email},
              {"role", roleName(member.role)}};
}

json roomJson(const PermanentRoom& room) {
  return json{{"id", room.id},           {"name", room.name},          {"slug", room.slug},
              {"is_active", room.active}, {"group_id", room.groupId}, {"organization_id", room.orgId}};
}

json groupJson(const RoomGroup& group) {
  return json{{"id", group.id}, {"name", group.name}, {"description", group.description},
              {"organization_id", group.orgId}};
}

json userJson(const UserRecord& user, Organisations& orgs) {
  json list = json::array();
  for (const auto& org : orgs.listForUser(user.id)) list.push_back(orgJson(org));
  return json{{"id", user.id}, {"email", user.email}, {"nombre", user.nombre}, {"organizaciones", std::move(list)}};
}

}  // namespace velmoriad::server
