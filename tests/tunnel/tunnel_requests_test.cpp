// Decoding of the tunnel routes' bodies and the configuration texts built from
// them: only well-formed keys, endpoints and addresses get into a text.
#include <gtest/gtest.h>

#include <vector>

#include "common/encoding.h"
#include "daemon/tunnel_requests.h"

namespace velmoriad::daemon {
namespace {

// A 64-character hexadecimal string, the length a 32-byte key takes in hex; the tests cut it,
// extend it and edit single characters in it to build the refused inputs.
const std::string kHexKey = "b8e93c5f46ce478425d5ee0fd2f1cbcebcc5ded1a66064b7a361b7cc9d032a60";

TEST(TunnelRequestDecoding, ReadsTheFirstJsonValueAndIgnoresUnknownKeys) {
  // Decoding stops after the first JSON value, so the trailing word is no error, and the unknown
  // "other" key is skipped rather than refused.
  auto up = decodeUpReq(R"({"virtual_ip":"10.99.0.5","private_key":"ab","other":1} trailing)");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->VirtualIP, "10.99.0.5");
  EXPECT_EQ(up->PrivateKey, "ab");

  // A missing key and a JSON null both decode to an empty string, not to a refusal; rejecting
  // empty values is left to the builders of the configuration text.
  auto missing = decodePeerReq(R"({"endpoint":"1.2.3.4:5","virtual_ip":null})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->PublicKey, "");
  EXPECT_EQ(missing->Endpoint, "1.2.3.4:5");
  EXPECT_EQ(missing->VirtualIP, "");
}

TEST(TunnelRequestDecoding, RefusesBodiesThatAreNotTextRecords) {
  // Each body is refused: empty or non-JSON text, an unfinished object, a top-level value that is
  // not an object, and known keys holding a number, object or boolean instead of a string.
  for (const char* body : {"", "   ", "nope", "{", "[]", "\"text\"", "42", R"({"virtual_ip":1})",
                           R"({"private_key":{"a":1}})", R"({"private_key":true})"}) {
    EXPECT_FALSE(decodeUpReq(body)) << body;
  }
  for (const char* body : {"", "{]", R"({"public_key":["k"]})", R"({"endpoint":51820})"}) {
    EXPECT_FALSE(decodePeerReq(body)) << body;
  }
}

TEST(TunnelConfig, UpTextCarriesOnlyAHexadecimalKey) {
  auto text = upConfig(kHexKey);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value, "private_key=" + kHexKey + "\nlisten_port=51820\n");

  // Upper-case digits are accepted too; only the character set and length are checked.
  std::string upper = kHexKey;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(upConfig(upper).ok());

  // Refused: empty, 63 and 65 characters, a base64 key, a non-hex digit, and line ends that would
  // add a configuration line of their own.
  for (const std::string& bad : std::vector<std::string>{std::string(), kHexKey.substr(1), kHexKey + "0",
                                "uOk8X0bOR4Ql1e4P0vHLzrzF3tGmYGS3o2G3zJ0DKmA=",
                                kHexKey.substr(0, 63) + "g", kHexKey.substr(0, 62) + "\nx",
                                kHexKey + "\nlisten_port=1"}) {
    auto refused = upConfig(bad);
    EXPECT_FALSE(refused.ok()) << bad;
  }
}

TEST(TunnelConfig, PeerTextIsExactAndRefusesMalformedValues) {
  // Bytes 0 to 31 give a fixed key whose hex form the expected text is built from.
  wg::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  auto text = peerConfig(key, "203.0.113.7:51820", "10.99.0.3");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value, "public_key=" + hexEncode(key.data(), key.size()) +
                            "\nendpoint=203.0.113.7:51820\nallowed_ip=10.99.0.3/32\n"
                            "persistent_keepalive_interval=12\n");

  struct Case {
    std::string endpoint;
    std::string virtualIP;
  };
  // Each case breaks one rule: a host name, a missing, empty, zero, too large or signed port,
  // IPv6, a three-part address, a prefix length, an octet above 255, a leading space, or an
  // embedded line end.
  const Case bad[] = {
      {"", "10.99.0.3"},
      {"relay.example:51820", "10.99.0.3"},
      {"203.0.113.7", "10.99.0.3"},
      {"203.0.113.7:", "10.99.0.3"},
      {"203.0.113.7:0", "10.99.0.3"},
      {"203.0.113.7:65536", "10.99.0.3"},
      {"203.0.113.7:+80", "10.99.0.3"},
      {"[2001:db8::1]:51820", "10.99.0.3"},
      {"203.0.113:51820", "10.99.0.3"},
      {"203.0.113.7:51820\nallowed_ip=0.0.0.0/0", "10.99.0.3"},
      {"203.0.113.7:51820", ""},
      {"203.0.113.7:51820", "10.99.0.3/24"},
      {"203.0.113.7:51820", "10.99.0.256"},
      {"203.0.113.7:51820", " 10.99.0.3"},
      {"203.0.113.7:51820", "10.99.0.3\nallowed_ip=0.0.0.0/0"},
  };
  for (const auto& c : bad) {
    EXPECT_FALSE(peerConfig(key, c.endpoint, c.virtualIP).ok()) << c.endpoint << " / " << c.virtualIP;
  }
  // The edges of the accepted ranges: port 65535 and octets of 0 and 255.
  EXPECT_TRUE(peerConfig(key, "0.0.0.1:65535", "255.255.255.255").ok());
}

TEST(TunnelConfig, DumpLosesSecretLinesOnly) {
  const std::string dump =
      "private_key=aa\nlisten_port=51820\npublic_key=bb\npreshared_key=cc\n"
      "endpoint=1.2.3.4:5\nallowed_ip=10.99.0.2/32\n";
  // The private_key and preshared_key lines go; every other line stays in its order.
  EXPECT_EQ(withoutSecrets(dump), "listen_port=51820\npublic_key=bb\nendpoint=1.2.3.4:5\nallowed_ip=10.99.0.2/32\n");
}

TEST(PublicKeyParsing, AcceptsOnlyStandardBase64OfThirtyTwoBytes) {
  auto key = wg::parsePublicKey("HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=");
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(hexEncode(key.value.data(), key.value.size()),
            "1c8828f7137324c58b2804928624ea2326f1674537c062e251e2753ca7fcca4c");
  // Refused: empty, a missing pad, a wrong pad, a trailing newline, too few bytes, the hex form,
  // and a URL-safe character in place of the pad.
  for (const char* bad : {"", "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw", "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8yk==",
                          "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=\n", "AAAA",
                          "1c8828f7137324c58b2804928624ea2326f1674537c062e251e2753ca7fcca4c",
                          "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw-"}) {
    EXPECT_FALSE(wg::parsePublicKey(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace velmoriad::daemon
