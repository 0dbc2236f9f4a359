#pragma once
// Small helpers over Store for the account and organisation tables: every
// value reaches SQLite as a bound parameter of a prepared statement.
#include <cstdint>
#include <optional>
#include <string>

#include "server/store.h"

namespace velmoriad::server::sql {

inline void bindOne(Statement& s, int index, const std::string& v) { s.bind(index, v); }
inline void bindOne(Statement& s, int index, const char* v) { s.bind(index, std::string(v)); }
inline void bindOne(Statement& s, int index, std::int64_t v) { s.bind(index, v); }
inline void bindOne(Statement& s, int index, int v) { s.bind(index, static_cast<std::int64_t>(v)); }
inline void bindOne(Statement& s, int index, bool v) { s.bind(index, static_cast<std::int64_t>(v ? 1 : 0)); }
inline void bindOne(Statement& s, int index, const std::optional<std::string>& v) {
  if (v) {
    s.bind(index, *v);
  } else {
    s.bindNull(index);
  }
}

// Prepares `text` and binds the arguments to ?1, ?2, ... in order. The
// database is one connection shared by every thread: hold the store's lock
// (or a Transaction) while the statement is stepped, so that no statement of
// another thread runs inside this thread's transaction.
template <class... Args>
Result<std::shared_ptr<Statement>> query(Store& store, const std::string& text, const Args&... args) {
  auto stmt = store.prepare(text);
  if (!stmt.ok()) return stmt;
  int index = 1;
  (bindOne(*stmt.value, index++, args), ...);
  if (stmt.value->error()) return Result<std::shared_ptr<Statement>>::failure(*stmt.value->error());
  return stmt;
}

// Runs a statement that returns no rows; the number of changed rows is not reported.
template <class... Args>
Error run(Store& store, const std::string& text, const Args&... args) {
  auto guard = store.lock();
  auto stmt = query(store, text, args...);
  if (!stmt.ok()) return stmt.error;
  while (stmt.value->step()) {
  }
  return stmt.value->error();
}

// Seconds since the epoch, the unit of every time column.
std::int64_t now();

// Holds the store's lock and a transaction; rolls back unless committed.
class Transaction {
 public:
  explicit Transaction(Store& store);
  ~Transaction();
  Error begin();
  Error commit();

 private:
  Store& store_;
  std::unique_lock<std::recursive_mutex> lock_;
  bool open_ = false;
};

// True when the message is SQLite's report of a broken UNIQUE constraint.
bool isUniqueViolation(const Error& error);

}  // namespace velmoriad::server::sql
