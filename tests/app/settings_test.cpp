/*
 * Checks loadSettings, which reads the JSON settings file into a Settings value and lets
 * VELMORIAD_-prefixed environment variables replace single fields. The environment is passed in as
 * a lookup function, so these tests never touch the real process environment. A missing file, text
 * that is not JSON, a document that is not an object, and a field of the wrong type are each
 * reported through the result's error rather than thrown. The last test loads the template shipped
 * with the build and checks its key.
 */
#include <gtest/gtest.h>

#include <map>

#include "app/settings.h"
#include "app_fixture.h"

namespace velmoriad::app {
namespace {

using testing::TempDir;
using testing::writeFile;

// The map is captured by value, so the returned lookup owns its own copy. A name absent from it
// reads as unset (nullopt), not as an empty value.
EnvironmentLookup fakeEnvironment(std::map<std::string, std::string> values) {
  return [values](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Settings, ReadsTheFileAndLetsTheEnvironmentOverride) {
  TempDir dir;
  auto file = dir.path() / kSettingsFileName;
  writeFile(file, R"({
    "api_key": "from-file", "default_server": "velmoriad.example",
    "echo_service_url": "https://echo.example/", "google_client_id": "g-id",
    "google_client_secret": "g-secret", "github_client_id": "gh-id",
    "github_client_secret": "gh-secret", "second_server": "second.example"})");

  // With an empty environment, every field comes straight from the file.
  auto plain = loadSettings(file, fakeEnvironment({}));
  ASSERT_TRUE(plain.ok()) << *plain.error;
  EXPECT_EQ(plain.value.apiKey, "from-file");
  EXPECT_EQ(plain.value.defaultServer, "velmoriad.example");
  EXPECT_EQ(plain.value.echoServiceUrl, "https://echo.example/");
  EXPECT_EQ(plain.value.googleClientId, "g-id");
  EXPECT_EQ(plain.value.googleClientSecret, "g-secret");
  EXPECT_EQ(plain.value.githubClientId, "gh-id");
  EXPECT_EQ(plain.value.githubClientSecret, "gh-secret");
  EXPECT_EQ(plain.value.secondServer, "second.example");

  // Only four fields are overridden. Fields without a variable, such as googleClientId, keep their
  // file value, which shows the override is per field.
  auto overridden = loadSettings(file, fakeEnvironment({{"VELMORIAD_API_KEY", "from-env"},
                                                        {"VELMORIAD_DEFAULT_SERVER", "http://127.0.0.1:9"},
                                                        {"VELMORIAD_ECHO_SERVICE_URL", "http://127.0.0.1:8/"},
                                                        {"VELMORIAD_GITHUB_CLIENT_SECRET", "env-secret"}}));
  ASSERT_TRUE(overridden.ok());
  EXPECT_EQ(overridden.value.apiKey, "from-env");
  EXPECT_EQ(overridden.value.defaultServer, "http://127.0.0.1:9");
  EXPECT_EQ(overridden.value.echoServiceUrl, "http://127.0.0.1:8/");
  EXPECT_EQ(overridden.value.githubClientSecret, "env-secret");
  EXPECT_EQ(overridden.value.googleClientId, "g-id");
}

TEST(Settings, RefusesAMissingOrMalformedFile) {
  TempDir dir;
  auto file = dir.path() / kSettingsFileName;
  // Even with an API key in the environment, a missing file is refused; the environment does not
  // stand in for the file.
  EXPECT_FALSE(loadSettings(file, fakeEnvironment({{"VELMORIAD_API_KEY", "x"}})).ok());

  // The three cases are: not JSON at all, JSON that is not an object, and an object whose field
  // has the wrong type.
  for (const char* content : {"not json", "[1,2]", R"({"api_key": 42})"}) {
    SCOPED_TRACE(content);
    writeFile(file, content);
    EXPECT_FALSE(loadSettings(file, fakeEnvironment({})).ok());
  }
}

TEST(Settings, ShippedTemplateIsCompleteAndCarriesA48CharacterKey) {
  auto shipped = loadSettings(VELMORIAD_SETTINGS_TEMPLATE, fakeEnvironment({}));
  ASSERT_TRUE(shipped.ok()) << *shipped.error;
  EXPECT_EQ(shipped.value.apiKey.size(), 48u);
  // The char is cast to unsigned char because std::isalnum is undefined for negative values other
  // than EOF.
  for (char c : shipped.value.apiKey) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
  EXPECT_FALSE(shipped.value.defaultServer.empty());
  EXPECT_FALSE(shipped.value.echoServiceUrl.empty());
}

}  // namespace
}  // namespace velmoriad::app
