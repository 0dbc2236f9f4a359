#pragma once
// The account side of the server in one object: accounts, organisations,
// permanent rooms and sections, the providers' checks, and their routes.
#include "server/account_services.h"
#include "server/http_api.h"
#include "server/settings.h"
#include "server/store.h"

namespace velmoriad::server {

class AccountSide {
 public:
  AccountSide(const Settings& settings, Store& store);
  // The routes use this object; it must outlive the server's run.
  void addRoutes(HttpApi& api);

 private:
  PasswordHasher hasher_;
  Accounts accounts_;
  Organisations orgs_;
  PermanentRooms rooms_;
  GoogleVerifier google_;
  GithubVerifier github_;
  AccountServices services_;
};

}  // namespace velmoriad::server
