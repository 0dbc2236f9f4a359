/*
 * Checks the daemon's session-token helpers. newSessionToken must yield 64 lower-case hex
 * characters and a different value on each of 20 draws. tokensEqual must accept only the identical
 * string. writeTokenFile must replace the whole file, leave mode 0644 under umask 022, and return
 * a value only when it cannot write.
 */
#include "daemon/session_token.h"

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

namespace velmoriad::daemon {
namespace {

TEST(SessionToken, IsSixtyFourLowerHexCharactersAndNewEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto t = newSessionToken();
    ASSERT_TRUE(t.ok());
    EXPECT_TRUE(std::regex_match(t.value, std::regex("[0-9a-f]{64}"))) << t.value;
    seen.insert(t.value);
  }
  // Twenty distinct entries mean no token repeated.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(SessionToken, ComparisonIsExact) {
  // Reference of 64 'a'. The cases change case, add a blank on either side, drop the last
  // character, or give nothing.
  std::string token(64, 'a');
  struct Case {
    std::string given;
    bool accepted;
  } cases[] = {{token, true},
               {std::string(64, 'A'), false},
               {" " + token, false},
               {token + " ", false},
               {token.substr(0, 63), false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(tokensEqual(c.given, token), c.accepted) << "'" << c.given << "'";
}

TEST(SessionToken, FileHoldsExactlyTheTokenAndIsReplaced) {
  auto path = std::filesystem::temp_directory_path() / ("token-test-" + std::to_string(::getpid()));
  // Clears any file left behind by an earlier run with the same pid.
  std::filesystem::remove(path);
  ::umask(022);
  // The first value is longer, so reading back exactly "second" shows the old contents left no
  // tail.
  ASSERT_FALSE(writeTokenFile(path, "first-longer-value"));
  ASSERT_FALSE(writeTokenFile(path, "second"));
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "second");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::filesystem::remove(path);

  // A parent folder that does not exist must give the failure value.
  EXPECT_TRUE(writeTokenFile("/nonexistent-dir/x.token", "t").has_value());
}

}  // namespace
}  // namespace velmoriad::daemon
