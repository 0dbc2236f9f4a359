#pragma once
// What the account, organisation and permanent-room routes share: the data
// layers, the sign-in checks of the providers, and the bearer-token check.
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "server/accounts.h"
#include "server/organisations.h"
#include "server/permanent_rooms.h"
#include "server/provider_verification.h"

namespace velmoriad::server {

struct AccountServices {
  Accounts& accounts;
  Organisations& orgs;
  PermanentRooms& rooms;
  GoogleVerifier& google;
  GithubVerifier& github;
};

// The account of the request's "Authorization: Bearer" token; otherwise the
// 401 refusal is written to `res` and nothing is returned.
std::optional<UserRecord> requireUser(AccountServices& services, const httplib::Request& req,
                                      httplib::Response& res);

// A refusal as these routes send it: {"ok": false, "detail": text}.
void refuse(httplib::Response& res, const Refusal& refusal);
// 200 with `body` and "ok": true.
void succeed(httplib::Response& res, nlohmann::json body);

// Writes the refusal and returns nothing, or returns the accepted value.
template <class T>
const T* acceptedOrRefused(const Outcome<T>& outcome, httplib::Response& res) {
  if (auto* refusal = std::get_if<Refusal>(&outcome)) {
    refuse(res, *refusal);
    return nullptr;
  }
  return &std::get<T>(outcome);
}

// Reads an optional text key; a present value of another type is refused.
bool optionalText(const nlohmann::json& body, const char* key, std::optional<std::string>& out);

// The records as the desktop program reads them.
nlohmann::json orgJson(const OrgView& org);
nlohmann::json memberJson(const MemberView& member);
nlohmann::json roomJson(const PermanentRoom& room);
nlohmann::json groupJson(const RoomGroup& group);
nlohmann::json userJson(const UserRecord& user, Organisations& orgs);

}  // namespace velmoriad::server
