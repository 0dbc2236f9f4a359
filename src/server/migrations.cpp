/*
 * Lists the server's database schema as numbered steps: the first creates the server_meta
 * key-value table that main writes its creation time into, the second creates accounts, sessions,
 * organisations, memberships, room groups and permanent rooms. main hands this list to
 * Store::open.
 */
#include "server/store.h"

namespace velmoriad::server {

// Add a step at the end for every schema change (accounts, organisations...).
const std::vector<Migration>& serverMigrations() {
  // A function-local static is built once on first call and returned by reference, so the list
  // outlives every caller. In step 2 memberships are keyed by (org_id, user_id), allowing one role
  // per account per organisation, and the CHECK limits role to owner, admin or member.
  static const std::vector<Migration> steps = {
      {1, "CREATE TABLE server_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)"},
      // Accounts, their sessions, organisations with their members, and the
      // organisations' permanent rooms and sections. Identifiers are random texts.
      {2, R"(
CREATE TABLE users (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL,
  email_key TEXT NOT NULL UNIQUE,
  nombre TEXT NOT NULL DEFAULT '',
  password_hash TEXT,
  created_at INTEGER NOT NULL
);
CREATE TABLE sessions (
  token_hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE INDEX sessions_user ON sessions(user_id);
CREATE INDEX sessions_expiry ON sessions(expires_at);
CREATE TABLE organisations (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  invite_code TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL
);
CREATE TABLE memberships (
  org_id TEXT NOT NULL REFERENCES organisations(id) ON DELETE CASCADE,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  role TEXT NOT NULL CHECK (role IN ('owner', 'admin', 'member')),
  joined_at INTEGER NOT NULL,
  PRIMARY KEY (org_id, user_id)
);
CREATE INDEX memberships_user ON memberships(user_id);
CREATE TABLE room_groups (
  id TEXT PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES organisations(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
);
CREATE INDEX room_groups_org ON room_groups(org_id);
CREATE TABLE permanent_rooms (
  id TEXT PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES organisations(id) ON DELETE CASCADE,
  group_id TEXT REFERENCES room_groups(id) ON DELETE SET NULL,
  name TEXT NOT NULL,
  slug TEXT NOT NULL UNIQUE,
  is_active INTEGER NOT NULL DEFAULT 1,
  created_at INTEGER NOT NULL
);
CREATE INDEX permanent_rooms_org ON permanent_rooms(org_id)
)"},
  };
  return steps;
}

}  // namespace velmoriad::server
