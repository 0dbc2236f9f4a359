/*
 * Checks the text encodings in common/encoding: hex, padded standard base64, unpadded base64url,
 * and escaping for URL path segments and query components. Each pair of functions is tested for a
 * round trip, and every decoder returns an empty optional on malformed input instead of guessing.
 */
#include "common/encoding.h"

#include <gtest/gtest.h>

namespace velmoriad {
namespace {

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Hex, RoundTripsLowerCaseAndRejectsMalformedText) {
  Bytes all;
  // All 256 byte values are used, so every hex digit pair is covered.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  std::string hex = hexEncode(all);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(hex.size() - 4), "feff");
  EXPECT_EQ(hexDecode(hex), all);
  // Decoding accepts upper case, even though encoding writes only lower case.
  EXPECT_EQ(hexDecode("ABcd"), (Bytes{0xab, 0xcd}));
  // The rejected inputs are odd length, non-hex letters, and a trailing newline.
  for (std::string_view bad : {"abc", "zz", "0g", "a\n"}) {
    EXPECT_FALSE(hexDecode(bad).has_value()) << bad;
  }
}

TEST(Base64, StandardWithPaddingIsStrict) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(bytesOf(c.plain)), c.encoded);
    EXPECT_EQ(base64Decode(c.encoded), bytesOf(c.plain)) << c.encoded;
  }
  // Rejected: missing or short padding, a newline, the URL alphabet, a foreign character, and
  // padding in the middle of the text.
  for (std::string_view bad : {"Zg", "Zg=", "Zm9v\n", "-_8=", "Zm9v!", "Zg==Zg=="}) {
    EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
  }
}

TEST(Base64Url, HasNoPaddingAndUrlAlphabet) {
  Bytes b{0xfb, 0xff};
  EXPECT_EQ(base64UrlEncode(b.data(), b.size()), "-_8");
  EXPECT_EQ(base64UrlDecode("-_8"), b);
  EXPECT_FALSE(base64UrlDecode("+/8=").has_value());
}

TEST(UrlEscaping, KeepsValuesInsideTheirSegmentOrComponent) {
  EXPECT_EQ(escapePathSegment("AB12"), "AB12");
  EXPECT_EQ(escapePathSegment("a/b?c#d%e f"), "a%2Fb%3Fc%23d%25e%20f");
  // The dots are unreserved characters, so ".." passes through unchanged.
  EXPECT_EQ(escapePathSegment(".."), "..");
  // In a query component a space becomes "+", so a literal "+" has to be escaped as %2B.
  EXPECT_EQ(escapeQueryComponent("a+b c&d=e"), "a%2Bb+c%26d%3De");
  EXPECT_EQ(unescapeQueryComponent("a%2Bb+c%26d%3De"), "a+b c&d=e");
  // A truncated escape and non-hex digits are refused.
  EXPECT_FALSE(unescapeQueryComponent("%4").has_value());
  EXPECT_FALSE(unescapeQueryComponent("%zz").has_value());
}

}  // namespace
}  // namespace velmoriad
