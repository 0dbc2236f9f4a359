// The server's pure parts: greeting parsing, WireGuard message reading, the
// store's migrations.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "server/greeting.h"
#include "server/store.h"
#include "server/wireguard_message.h"
#include "server_harness.h"

namespace velmoriad::server {
namespace {

using test::newIdentity;

// Passes the string's bytes as a raw buffer, the form in which the relay receives a datagram.
std::optional<Greeting> parse(const std::string& text) {
  return parseGreeting(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

TEST(Greeting, AcceptsOnlyTheFourFieldForm) {
  // A Base64 key with '=' padding and a token with '_' and '-' must be accepted.
  auto g = parse("Velmoriad_HELLO:AB12:HOST:a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2U=:tok_en-1");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->code, "AB12");
  EXPECT_EQ(g->role, "HOST");
  EXPECT_EQ(g->pubkey, "a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2U=");
  EXPECT_EQ(g->token, "tok_en-1");
  EXPECT_TRUE(parse("Velmoriad_HELLO:SALA-1:CLIENTE:k:t"));

  // Rejected in order: three fields, six fields, an unknown role, an empty code, an empty token, a
  // lower-case prefix, the bare prefix and a different prefix.
  for (const char* bad : {"Velmoriad_HELLO:AB12:HOST:k", "Velmoriad_HELLO:AB12:HOST:k:t:x",
                          "Velmoriad_HELLO:AB12:ADMIN:k:t", "Velmoriad_HELLO::HOST:k:t",
                          "Velmoriad_HELLO:AB12:HOST:k:", "velmoriad_hello:AB12:HOST:k:t", "Velmoriad_HELLO",
                          "HELLO:AB12:HOST:k:t"}) {
    EXPECT_FALSE(parse(bad)) << bad;
  }
  // A 600-character token must fail, so the parser enforces a length limit below that size.
  EXPECT_FALSE(parse("Velmoriad_HELLO:AB12:HOST:k:" + std::string(600, 't'))) << "oversized";
}

// Checks the harness's own BLAKE2s on both paths, unkeyed and keyed, so the mac1 values in the
// other tests can be relied on.
TEST(WireGuardMessage, Blake2sMatchesPublishedVectors) {
  // RFC 7693, appendix B: BLAKE2s-256("abc").
  EXPECT_EQ(hexEncode(test::blake2s(Bytes{'a', 'b', 'c'}, 32)),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // The reference implementation's keyed test vector: empty input, key 00..1f.
  Bytes key(32);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(hexEncode(test::blake2s(Bytes{}, 32, key)),
            "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49");
}

TEST(WireGuardMessage, Mac1NamesTheResponder) {
  auto responder = newIdentity(), other = newIdentity();
  Bytes init = test::initiation(7, responder.publicKey);
  auto responderKey = wireguard::mac1KeyFor(responder.publicKey);
  auto otherKey = wireguard::mac1KeyFor(other.publicKey);
  ASSERT_TRUE(responderKey && otherKey);
  EXPECT_TRUE(wireguard::initiationIsFor(init.data(), *responderKey));
  EXPECT_FALSE(wireguard::initiationIsFor(init.data(), *otherKey));
  // Byte 20 lies inside bytes 0..115, which mac1 covers, so one flipped bit must make the check
  // fail.
  init[20] ^= 1;  // any change to the covered bytes breaks it
  EXPECT_FALSE(wireguard::initiationIsFor(init.data(), *responderKey));
}

TEST(WireGuardMessage, ClassifiesByTypeAndSizeAndReadsIndices) {
  Bytes init = test::initiation(0x01020304, newIdentity().publicKey);
  Bytes resp = test::response(0x0A0B0C0D, 0x01020304);
  Bytes cookie = test::cookieReply(0x55667788);
  // 16 header bytes plus 16 payload bytes give 32, the smallest message classified as transport.
  Bytes data = test::transport(0x99AABBCC, 16);  // a keepalive: header and tag only
  EXPECT_EQ(wireguard::classify(init.data(), init.size()), wireguard::MessageType::kInitiation);
  EXPECT_EQ(wireguard::classify(resp.data(), resp.size()), wireguard::MessageType::kResponse);
  EXPECT_EQ(wireguard::classify(cookie.data(), cookie.size()), wireguard::MessageType::kCookieReply);
  EXPECT_EQ(wireguard::classify(data.data(), data.size()), wireguard::MessageType::kTransport);
  EXPECT_EQ(wireguard::senderIndex(init.data()), 0x01020304u);
  EXPECT_EQ(wireguard::senderIndex(resp.data()), 0x0A0B0C0Du);
  EXPECT_EQ(wireguard::receiverIndex(resp.data(), wireguard::MessageType::kResponse), 0x01020304u);
  EXPECT_EQ(wireguard::receiverIndex(cookie.data(), wireguard::MessageType::kCookieReply), 0x55667788u);
  EXPECT_EQ(wireguard::receiverIndex(data.data(), wireguard::MessageType::kTransport), 0x99AABBCCu);
  // Three bytes are shorter than the four-byte type header, and 31 is one byte below the keepalive
  // built above, so neither may be classified.
  EXPECT_FALSE(wireguard::classify(data.data(), 3));
  EXPECT_FALSE(wireguard::classify(data.data(), 31));
}

class StoreMigrations : public ::testing::Test {
 protected:
  // Each test gets a fresh directory, so a database never carries over from another test.
  void SetUp() override {
    char tmpl[] = "/tmp/velmoriad-store-test-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir = tmpl;
    path = (dir / "db.sqlite").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  static bool tableExists(Store& store, const std::string& name) {
    auto stmt = store.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?");
    // step() is true only when the query yields a row, i.e. when the table is listed in
    // sqlite_master.
    return stmt.ok() && stmt.value->bind(1, name).step();
  }

  std::filesystem::path dir;
  std::string path;
  // Step 2 both creates a table and inserts a seed row, so running it twice would show up as a
  // second row in a.
  std::vector<Migration> steps = {{1, "CREATE TABLE a (x TEXT)"},
                                  {2, "CREATE TABLE b (y INTEGER); INSERT INTO a VALUES ('seed')"}};
};

TEST_F(StoreMigrations, AppliesMissingStepsOnceAndKeepsData) {
  {
    auto store = Store::open(path, steps);
    ASSERT_TRUE(store.ok()) << *store.error;
    EXPECT_EQ(store.value->schemaVersion(), 2);
    EXPECT_TRUE(tableExists(*store.value, "b"));
    auto mode = store.value->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode.ok() && mode.value->step());
    EXPECT_EQ(mode.value->text(0), "wal");
  }
  // Reopening with one more step must apply only step 3, leaving steps 1 and 2 untouched.
  steps.push_back({3, "CREATE TABLE c (z TEXT)"});
  auto store = Store::open(path, steps);
  ASSERT_TRUE(store.ok()) << *store.error;
  EXPECT_EQ(store.value->schemaVersion(), 3);
  EXPECT_TRUE(tableExists(*store.value, "c"));
  // Step 2 ran once only: its seed row is there once.
  auto count = store.value->prepare("SELECT count(*) FROM a");
  ASSERT_TRUE(count.ok() && count.value->step());
  EXPECT_EQ(count.value->integer(0), 1);
}

TEST_F(StoreMigrations, AFailingStepLeavesNothingBehind) {
  ASSERT_TRUE(Store::open(path, steps).ok());
  // The table is created before the failing insert, so finding it later would show a step is not
  // undone as a whole.
  steps.push_back({3, "CREATE TABLE half (x TEXT); INSERT INTO missing_table VALUES (1)"});
  auto failed = Store::open(path, steps);
  ASSERT_FALSE(failed.ok());
  // The error must name the failing step number.
  EXPECT_NE(failed.error->find("migración 3"), std::string::npos) << *failed.error;

  // With the failing step removed, the database must still be at version 2 and hold nothing from
  // the failed attempt.
  steps.pop_back();
  auto store = Store::open(path, steps);
  ASSERT_TRUE(store.ok()) << *store.error;
  EXPECT_EQ(store.value->schemaVersion(), 2);
  EXPECT_FALSE(tableExists(*store.value, "half"));
}

TEST_F(StoreMigrations, RefusesADatabaseNewerThanTheProgramAndGapsInSteps) {
  ASSERT_TRUE(Store::open(path, steps).ok());
  // A database already at version 2 must not open with a list ending at step 1.
  EXPECT_FALSE(Store::open(path, {steps[0]}).ok());
  // Steps numbered 1 and 3 leave a gap and must be refused even on a new file.
  EXPECT_FALSE(Store::open((dir / "other.sqlite").string(), {{1, "SELECT 1"}, {3, "SELECT 1"}}).ok());
}

TEST_F(StoreMigrations, TheServerStepsApplyToAFreshDatabase) {
  auto store = Store::open(path, serverMigrations());
  ASSERT_TRUE(store.ok()) << *store.error;
  // The version after a fresh open equals the number of server steps, so those steps are numbered
  // without gaps from 1.
  EXPECT_EQ(store.value->schemaVersion(), static_cast<int>(serverMigrations().size()));
}

}  // namespace
}  // namespace velmoriad::server
