#include "server/store.h"

namespace velmoriad::server {

Statement& Statement::bind(int index, const std::string& text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's string may be destroyed before
  // the statement is stepped. The `!error_` test keeps the first failure rather than the latest
  // one.
  if (sqlite3_bind_text(stmt_.get(), index, text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK && !error_) {
    error_ = sqlite3_errmsg(sqlite3_db_handle(stmt_.get()));
  }
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_.get(), index, value) != SQLITE_OK && !error_) {
    error_ = sqlite3_errmsg(sqlite3_db_handle(stmt_.get()));
  }
  return *this;
}

Statement& Statement::bindNull(int index) {
  if (sqlite3_bind_null(stmt_.get(), index) != SQLITE_OK && !error_) {
    error_ = sqlite3_errmsg(sqlite3_db_handle(stmt_.get()));
  }
  return *this;
}

bool Statement::step() {
  // A statement whose binding failed is never run. The caller gets false and reads the bind error
  // from error().
  if (error_) return false;
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  // Any result other than a row or the end of the rows is a failure. Its message is kept, and
  // later steps then return false at once.
  if (rc != SQLITE_DONE) error_ = sqlite3_errmsg(sqlite3_db_handle(stmt_.get()));
  return false;
}

std::string Statement::text(int column) const {
  auto* p = sqlite3_column_text(stmt_.get(), column);
  int n = sqlite3_column_bytes(stmt_.get(), column);
  // The string is built from the byte count read after the text, so embedded zero bytes survive. A
  // NULL column yields an empty string, and isNull is the way to tell it apart from an empty
  // value.
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_.get(), column); }

bool Statement::isNull(int column) const {
  return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL;
}

Result<std::unique_ptr<Store>> Store::open(const std::string& path,
                                           const std::vector<Migration>& migrations) {
  using R = Result<std::unique_ptr<Store>>;
  sqlite3* db = nullptr;
  // FULLMUTEX serialises single calls on the connection. Sequences of statements still need the
  // store's own lock.
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open may still return a handle that carries the message. Without a handle, only the
    // description of the code is available. Closing a null handle does nothing.
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return R::failure(path + ": " + message);
  }
  std::unique_ptr<Store> store(new Store(db));
  // Waits up to 5000 ms for a lock held by another connection before a statement fails as busy.
  sqlite3_busy_timeout(db, 5000);
  // WAL lets readers go on while a write commits; NORMAL sync is safe with WAL.
  if (auto err = store->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;")) {
    return R::failure(path + ": " + *err);
  }
  // On any failure here, the unique_ptr's destructor closes the connection.
  if (auto err = store->migrate(migrations)) return R::failure(path + ": " + *err);
  return R::success(std::move(store));
}

Store::~Store() { sqlite3_close(db_); }

Error Store::exec(const std::string& sql) {
  auto guard = lock();
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return text;
  }
  return std::nullopt;
}

// Only the first statement in sql is compiled. The lock covers only the preparing, not the later
// stepping.
Result<std::shared_ptr<Statement>> Store::prepare(const std::string& sql) {
  auto guard = lock();
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    return Result<std::shared_ptr<Statement>>::failure(sqlite3_errmsg(db_));
  }
  return Result<std::shared_ptr<Statement>>::success(std::make_shared<Statement>(stmt));
}

int Store::schemaVersion() {
  auto stmt = prepare("PRAGMA user_version");
  // -1 means the version could not be read, and migrate refuses to go on with it.
  if (!stmt.ok() || !stmt.value->step()) return -1;
  return static_cast<int>(stmt.value->integer(0));
}

std::int64_t Store::lastInsertId() { return sqlite3_last_insert_rowid(db_); }

// Versions must run exactly 1, 2, 3, and so on: a list {1, 3} fails at 3. With the database at
// version 2 and three steps, only step 3 runs. At version 4 the database is newer than this
// program, and nothing runs.
Error Store::migrate(const std::vector<Migration>& migrations) {
  auto guard = lock();
  int current = schemaVersion();
  if (current < 0) return std::string("no se pudo leer la versión del esquema");
  int expected = 1;
  for (const auto& m : migrations) {
    if (m.version != expected++) return "migraciones desordenadas en la versión " + std::to_string(m.version);
  }
  if (current > static_cast<int>(migrations.size())) {
    return "la base de datos tiene la versión " + std::to_string(current) +
           ", más nueva que este programa (" + std::to_string(migrations.size()) + ")";
  }
  for (const auto& m : migrations) {
    if (m.version <= current) continue;
    // The step and its version number commit together or not at all.
    std::string sql = "BEGIN IMMEDIATE;\n" + m.sql + ";\nPRAGMA user_version=" +
                      std::to_string(m.version) + ";\nCOMMIT;";
    if (auto err = exec(sql)) {
      // exec stops at the failing statement and leaves the step's transaction open. ROLLBACK
      // undoes both the step's changes and its version bump, so the next open retries the step.
      // Steps committed earlier stay in place.
      exec("ROLLBACK;");
      return "migración " + std::to_string(m.version) + ": " + *err;
    }
  }
  return std::nullopt;
}

}  // namespace velmoriad::server
