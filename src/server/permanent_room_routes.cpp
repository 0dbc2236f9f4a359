/*
 * Registers the permanent-room HTTP routes on the API server. Every handler first authenticates
 * with requireUser and takes the room or organisation id from req.matches[1]. It then calls the
 * matching PermanentRooms method and hands the Outcome to acceptedOrRefused, sending the value
 * with succeed when there is one. A handler returns as soon as a helper yields nothing.
 */
#include "server/permanent_room_routes.h"

namespace velmoriad::server {
namespace {

using json = nlohmann::json;

const Refusal kBadFields{400, "Datos de la petición inválidos."};

}  // namespace

void addPermanentRoomRoutes(HttpApi& api, AccountServices& services) {
  auto& server = api.server();
  auto& rooms = services.rooms;

  // The lambdas capture services and rooms by reference, so both must outlive the server.
  server.Get(R"(/org/([^/]+)/rooms)", [&services, &rooms](const httplib::Request& req, httplib::Response& res) {
    auto user = requireUser(services, req, res);
    if (!user) return;
    auto outcome = rooms.list(req.matches[1], user->id);
    auto* list = acceptedOrRefused(outcome, res);
    if (!list) return;
    json salas = json::array();
    for (const auto& room : *list) salas.push_back(roomJson(room));
    succeed(res, json{{"salas", std::move(salas)}});
  });

  server.Post(R"(/org/([^/]+)/rooms)", [&services, &rooms](const httplib::Request& req, httplib::Response& res) {
    auto user = requireUser(services, req, res);
    if (!user) return;
    auto body = jsonObjectBody(req, res);
    if (!body) return;
    std::optional<std::string> nombre, groupId;
    // Both fields go through optionalText, so a wrong type refuses the request with 400. A missing
    // name becomes empty and is then refused by create. A missing group_id becomes empty and
    // places the room in the general list.
    if (!optionalText(*body, "nombre", nombre) || !optionalText(*body, "group_id", groupId)) {
      return refuse(res, kBadFields);
    }
    auto outcome = rooms.create(req.matches[1], user->id, nombre.value_or(""), groupId.value_or(""));
    if (auto* room = acceptedOrRefused(outcome, res)) succeed(res, json{{"sala", roomJson(*room)}});
  });

  server.Patch(R"(/rooms/([^/]+))", [&services, &rooms](const httplib::Request& req, httplib::Response& res) {
    auto user = requireUser(services, req, res);
    if (!user) return;
    auto body = jsonObjectBody(req, res);
    if (!body) return;
    std::optional<std::string> nombre;
    std::optional<bool> active;
    if (!optionalText(*body, "nombre", nombre)) return refuse(res, kBadFields);
    // An absent or null is_active leaves the state unchanged. Any non-boolean, such as the string
    // "true", is refused with 400.
    if (auto it = body->find("is_active"); it != body->end() && !it->is_null()) {
      if (!it->is_boolean()) return refuse(res, kBadFields);
      active = it->get<bool>();
    }
    auto outcome = rooms.update(req.matches[1], user->id, nombre, active);
    if (auto* room = acceptedOrRefused(outcome, res)) succeed(res, json{{"sala", roomJson(*room)}});
  });

  server.Delete(R"(/rooms/([^/]+))", [&services, &rooms](const httplib::Request& req, httplib::Response& res) {
    auto user = requireUser(services, req, res);
    if (!user) return;
    auto outcome = rooms.remove(req.matches[1], user->id);
    // Success answers with an empty JSON object.
    if (acceptedOrRefused(outcome, res)) succeed(res, json::object());
  });

  server.Post(R"(/rooms/([^/]+)/join)", [&services, &rooms](const httplib::Request& req, httplib::Response& res) {
    auto user = requireUser(services, req, res);
    if (!user) return;
    auto outcome = rooms.admit(req.matches[1], user->id);
    if (auto* room = acceptedOrRefused(outcome, res)) succeed(res, json{{"sala", roomJson(*room)}});
  });
}

}  // namespace velmoriad::server
