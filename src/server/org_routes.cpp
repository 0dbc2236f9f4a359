/*
 * Registers the organisation HTTP routes on the API's server. Each handler follows one pattern:
 * requireUser yields the signed-in account or writes the refusal, jsonObjectBody reads the body
 * where one is needed, the matching call on services.orgs does the work, and acceptedOrRefused
 * either yields its result or has already written the refusal, after which succeed writes the JSON
 * reply.
 */
#include "server/org_routes.h"

#include "common/log.h"

namespace velmoriad::server {
namespace {

using json = nlohmann::json;

// Used whenever optionalText rejects a field; an absent field is passed on as an empty string
// through value_or and is left to the service to judge.
const Refusal kBadFields{400, "Datos de la petición inválidos."};

}  // namespace

void addOrgRoutes(HttpApi& api, AccountServices& services) {
  auto& server = api.server();
  auto& orgs = services.orgs;

  // The handlers capture services and orgs by reference, so the AccountServices object must
  // outlive the HTTP server.
  server.Post("/org/crear", [&services, &orgs](const httplib::Request& req, httplib::Response& res) {
    auto user = requireUser(services, req, res);
    if (!user) return;
    auto body = jsonObjectBody(req, res);
    if (!body) return;
    std::optional<std::string> nombre;
    if (!optionalText(*body, "nombre", nombre)) return refuse(res, kBadFields);
    auto outcome = orgs.create(user->id, nombre.value_or(""));
    auto* org = acceptedOrRefused(outcome, res);
    if (!org) return;
    log::line("[Servidor] Organización " + org->id + " creada por la cuenta " + user->id);
    succeed(res, json{{"organizacion", orgJson(*org)}});
  });

  server.Post("/org/unirse", [&services, &orgs](const httplib::Request& req, httplib::Response& res) {
    auto user = requireUser(services, req, res);
    if (!user) return;
    auto body = jsonObjectBody(req, res);
    if (!body) return;
    std::optional<std::string> code;
    if (!optionalText(*body, "codigo_invitacion", code)) return refuse(res, kBadFields);
    auto outcome = orgs.joinByCode(user->id, code.value_or(""));
    auto* org = acceptedOrRefused(outcome, res);
    if (!org) return;
    log::line("[Servidor] La cuenta " + user->id + " se unió a la organización " + org->id);
    succeed(res, json{{"organizacion", orgJson(*org)}});
  });

  // Paths are regular expressions; [^/]+ stops at a slash, so "/org/abc/members" matches only the
  // members route, and req.matches[1] is the organisation id.
  server.Get(R"(/org/([^/]+))", [&services, &orgs](const httplib::Request& req, httplib::Response& res) {
    auto user = requireUser(services, req, res);
    if (!user) return;
    auto outcome = orgs.get(req.matches[1], user->id);
    if (auto* org = acceptedOrRefused(outcome, res)) succeed(res, json{{"organizacion", orgJson(*org)}});
  });

  server.Delete(R"(/org/([^/]+))", [&services, &orgs](const httplib::Request& req, httplib::Response& res) {
    auto user = requireUser(services, req, res);
    if (!user) return;
    auto outcome = orgs.remove(req.matches[1], user->id);
    // Logs only once acceptedOrRefused confirms the removal; on refusal the response is already
    // written.
    if (!acceptedOrRefused(outcome, res)) return;
    log::line("[Servidor] Organización " + std::string(req.matches[1]) + " eliminada por la cuenta " + user->id);
    succeed(res, json::object());
  });

  server.Get(R"(/org/([^/]+)/members)", [&services, &orgs](const httplib::Request& req, httplib::Response& res) {
    auto user = requireUser(services, req, res);
    if (!user) return;
    auto outcome = orgs.members(req.matches[1], user->id);
    auto* members = acceptedOrRefused(outcome, res);
    if (!members) return;
    json list = json::array();
    // An empty member list still answers "members": [] because list starts as an empty JSON array.
    for (const auto& m : *members) list.push_back(memberJson(m));
    succeed(res, json{{"members", std::move(list)}});
  });

  server.Patch(R"(/org/([^/]+)/members/([^/]+))", [&services, &orgs](const httplib::Request& req,
                                                                     httplib::Response& res) {
    auto user = requireUser(services, req, res);
    if (!user) return;
    auto body = jsonObjectBody(req, res);
    if (!body) return;
    std::optional<std::string> newRole;
    if (!optionalText(*body, "new_role", newRole)) return refuse(res, kBadFields);
    // The second capture is the member being changed, while the acting account is user->id.
    auto outcome = orgs.changeRole(req.matches[1], user->id, req.matches[2], newRole.value_or(""));
    if (auto* member = acceptedOrRefused(outcome, res)) succeed(res, json{{"member", memberJson(*member)}});
  });

  server.Delete(R"(/org/([^/]+)/members/([^/]+))", [&services, &orgs](const httplib::Request& req,
                                                                      httplib::Response& res) {
    auto user = requireUser(services, req, res);
    if (!user) return;
    auto outcome = orgs.expel(req.matches[1], user->id, req.matches[2]);
    if (acceptedOrRefused(outcome, res)) succeed(res, json::object());
  });

  server.Post(R"(/org/([^/]+)/invite-code/regenerate)", [&services, &orgs](const httplib::Request& req,
                                                                          httplib::Response& res) {
    auto user = requireUser(services, req, res);
    if (!user) return;
    auto outcome = orgs.regenerateInviteCode(req.matches[1], user->id);
    // The new code is returned bare under invite_code rather than inside an organisation object.
    if (auto* code = acceptedOrRefused(outcome, res)) succeed(res, json{{"invite_code", *code}});
  });
}

}  // namespace velmoriad::server
