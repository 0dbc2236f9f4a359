// Pure parts of the account side: room slugs, address rules, the sign-in
// throttle's timing, and the refusal of unsigned or foreign JWT forms.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "common/encoding.h"
#include "server/accounts.h"
#include "server/jwt_rs256.h"
#include "server/login_throttle.h"
#include "server/room_slug.h"

namespace velmoriad::server {
namespace {

// Expected bases: lower case; letters with marks folded to plain ASCII (Ñ→n, ú→u, Ü→u); runs of
// other characters, including _ and ß, turned into one hyphen and trimmed at the ends; "sala" when
// nothing is left; and 60 characters cut to 40.
TEST(RoomSlug, BaseKeepsReadableAsciiOfTheName) {
  const std::pair<std::string, std::string> cases[] = {
      {"Sala de Juegos", "sala-de-juegos"},
      {"  Ñandú  Córdoba!! ", "nandu-cordoba"},
      {"LAN_party 2024", "lan-party-2024"},
      {"日本語", "sala"},
      {"---", "sala"},
      {"Über 😀 Straße", "uber-stra-e"},
      {std::string(60, 'x'), std::string(40, 'x')},
  };
  for (const auto& [name, base] : cases) EXPECT_EQ(slugBase(name), base) << name;
}

TEST(RoomSlug, SlugsAreUniqueAndNeverLookLikeARoomCode) {
  std::set<std::string> seen;
  // A base, then a hyphen and a six-character suffix.
  const std::regex form("[a-z0-9]+(-[a-z0-9]+)*-[a-z0-9]{6}");
  // "ABCD" and "1234" are four-character names. The size check shows that no slug ever comes out
  // four characters long.
  for (const char* name : {"ABCD", "a", "Sala", "1234"}) {
    for (int i = 0; i < 50; ++i) {
      auto slug = newRoomSlug(name);
      ASSERT_TRUE(slug.ok());
      EXPECT_TRUE(std::regex_match(slug.value, form)) << slug.value;
      EXPECT_NE(slug.value.size(), 4u);
      // All 200 slugs must differ.
      EXPECT_TRUE(seen.insert(slug.value).second) << "repeated " << slug.value;
    }
  }
}

TEST(AccountAddresses, KeyIgnoresCaseAndSurroundingBlanks) {
  // The key drops surrounding blanks and lowers the case.
  EXPECT_EQ(emailKey("  Ana.Perez@Example.COM "), "ana.perez@example.com");
  for (const char* good : {"a@b.co", "x.y+z@sub.example.org"}) EXPECT_TRUE(plausibleEmail(good)) << good;
  // Refused: empty; no @; a domain with no dot; an empty local part; two @; a trailing dot; a
  // blank; a domain starting with a dot.
  for (const char* bad : {"", "ab", "a@b", "@b.co", "a@@b.co", "a@b.co.", "a b@c.org", "a@.org"}) {
    EXPECT_FALSE(plausibleEmail(bad)) << bad;
  }
}

// Trace: after 2 failures the wait is 100 ms, and it is over 100 ms later. A third failure doubles
// it to 200. A fourth would give 400, which is capped to 350. Other keys are unaffected, and
// succeeded clears the key.
TEST(LoginThrottle, WaitStartsAfterTheAllowedFailuresAndDoubles) {
  AccountSettings s;
  s.throttleAfterFailures = 2;
  s.throttleBaseDelay = std::chrono::milliseconds(100);
  s.throttleMaxDelay = std::chrono::milliseconds(350);
  LoginThrottle throttle(s);
  auto t0 = Clock::now();
  using std::chrono::milliseconds;
  throttle.failed("k", t0);
  EXPECT_EQ(throttle.waitFor("k", t0), milliseconds(0));
  throttle.failed("k", t0);
  EXPECT_EQ(throttle.waitFor("k", t0), milliseconds(100));
  EXPECT_EQ(throttle.waitFor("k", t0 + milliseconds(100)), milliseconds(0));
  throttle.failed("k", t0 + milliseconds(100));
  EXPECT_EQ(throttle.waitFor("k", t0 + milliseconds(100)), milliseconds(200));
  throttle.failed("k", t0 + milliseconds(300));
  EXPECT_EQ(throttle.waitFor("k", t0 + milliseconds(300)), milliseconds(350));  // capped
  EXPECT_EQ(throttle.waitFor("other", t0), milliseconds(0));
  throttle.succeeded("k");
  EXPECT_EQ(throttle.waitFor("k", t0 + milliseconds(300)), milliseconds(0));
  // Failures long after the last one start a new count.
  throttle.failed("k", t0);
  throttle.failed("k", t0);
  throttle.failed("k", t0 + std::chrono::seconds(10));
  EXPECT_EQ(throttle.waitFor("k", t0 + std::chrono::seconds(10)), milliseconds(0));
}

// Base64url of the JSON text, used as one dot-separated token segment.
std::string part(const std::string& jsonText) {
  return base64UrlEncode(reinterpret_cast<const std::uint8_t*>(jsonText.data()), jsonText.size());
}

TEST(Rs256Token, OnlySignedRs256TokensWithAKeyIdAreDecoded) {
  const std::string payload = part(R"({"sub":"1"})");
  // Each refused token differs from the accepted one in one respect: alg none, HS256, no kid, two
  // or four parts, or a payload that is not JSON.
  const std::pair<const char*, std::string> refused[] = {
      {"alg none", part(R"({"alg":"none","kid":"k"})") + "." + payload + "."},
      {"HS256", part(R"({"alg":"HS256","kid":"k"})") + "." + payload + ".c2ln"},
      {"no kid", part(R"({"alg":"RS256"})") + "." + payload + ".c2ln"},
      {"two parts", part(R"({"alg":"RS256","kid":"k"})") + "." + payload},
      {"four parts", part(R"({"alg":"RS256","kid":"k"})") + "." + payload + ".c2ln.c2ln"},
      {"payload not JSON", part(R"({"alg":"RS256","kid":"k"})") + "." + part("nada") + ".c2ln"},
  };
  for (const auto& [what, token] : refused) EXPECT_FALSE(decodeRs256Token(token).ok()) << what;
  // The header's kid becomes keyId, and the payload's fields become claims.
  auto good = decodeRs256Token(part(R"({"alg":"RS256","kid":"k1"})") + "." + payload + ".c2ln");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value.keyId, "k1");
  EXPECT_EQ(good.value.claims["sub"], "1");
}

}  // namespace
}  // namespace velmoriad::server
