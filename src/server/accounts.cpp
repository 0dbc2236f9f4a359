/*
 * Keeps accounts and sessions in the store through SQL statements. Registration and sign-in check
 * their input, then hash or verify the password with the hasher; findByKey, startSession and
 * userForToken take the store's lock for their queries. Sign-in asks the throttle before any work
 * and reports each failure to it. Provider sign-ins go through findOrCreate, which makes accounts
 * with a NULL password hash. Sessions are stored only under the hex SHA-256 digest of their token,
 * so userForToken hashes the presented token and looks that up.
 */
#include "server/accounts.h"

#include <sodium.h>

#include "common/encoding.h"
#include "common/log.h"
#include "server/record_ids.h"
#include "server/secrets.h"
#include "server/sql.h"
#include "server/text_util.h"

namespace velmoriad::server {
namespace {

// Both limits count bytes, not characters, so a name in multi-byte UTF-8 reaches its limit sooner.
constexpr std::size_t kMaxPasswordBytes = 1024;
constexpr std::size_t kMaxNameBytes = 100;

// A wrong password, an unknown address and an overlong password all get this one refusal.
const Refusal kWrongCredentials{401, "Email o contraseña incorrectos."};
const Refusal kInternal{500, "Error interno del servidor."};

// Hex of the 32-byte digest, so each stored key is 64 characters.
std::string tokenDigest(const std::string& token) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(token.data()), token.size());
  return hexEncode(digest, sizeof digest);
}

}  // namespace

