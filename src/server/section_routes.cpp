/*
 * Registers the HTTP handlers that list, create, rename and delete groups. Each handler first
 * resolves the requesting user, then parses the body where there is one, then calls the matching
 * services.rooms operation and writes either the result or the refusal. A handler stops as soon as
 * a helper yields nothing. The lambdas capture services and rooms by reference, so both must
 * outlive the server.
 */
#include "server/section_routes.h"

namespace velmoriad::server {
namespace {

using json = nlohmann::json;

const Refusal kBadFields{400, "Datos de la petición inválidos."};

}  // namespace

void addSectionRoutes(HttpApi& api, AccountServices& services) {
  auto& server = api.server();
  auto& rooms = services.rooms;

  // matches[1] is the id from the path; the pattern [^/]+ keeps it to one segment.
  server.Get(R"(/org/([^/]+)/groups)", [&services, &rooms](const httplib::Request& req, httplib::Response& res) {
    auto user = requireUser(services, req, res);
    if (!user) return;
    auto outcome = rooms.listGroups(req.matches[1], user->id);
    auto* list = acceptedOrRefused(outcome, res);
    if (!list) return;
    json grupos = json::array();
    for (const auto& group : *list) grupos.push_back(groupJson(group));
    succeed(res, json{{"grupos", std::move(grupos)}});
  });

  server.Post(R"(/org/([^/]+)/groups)", [&services, &rooms](const httplib::Request& req, httplib::Response& res) {
    auto user = requireUser(services, req, res);
    if (!user) return;
    auto body = jsonObjectBody(req, res);
    if (!body) return;
    std::optional<std::string> nombre, descripcion;
    // A field that optionalText rejects makes the whole request fail with kBadFields, before any
    // group operation runs.
    if (!optionalText(*body, "nombre", nombre) || !optionalText(*body, "descripcion", descripcion)) {
      return refuse(res, kBadFields);
    }
    // Fields left out of a create request reach createGroup as empty texts.
    auto outcome = rooms.createGroup(req.matches[1], user->id, nombre.value_or(""), descripcion.value_or(""));
    if (auto* group = acceptedOrRefused(outcome, res)) succeed(res, json{{"grupo", groupJson(*group)}});
  });

  server.Patch(R"(/groups/([^/]+))", [&services, &rooms](const httplib::Request& req, httplib::Response& res) {
    auto user = requireUser(services, req, res);
    if (!user) return;
    auto body = jsonObjectBody(req, res);
    if (!body) return;
    std::optional<std::string> nombre, descripcion;
    if (!optionalText(*body, "nombre", nombre) || !optionalText(*body, "descripcion", descripcion)) {
      return refuse(res, kBadFields);
    }
    // Here the optionals are passed as they are, so updateGroup can tell which fields were sent.
    auto outcome = rooms.updateGroup(req.matches[1], user->id, nombre, descripcion);
    if (auto* group = acceptedOrRefused(outcome, res)) succeed(res, json{{"grupo", groupJson(*group)}});
  });

  server.Delete(R"(/groups/([^/]+))", [&services, &rooms](const httplib::Request& req, httplib::Response& res) {
    auto user = requireUser(services, req, res);
    if (!user) return;
    auto outcome = rooms.removeGroup(req.matches[1], user->id);
    // On success the body is an empty JSON object.
    if (acceptedOrRefused(outcome, res)) succeed(res, json::object());
  });
}

}  // namespace velmoriad::server
