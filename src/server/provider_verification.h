#pragma once
// Checks a token that a browser sign-in obtained from Google or GitHub and
// tells which verified e-mail address it stands for.
//  - Google: the ID token's RS256 signature against Google's published keys
//    (cached, fetched again for an unknown key), its issuer, its audience
//    (this server's Google client id), its expiry and the verified e-mail.
//  - GitHub: the user API, called with the access token, for the account's
//    primary verified e-mail.
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "server/account_settings.h"
#include "server/rooms.h"  // Outcome, Refusal

namespace velmoriad::server {

struct VerifiedIdentity {
  std::string email, nombre;
};

class GoogleVerifier {
 public:
  explicit GoogleVerifier(const AccountSettings& settings) : settings_(settings) {}
  bool configured() const { return !settings_.googleClientId.empty(); }
  Outcome<VerifiedIdentity> verify(const std::string& idToken);

 private:
  // The key set, fetched when missing, stale, or (at most every few seconds)
  // when it lacks `keyId`.
  Outcome<nlohmann::json> keysFor(const std::string& keyId);

  const AccountSettings& settings_;
  std::mutex mu_;
  nlohmann::json jwks_;
  std::chrono::steady_clock::time_point fetchedAt_{};
};

class GithubVerifier {
 public:
  explicit GithubVerifier(const AccountSettings& settings) : settings_(settings) {}
  bool configured() const { return !settings_.githubApiUrl.empty(); }
  Outcome<VerifiedIdentity> verify(const std::string& accessToken);

 private:
  const AccountSettings& settings_;
};

}  // namespace velmoriad::server
