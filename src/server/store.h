#pragma once
// The server's SQLite database: opened once at start, put in WAL mode and
// brought to the newest schema by numbered migrations. Accounts and
// organisations live here; live rooms never do.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace velmoriad::server {

// One schema step. Versions start at 1 and follow each other without gaps;
// a step, once released, is never edited: a change is a new step.
struct Migration {
  int version;
  std::string sql;  // one or more statements
};

// A prepared statement; finalised when it goes out of scope.
class Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt, sqlite3_finalize) {}

  Statement& bind(int index, const std::string& text);
  Statement& bind(int index, std::int64_t value);
  Statement& bindNull(int index);
  // True while a row is available; false when done. Errors end up in error().
  bool step();
  std::string text(int column) const;
  std::int64_t integer(int column) const;
  bool isNull(int column) const;
  const Error& error() const { return error_; }

 private:
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt_;
  Error error_;
};

class Store {
 public:
  // Opens (creating if needed) the database and applies the migrations that
  // it lacks, each in a transaction of its own.
  static Result<std::unique_ptr<Store>> open(const std::string& path,
                                             const std::vector<Migration>& migrations);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs statements without results.
  Error exec(const std::string& sql);
  // Prepares one statement. Use it while holding lock() when several
  // statements must not interleave with other threads' statements.
  Result<std::shared_ptr<Statement>> prepare(const std::string& sql);
  // Serialises whole sequences of statements (a transaction, a read then a write).
  std::unique_lock<std::recursive_mutex> lock() { return std::unique_lock(mu_); }

  // The schema version the database is at (PRAGMA user_version).
  int schemaVersion();
  std::int64_t lastInsertId();

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  Error migrate(const std::vector<Migration>& migrations);

  sqlite3* db_;
  std::recursive_mutex mu_;
};

// The server's schema steps, oldest first.
const std::vector<Migration>& serverMigrations();

}  // namespace velmoriad::server
