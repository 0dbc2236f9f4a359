/*
 * Builds the account side's objects and registers its four route groups. The initialisers depend
 * on the class's declaration order, since each layer takes references to members declared before
 * it.
 */
#include "server/account_side.h"

#include "common/log.h"
#include "server/auth_routes.h"
#include "server/org_routes.h"
#include "server/permanent_room_routes.h"
#include "server/section_routes.h"

namespace velmoriad::server {

// The memory cost is turned from KiB into bytes for the hasher.
AccountSide::AccountSide(const Settings& settings, Store& store)
    : hasher_(settings.accounts.pwhashOps, settings.accounts.pwhashMemKib * 1024),
      accounts_(store, settings.accounts, hasher_),
      orgs_(store),
      rooms_(store, orgs_),
      google_(settings.accounts),
      github_(settings.accounts),
      services_{accounts_, orgs_, rooms_, google_, github_} {
  const auto& a = settings.accounts;
  // Only a warning: GitHub sign-in stays available without the id and secret.
  if (!a.githubApiUrl.empty() && (a.githubClientId.empty() || a.githubClientSecret.empty())) {
    log::line("[Servidor] Aviso: sin --github-client-id y su secreto no se comprueba que los tokens de GitHub "
              "sean de esta aplicación");
  }
}

void AccountSide::addRoutes(HttpApi& api) {
  addAuthRoutes(api, services_);
  addOrgRoutes(api, services_);
  addPermanentRoomRoutes(api, services_);
  addSectionRoutes(api, services_);
}

}  // namespace velmoriad::server