std::string emailKey(const std::string& email) {
  std::string key = trimBlanks(email);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

bool plausibleEmail(const std::string& email) {
  if (email.size() < 3 || email.size() > 254) return false;
  auto at = email.find('@');
  if (at == std::string::npos || at == 0 || email.find('@', at + 1) != std::string::npos) return false;
  auto dot = email.find('.', at + 1);
  if (dot == std::string::npos || dot == at + 1 || email.back() == '.') return false;
  for (unsigned char c : email) {
    // Rejects control bytes, space and DEL; bytes above 0x7f pass, so non-ASCII addresses are
    // accepted.
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

Accounts::Accounts(Store& store, const AccountSettings& settings, PasswordHasher& hasher)
    : store_(store), settings_(settings), hasher_(hasher), throttle_(settings) {}

std::optional<UserRecord> Accounts::findByKey(const std::string& key, std::string* passwordHash) {
  auto guard = store_.lock();
  auto stmt = sql::query(store_, "SELECT id, email, nombre, password_hash FROM users WHERE email_key = ?1", key);
  if (!stmt.ok() || !stmt.value->step()) return std::nullopt;
  auto& s = *stmt.value;
  // An account made through a provider has a NULL hash, returned here as empty text.
  if (passwordHash) *passwordHash = s.isNull(3) ? std::string() : s.text(3);
  return UserRecord{s.text(0), s.text(1), s.text(2)};
}

Outcome<UserRecord> Accounts::registerAccount(const std::string& emailIn, const std::string& password,
                                              const std::string& nombreIn) {
  const std::string email = trimBlanks(emailIn);
  const std::string nombre = trimBlanks(nombreIn);
  if (email.empty() || password.empty()) return Refusal{400, "Introduce email y contraseña."};
  if (!plausibleEmail(email)) return Refusal{400, "El email no es válido."};
  if (password.size() < settings_.minPasswordLength) {
    return Refusal{400, "La contraseña debe tener al menos " + std::to_string(settings_.minPasswordLength) +
                            " caracteres."};
  }
  if (password.size() > kMaxPasswordBytes) return Refusal{400, "La contraseña es demasiado larga."};
  if (nombre.size() > kMaxNameBytes) return Refusal{400, "El nombre es demasiado largo."};

  const std::string key = emailKey(email);
  // This check gives the 409 early; the unique violation on insert still catches an account made
  // by another request in between.
  if (findByKey(key, nullptr)) return Refusal{409, "Ya existe una cuenta con ese email."};
  // The slow hash runs outside the store's lock.
  auto hashed = hasher_.hash(password);
  if (!hashed.ok()) {
    log::line("[Servidor] Error en el registro: " + *hashed.error);
    return kInternal;
  }
  auto id = newRecordId();
  if (!id.ok()) return kInternal;
  auto err = sql::run(store_,
                      "INSERT INTO users (id, email, email_key, nombre, password_hash, created_at) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                      id.value, email, key, nombre, hashed.value, sql::now());
  if (sql::isUniqueViolation(err)) return Refusal{409, "Ya existe una cuenta con ese email."};
  if (err) {
    log::line("[Servidor] Error guardando la cuenta: " + *err);
    return kInternal;
  }
  return UserRecord{id.value, email, nombre};
}

Outcome<UserRecord> Accounts::signIn(const std::string& email, const std::string& password) {
  if (trimBlanks(email).empty() || password.empty()) return Refusal{400, "Introduce email y contraseña."};
  const std::string key = emailKey(email);
  // The wait is checked before the password is looked at and rounded up to whole seconds: 1500 ms
  // shows as 2, 1 ms as 1.
  if (auto wait = throttle_.waitFor(key, Clock::now()); wait.count() > 0) {
    auto seconds = (wait.count() + 999) / 1000;
    return Refusal{429, "Demasiados intentos fallidos. Espera " + std::to_string(seconds) +
                            " segundos antes de volver a intentarlo."};
  }
  // Counts as a failure without running the hash.
  if (password.size() > kMaxPasswordBytes) {
    throttle_.failed(key, Clock::now());
    return kWrongCredentials;
  }
  std::string storedHash;
  auto user = findByKey(key, &storedHash);
  bool good = false;
  // Accounts without a password hash cannot sign in by password and get the same refusal as an
  // unknown address.
  if (user && !storedHash.empty()) {
    good = hasher_.verify(storedHash, password);
  } else {
    hasher_.verifyNothing(password);
  }
  if (!good) {
    throttle_.failed(key, Clock::now());
    return kWrongCredentials;
  }
  throttle_.succeeded(key);
  if (hasher_.needsRehash(storedHash)) {
    // The cost setting changed since this hash was made: bring it up to date.
    if (auto rehashed = hasher_.hash(password); rehashed.ok()) {
      // The sign-in succeeds whether or not the new hash is stored.
      sql::run(store_, "UPDATE users SET password_hash = ?1 WHERE id = ?2", rehashed.value, user->id);
    }
  }
  return *user;
}

Result<UserRecord> Accounts::findOrCreate(const std::string& emailIn, const std::string& nombreIn) {
  using R = Result<UserRecord>;
  const std::string email = trimBlanks(emailIn);
  const std::string key = emailKey(email);
  if (!plausibleEmail(email)) return R::failure("email inválido del proveedor");
  // At most two rounds; if both inserts fail on uniqueness, the method gives up.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto user = findByKey(key, nullptr)) return R::success(*user);
    auto id = newRecordId();
    if (!id.ok()) return R::failure(*id.error);
    // Cut to 100 bytes rather than refused as in registration.
    std::string nombre = trimBlanks(nombreIn).substr(0, kMaxNameBytes);
    auto err = sql::run(store_,
                        "INSERT INTO users (id, email, email_key, nombre, password_hash, created_at) "
                        "VALUES (?1, ?2, ?3, ?4, NULL, ?5)",
                        id.value, email, key, nombre, sql::now());
    if (!err) return R::success(UserRecord{id.value, email, nombre});
    // Another request made the same account in between: read it on the next round.
    if (!sql::isUniqueViolation(err)) return R::failure(*err);
  }
  return R::failure("no se pudo crear la cuenta");
}

Result<std::string> Accounts::startSession(const std::string& userId) {
  // Only the digest is stored, so the returned token is the one copy of it.
  auto token = randomToken();
  if (!token.ok()) return token;
  auto now = sql::now();
  auto guard = store_.lock();
  // Expired sessions of anyone are dropped here, so the table does not grow without end.
  sql::run(store_, "DELETE FROM sessions WHERE expires_at <= ?1", now);
  auto err = sql::run(store_,
                      "INSERT INTO sessions (token_hash, user_id, created_at, expires_at) VALUES (?1, ?2, ?3, ?4)",
                      tokenDigest(token.value), userId, now,
                      now + static_cast<std::int64_t>(settings_.sessionLifetime.count()));
  if (err) return Result<std::string>::failure(*err);
  return token;
}

std::optional<UserRecord> Accounts::userForToken(const std::string& token) {
  // Empty tokens and tokens over 256 bytes are refused without touching the store.
  if (token.empty() || token.size() > 256) return std::nullopt;
  auto guard = store_.lock();
  auto stmt = sql::query(store_,
                         "SELECT u.id, u.email, u.nombre FROM sessions s JOIN users u ON u.id = s.user_id "
                         "WHERE s.token_hash = ?1 AND s.expires_at > ?2",
                         tokenDigest(token), sql::now());
  // A session past its expiry no longer matches, even before a later startSession deletes it.
  if (!stmt.ok() || !stmt.value->step()) return std::nullopt;
  return UserRecord{stmt.value->text(0), stmt.value->text(1), stmt.value->text(2)};
}

Error Accounts::setNombre(const std::string& userId, const std::string& nombre) {
  // No length check here; the profile route checks the name before calling.
  return sql::run(store_, "UPDATE users SET nombre = ?1 WHERE id = ?2", nombre, userId);
}

}  // namespace velmoriad::server
