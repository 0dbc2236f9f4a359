/*
 * Loads the settings. The file is read whole and parsed without exceptions, and each known key in
 * kSources is copied into its Settings field. That value is then replaced by the matching
 * environment variable when the variable is set. Keys outside kSources are ignored, while a known
 * key holding a non-text value fails the whole load.
 */
#include "app/settings.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace velmoriad::app {
namespace {

// Each setting: its key in the file, the environment variable that overrides
// it, and where it lands.
struct SettingSource {
  const char* key;
  const char* envVar;
  // A pointer to member, so that the one loop in loadSettings can fill every field.
  std::string Settings::*field;
};

const SettingSource kSources[] = {
    {"api_key", "VELMORIAD_API_KEY", &Settings::apiKey},
    {"default_server", "VELMORIAD_DEFAULT_SERVER", &Settings::defaultServer},
    {"echo_service_url", "VELMORIAD_ECHO_SERVICE_URL", &Settings::echoServiceUrl},
    {"google_client_id", "VELMORIAD_GOOGLE_CLIENT_ID", &Settings::googleClientId},
    {"google_client_secret", "VELMORIAD_GOOGLE_CLIENT_SECRET", &Settings::googleClientSecret},
    {"github_client_id", "VELMORIAD_GITHUB_CLIENT_ID", &Settings::githubClientId},
    {"github_client_secret", "VELMORIAD_GITHUB_CLIENT_SECRET", &Settings::githubClientSecret},
    {"second_server", "VELMORIAD_SECOND_SERVER", &Settings::secondServer},
};

}  // namespace

// An unset variable gives nothing; a variable set to empty gives empty text.
std::optional<std::string> processEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

Result<Settings> loadSettings(const std::filesystem::path& file, const EnvironmentLookup& env) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Result<Settings>::failure("no se pudo abrir " + file.string());
  std::stringstream text;
  text << in.rdbuf();

  nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Result<Settings>::failure(file.string() + ": no es un objeto JSON válido");
  }

  Settings settings;
  for (const auto& source : kSources) {
    auto it = doc.find(source.key);
    if (it != doc.end()) {
      if (!it->is_string()) {
        return Result<Settings>::failure(file.string() + ": \"" + source.key + "\" debe ser un texto");
      }
      settings.*source.field = it->get<std::string>();
    }
    // The override applies even when the file lacks the key, and an empty variable value still
    // replaces the file's text.
    if (auto override = env(source.envVar)) settings.*source.field = *override;
  }
  return Result<Settings>::success(std::move(settings));
}

}  // namespace velmoriad::app
