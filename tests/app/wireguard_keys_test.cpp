/*
 * Checks generateKeyPair and privateKeyHex. A new pair has a clamped X25519 private half. Its
 * public half is padded base64 of 32 bytes, equal to libsodium's own scalar multiplication of the
 * private key with the base point. The hex form of the private key is checked for length and lower
 * case.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include "app/wireguard_keys.h"
#include "common/encoding.h"

namespace velmoriad::app {
namespace {

TEST(WireGuardKeys, PairIsClampedAndItsPublicHalfMatches) {
  auto pair = generateKeyPair();
  ASSERT_TRUE(pair.ok()) << *pair.error;
  const auto& priv = pair.value.privateKey;
  // These are X25519 clamping: the low three bits of byte 0 are cleared, bit 7 of byte 31 is
  // cleared, and bit 6 of byte 31 is set.
  EXPECT_EQ(priv[0] & 7, 0);
  EXPECT_EQ(priv[31] & 128, 0);
  EXPECT_EQ(priv[31] & 64, 64);

  // 32 bytes encode to 44 base64 characters, ending in a single "=".
  ASSERT_EQ(pair.value.publicKey.size(), 44u);
  EXPECT_EQ(pair.value.publicKey.back(), '=');
  auto decoded = base64Decode(pair.value.publicKey);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->size(), 32u);

  // X25519 of the private key with the base point 9, computed independently.
  std::uint8_t basePoint[32] = {9};
  std::uint8_t expected[32];
  ASSERT_EQ(crypto_scalarmult(expected, priv.data(), basePoint), 0);
  EXPECT_EQ(*decoded, Bytes(expected, expected + 32));
}

TEST(WireGuardKeys, EveryPairIsNew) {
  auto a = generateKeyPair();
  auto b = generateKeyPair();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a.value.publicKey, b.value.publicKey);
  EXPECT_NE(a.value.privateKey, b.value.privateKey);
}

TEST(WireGuardKeys, PrivateKeyTravelsAs64LowerCaseHexCharacters) {
  PrivateKey key{};
  // The bytes run 0xf0 to 0xff and repeat, so the hex text must start "f0f1f2", in lower case.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xF0 + i % 16);
  std::string hex = privateKeyHex(key);
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.substr(0, 6), "f0f1f2");
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace velmoriad::app
