/*
 * Helpers for the store: the current Unix time in seconds, a transaction guard and a check for
 * unique-key errors. A Transaction holds the store's lock from construction to destruction. It is
 * used as begin, then work, then commit, and is rolled back on destruction unless commit
 * succeeded.
 */
#include "server/sql.h"

#include <chrono>

namespace velmoriad::server::sql {

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Transaction::Transaction(Store& store) : store_(store), lock_(store.lock()) {}

Transaction::~Transaction() {
  // open_ stays true after a failed commit, so the destructor still rolls that transaction back.
  if (open_) store_.exec("ROLLBACK");
}

Error Transaction::begin() {
  // BEGIN IMMEDIATE takes the write lock at the start rather than at the first write.
  if (auto err = store_.exec("BEGIN IMMEDIATE")) return err;
  open_ = true;
  return std::nullopt;
}

Error Transaction::commit() {
  if (auto err = store_.exec("COMMIT")) return err;
  open_ = false;
  return std::nullopt;
}

bool isUniqueViolation(const Error& error) {
  // The check relies on the error text, so it only recognizes errors whose message contains that
  // phrase.
  return error && error->find("UNIQUE constraint failed") != std::string::npos;
}

}  // namespace velmoriad::server::sql
