#pragma once
// Password hashing with argon2id (libsodium's crypto_pwhash_str). Each hash
// takes tens of megabytes, so only as many run at once as there are cores.
#include <cstdint>
#include <semaphore>
#include <string>

#include "common/error.h"

namespace velmoriad::server {

class PasswordHasher {
 public:
  PasswordHasher(std::uint64_t opsLimit, std::size_t memLimitBytes);

  // The encoded hash (algorithm, cost and salt included).
  Result<std::string> hash(const std::string& password);
  bool verify(const std::string& encodedHash, const std::string& password);
  // True when the hash was made at another cost than the current one.
  bool needsRehash(const std::string& encodedHash) const;
  // Spends the time of one verification, so that an unknown address is
  // answered no faster than a wrong password.
  void verifyNothing(const std::string& password);

  std::uint64_t opsLimit() const { return ops_; }
  std::size_t memLimitBytes() const { return mem_; }

 private:
  std::uint64_t ops_;
  std::size_t mem_;
  std::counting_semaphore<64> running_;
  std::string dummyHash_;
};

}  // namespace velmoriad::server
