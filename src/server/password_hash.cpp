/*
 * Hashes and verifies passwords with libsodium's argon2id string format. A counting semaphore
 * limits how many hash or verify calls run at once to the core count, between 1 and 64. The
 * constructor initialises libsodium and hashes a fixed string, which verifyNothing checks against
 * to spend one verification's time.
 */
#include "server/password_hash.h"

#include <sodium.h>

#include <algorithm>
#include <thread>

namespace velmoriad::server {
namespace {

// hardware_concurrency() returns 0 when the count is unknown. The clamp turns that into 1 and caps
// the result at 64, the semaphore's compile-time maximum.
std::ptrdiff_t parallelHashes() {
  return std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(std::thread::hardware_concurrency()), 1, 64);
}

// Releases the slot on every way out.
struct Slot {
  explicit Slot(std::counting_semaphore<64>& s) : s_(s) { s_.acquire(); }
  ~Slot() { s_.release(); }
  std::counting_semaphore<64>& s_;
};

}  // namespace

PasswordHasher::PasswordHasher(std::uint64_t opsLimit, std::size_t memLimitBytes)
    : ops_(opsLimit), mem_(memLimitBytes), running_(parallelHashes()) {
  if (sodium_init() < 0) return;  // hash() then reports the failure
  auto dummy = hash("velmoriad-no-account");
  // If hashing fails, dummyHash_ stays empty and verifyNothing returns at once without spending
  // time.
  if (dummy.ok()) dummyHash_ = dummy.value;
}

Result<std::string> PasswordHasher::hash(const std::string& password) {
  Slot slot(running_);
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), ops_, mem_, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return Result<std::string>::failure("no se pudo calcular el hash de la contraseña (memoria insuficiente)");
  }
  return Result<std::string>::success(out);
}

bool PasswordHasher::verify(const std::string& encodedHash, const std::string& password) {
  // Refused before a slot is taken. A valid encoded hash plus its terminator fits in
  // crypto_pwhash_STRBYTES, so a string of that length or longer cannot be one.
  if (encodedHash.empty() || encodedHash.size() >= crypto_pwhash_STRBYTES) return false;
  Slot slot(running_);
  return crypto_pwhash_str_verify(encodedHash.c_str(), password.data(), password.size()) == 0;
}

bool PasswordHasher::needsRehash(const std::string& encodedHash) const {
  return crypto_pwhash_str_needs_rehash(encodedHash.c_str(), ops_, mem_) != 0;
}

void PasswordHasher::verifyNothing(const std::string& password) {
  if (!dummyHash_.empty()) verify(dummyHash_, password);
}

}  // namespace velmoriad::server
