#pragma once
// Settings of the account side: the cost of password hashing, sessions, the
// slowing down of repeated failed sign-ins and the sign-in providers.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace velmoriad::server {

struct AccountSettings {
  // argon2id cost; the defaults are libsodium's "interactive" level.
  std::uint64_t pwhashOps = 2;
  std::size_t pwhashMemKib = 64 * 1024;
  std::size_t minPasswordLength = 8;
  std::chrono::seconds sessionLifetime{30 * 24 * 3600};
  // After this many failed sign-ins for one address, each further attempt
  // must wait, twice as long after every new failure (capped).
  int throttleAfterFailures = 5;
  std::chrono::milliseconds throttleBaseDelay{1000};
  std::chrono::milliseconds throttleMaxDelay{5 * 60 * 1000};

  // Google: sign-in is configured when the client id (the ID token's audience) is set.
  std::string googleClientId;
  std::string googleJwksUrl = "https://www.googleapis.com/oauth2/v3/certs";
  // GitHub: sign-in is configured when the API address is set. With the
  // OAuth application's id and secret, a token is also checked to have been
  // issued to this application, so that a token another application obtained
  // from the same user cannot be replayed here.
  std::string githubApiUrl;
  std::string githubClientId;
  std::string githubClientSecret;  // from --github-client-secret-file or VELMORIAD_GITHUB_CLIENT_SECRET
  std::string githubClientSecretFile;
  // Time limit of each request to a provider.
  std::chrono::milliseconds providerTimeout{10000};
};

enum class FlagOutcome { NotMine, Taken, Invalid };

// Reads one account flag into `s`; NotMine for flags of other parts.
FlagOutcome parseAccountFlag(const std::string& flag, const std::string& value, AccountSettings& s);

// Reads the secrets named by the flags (files) or the environment.
std::optional<std::string> loadAccountSecrets(AccountSettings& s);

// The usage lines of these flags.
std::string accountUsage();

}  // namespace velmoriad::server
