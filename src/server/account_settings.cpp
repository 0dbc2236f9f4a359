/*
 * Reads the account flags one at a time into AccountSettings and then fills in the GitHub secret.
 * parseAccountFlag answers NotMine for any flag it does not handle, so the caller can offer it to
 * other parts, and Invalid when a number is malformed or out of range. loadAccountSecrets has to
 * run after every flag is read, since it uses the file path they set.
 */
#include "server/account_settings.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace velmoriad::server {
namespace {

// Accepts only when the whole text is one number inside [min, max]; "12abc", " 12", "+12", "" and
// "0" against a minimum of 1 all fail and leave out unchanged.
template <class T>
bool parseNumber(const std::string& text, T& out, T min, T max) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) return false;
  out = value;
  return true;
}

}  // namespace

FlagOutcome parseAccountFlag(const std::string& flag, const std::string& value, AccountSettings& s) {
  auto taken = [](bool ok) { return ok ? FlagOutcome::Taken : FlagOutcome::Invalid; };
  if (flag == "--pwhash-ops") return taken(parseNumber<std::uint64_t>(value, s.pwhashOps, 1, 64));
  // The memory cost is in KiB, from 8 KiB up to 4 GiB (4 * 1024 * 1024 KiB).
  if (flag == "--pwhash-mem-kib") return taken(parseNumber<std::size_t>(value, s.pwhashMemKib, 8, 4 * 1024 * 1024));
  if (flag == "--min-password-length") {
    return taken(parseNumber<std::size_t>(value, s.minPasswordLength, 1, 128));
  }
  if (flag == "--session-days") {
    long days = 0;
    if (!parseNumber<long>(value, days, 1, 3650)) return FlagOutcome::Invalid;
    // Days become seconds here; the 3650-day cap keeps the product at most 315,360,000, and 30
    // days gives 2,592,000.
    s.sessionLifetime = std::chrono::seconds(days * 24 * 3600);
    return FlagOutcome::Taken;
  }
  if (flag == "--login-throttle-after") return taken(parseNumber<int>(value, s.throttleAfterFailures, 1, 1000));
  if (flag == "--login-throttle-ms") {
    long ms = 0;
    if (!parseNumber<long>(value, ms, 1, 3600 * 1000)) return FlagOutcome::Invalid;
    s.throttleBaseDelay = std::chrono::milliseconds(ms);
    return FlagOutcome::Taken;
  }
  if (flag == "--google-client-id") {
    s.googleClientId = value;
    return FlagOutcome::Taken;
  }
  if (flag == "--google-jwks-url") {
    s.googleJwksUrl = value;
    return FlagOutcome::Taken;
  }
  if (flag == "--github-api-url") {
    // Every trailing slash is dropped, so "u//" is stored as "u"; a value of only slashes becomes
    // empty, which leaves GitHub sign-in unconfigured.
    s.githubApiUrl = value;
    while (!s.githubApiUrl.empty() && s.githubApiUrl.back() == '/') s.githubApiUrl.pop_back();
    return FlagOutcome::Taken;
  }
  if (flag == "--github-client-id") {
    s.githubClientId = value;
    return FlagOutcome::Taken;
  }
  if (flag == "--github-client-secret-file") {
    s.githubClientSecretFile = value;
    return FlagOutcome::Taken;
  }
  return FlagOutcome::NotMine;
}

std::optional<std::string> loadAccountSecrets(AccountSettings& s) {
  if (!s.githubClientSecretFile.empty()) {
    // The file wins over the environment variable; only trailing whitespace, such as a final
    // newline, is trimmed from its content.
    std::ifstream in(s.githubClientSecretFile);
    if (!in) return "no se pudo leer " + s.githubClientSecretFile;
    std::stringstream content;
    content << in.rdbuf();
    s.githubClientSecret = content.str();
    while (!s.githubClientSecret.empty() && std::isspace(static_cast<unsigned char>(s.githubClientSecret.back()))) {
      s.githubClientSecret.pop_back();
    }
  } else if (const char* env = std::getenv("VELMORIAD_GITHUB_CLIENT_SECRET")) {
    s.githubClientSecret = env;
  }
  // Only an unreadable secret file is an error; with neither a file nor the variable the secret
  // stays as it was.
  return std::nullopt;
}

std::string accountUsage() {
  return "Cuentas: [--pwhash-ops N] [--pwhash-mem-kib KIB] [--min-password-length N] [--session-days N]\n"
         "         [--login-throttle-after N] [--login-throttle-ms MS]\n"
         "         [--google-client-id ID] [--google-jwks-url URL] [--github-api-url URL]\n"
         "         [--github-client-id ID] [--github-client-secret-file RUTA]\n"
         "El secreto de GitHub se lee de --github-client-secret-file o de VELMORIAD_GITHUB_CLIENT_SECRET.\n";
}

}  // namespace velmoriad::server
