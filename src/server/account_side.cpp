#include "server/account_side.h"

#include "server/auth_routes.h"
#include "server/org_routes.h"
#include "server/permanent_room_routes.h"
#include "server/section_routes.h"

namespace velmoriad::server {

AccountSide::AccountSide(const Settings& settings, Store& store)
    : hasher_(settings.accounts.pwhashOps, settings.accounts.pwhashMemKib * 1024),
      accounts_(store, settings.accounts, hasher_),
      orgs_(store),
      rooms_(store, orgs_),
      google_(settings.accounts),
      github_(settings.accounts),
      services_{accounts_, orgs_, rooms_, google_, github_} {}

void AccountSide::addRoutes(HttpApi& api) {
  addAuthRoutes(api, services_);
  addOrgRoutes(api, services_);
  addPermanentRoomRoutes(api, services_);
  addSectionRoutes(api, services_);
}

}  // namespace velmoriad::server
