#pragma once
// User accounts and their sessions, kept in the store. E-mail addresses are
// compared without regard to case; passwords are kept as argon2id hashes and
// session tokens only as their SHA-256 digests.
#include <optional>
#include <string>

#include "server/account_settings.h"
#include "server/login_throttle.h"
#include "server/password_hash.h"
#include "server/rooms.h"  // Outcome, Refusal
#include "server/store.h"

namespace velmoriad::server {

struct UserRecord {
  std::string id, email, nombre;
};

// The text under which an address is unique: trimmed, ASCII letters in lower case.
std::string emailKey(const std::string& email);
// A plausible address: one "@" with text on both sides, no blanks, a dot in the domain.
bool plausibleEmail(const std::string& email);

class Accounts {
 public:
  Accounts(Store& store, const AccountSettings& settings, PasswordHasher& hasher);

  Outcome<UserRecord> registerAccount(const std::string& email, const std::string& password,
                                      const std::string& nombre);
  // A wrong password and an unknown address get the same refusal; repeated
  // failures for one address are slowed down.
  Outcome<UserRecord> signIn(const std::string& email, const std::string& password);
  // The account of an address that a provider vouched for; made when missing.
  Result<UserRecord> findOrCreate(const std::string& email, const std::string& nombre);

  // A new session for the account; returns the token, which is not kept.
  Result<std::string> startSession(const std::string& userId);
  // The account of a live session, if the token is one.
  std::optional<UserRecord> userForToken(const std::string& token);
  Error setNombre(const std::string& userId, const std::string& nombre);

 private:
  std::optional<UserRecord> findByKey(const std::string& key, std::string* passwordHash);

  Store& store_;
  const AccountSettings& settings_;
  PasswordHasher& hasher_;
  LoginThrottle throttle_;
};

}  // namespace velmoriad::server
