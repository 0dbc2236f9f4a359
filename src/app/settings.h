#pragma once
// The desktop program's settings: values that differ between deployments (the
// coordination server, its API key, the public-address echo service and the
// sign-in providers' credentials). They come from "velmoriad-app.json" beside
// the executable; an environment variable of the same meaning overrides a value.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/error.h"

namespace velmoriad::app {

struct Settings {
  // Sent as "X-API-Key" to the coordination server.
  std::string apiKey;
  // The server used at start: a host name ("velmoriad.example") or a base
  // address with scheme and port ("http://127.0.0.1:8000") for a self-hosted or
  // test server.
  std::string defaultServer;
  // Answers a GET with the caller's public address as plain text.
  std::string echoServiceUrl;
  std::string googleClientId;
  std::string googleClientSecret;
  std::string githubClientId;
  std::string githubClientSecret;
  // The second server the settings screen offers besides the default one.
  std::string secondServer;
};

// Looks up an environment variable; nothing when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string&)>;

// The process environment.
std::optional<std::string> processEnvironment(const std::string& name);

// Reads the settings file (a JSON object of texts) and applies the environment
// overrides. A missing or malformed file is an error: the file is shipped beside
// the executable, so its absence means a broken installation.
Result<Settings> loadSettings(const std::filesystem::path& file,
                              const EnvironmentLookup& env = processEnvironment);

// The settings file's name beside the executable.
inline constexpr const char* kSettingsFileName = "velmoriad-app.json";

}  // namespace velmoriad::app
