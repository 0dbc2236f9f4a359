#include "server/store.h"

namespace velmoriad::server {

// Add a step at the end for every schema change (accounts, organisations...).
const std::vector<Migration>& serverMigrations() {
  static const std::vector<Migration> steps = {
      {1, "CREATE TABLE server_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)"},
  };
  return steps;
}

}  // namespace velmoriad::server
