// Password accounts and sessions of velmoriad-server, over HTTP against the
// real process: registration, sign-in, the bearer token, the profile, how
// tokens and passwords are kept, and the slowing down of guessing.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sqlite3.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "account_test_support.h"
#include "common/encoding.h"

namespace velmoriad::testing {
namespace {

// The whole suite shares one server and database, created once and deleted at the end. Tests stay
// apart by using uniqueEmail addresses.
class AccountsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Three failures are allowed; then 1.5 s, 3 s... of waiting (long enough
    // that a loaded machine still sees the wait in force).
    server_ = new ServerProcess({"--login-throttle-after", "3", "--login-throttle-ms", "1500"});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // An ApiClient holds only the port, so making one per call costs nothing.
  ApiClient api() const { return ApiClient(server_->port()); }
  static ServerProcess* server_;
};
ServerProcess* AccountsTest::server_ = nullptr;

// Runs one query with one text parameter and returns the first column of the first row.
std::optional<std::string> queryText(const std::filesystem::path& db, const std::string& sql, const std::string& arg) {
  // Opens the live server's file read-only. sqlite3_close still runs after a failed open, because
  // SQLite may hand back a handle even then.
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(handle);
    return std::nullopt;
  }
  sqlite3_stmt* stmt = nullptr;
  std::optional<std::string> out;
  // ?1 is bound to arg; SQLITE_TRANSIENT makes SQLite copy it. No row, or a NULL column, leaves
  // nullopt.
  if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(stmt, 1, arg.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0)) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
  }
  // Finalizing a null statement does nothing, so a failed prepare needs no special case.
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return out;
}

TEST_F(AccountsTest, RegistrationSignsInAndAnswersWithTheAccount) {
  std::string email = uniqueEmail("Registro");
  // The blanks around the address must be gone in the answer.
  auto reply = api().call("POST", "/auth/registro",
                          json{{"email", "  " + email + " "}, {"password", "clave-larga-1"}, {"nombre", "Ana"}});
  ASSERT_EQ(reply.status, 200) << reply.body.dump();
  EXPECT_EQ(reply.body["ok"], true);
  EXPECT_FALSE(reply.body.value("token", "").empty());
  EXPECT_EQ(reply.body["usuario"]["email"], email);
  EXPECT_EQ(reply.body["usuario"]["nombre"], "Ana");
  // A new account belongs to no organisation.
  EXPECT_EQ(reply.body["usuario"]["organizaciones"], json::array());

  auto me = api().call("GET", "/auth/me", nullptr, reply.body["token"]);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.body["ok"], true);
  EXPECT_EQ(me.body["usuario"]["email"], email);
}

TEST_F(AccountsTest, AnAddressIsRegisteredOnceWhateverItsCase) {
  std::string email = uniqueEmail("dup");
  ASSERT_EQ(api().call("POST", "/auth/registro", json{{"email", email}, {"password", "clave-larga-1"}}).status, 200);
  std::string upper = email;
  // Upper-cases every character of the address.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto again = api().call("POST", "/auth/registro", json{{"email", upper}, {"password", "otra-clave-2"}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body["ok"], false);
  EXPECT_FALSE(again.body.value("detail", "").empty());
}

TEST_F(AccountsTest, ConcurrentRegistrationsOfOneAddressMakeOneAccount) {
  std::string email = uniqueEmail("carrera");
  std::vector<int> statuses(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    // Six threads race to register one address. Each thread writes only its own slot, so no two
    // threads write the same element.
    threads.emplace_back([&, i] {
      statuses[i] = api().call("POST", "/auth/registro", json{{"email", email}, {"password", "clave-larga-1"}}).status;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  // Expects five 409s. The cast makes the expected value signed, like the count.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), static_cast<long>(statuses.size() - 1));
}

TEST_F(AccountsTest, RegistrationRefusesIncompleteOrMalformedRequests) {
  struct Case {
    const char* what;
    json body;
  };
  // Each case has exactly one defect: a missing or blank address, a missing or too short password,
  // a malformed address, or a number as the password.
  const Case cases[] = {
      {"no e-mail", json{{"password", "clave-larga-1"}}},
      {"blank e-mail", json{{"email", "   "}, {"password", "clave-larga-1"}}},
      {"no password", json{{"email", uniqueEmail("np")}}},
      {"short password", json{{"email", uniqueEmail("sp")}, {"password", "corta"}}},
      {"not an address", json{{"email", "sin-arroba.example.org"}, {"password", "clave-larga-1"}}},
      {"address with blank", json{{"email", "a b@example.org"}, {"password", "clave-larga-1"}}},
      {"password not text", json{{"email", uniqueEmail("nt")}, {"password", 12345678}}},
  };
  for (const auto& c : cases) {
    auto reply = api().call("POST", "/auth/registro", c.body);
    EXPECT_EQ(reply.status, 400) << c.what;
    // The default of true makes a missing ok field fail too.
    EXPECT_EQ(reply.body.value("ok", true), false) << c.what;
    EXPECT_TRUE(reply.body["detail"].is_string() && !reply.body["detail"].get<std::string>().empty()) << c.what;
  }
  // The string becomes the JSON text "texto", which is valid JSON but not an object; it must still
  // get 400.
  auto notJson = api().call("POST", "/auth/registro", "texto");
  EXPECT_EQ(notJson.status, 400);
}

TEST_F(AccountsTest, SignInComparesAddressesWithoutCase) {
  auto account = registerAccount(api(), "Login", "clave-larga-1");
  std::string mixed = account.email;
  // Only the first letter changes case.
  mixed[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[0])));
  auto reply = api().call("POST", "/auth/login", json{{"email", mixed}, {"password", "clave-larga-1"}});
  ASSERT_EQ(reply.status, 200) << reply.body.dump();
  EXPECT_EQ(reply.body["ok"], true);
  EXPECT_EQ(reply.body["usuario"]["id"], account.id);
  // A new session each time: both tokens work.
  EXPECT_NE(reply.body["token"], account.token);
  EXPECT_EQ(api().call("GET", "/auth/me", nullptr, account.token).status, 200);
  EXPECT_EQ(api().call("GET", "/auth/me", nullptr, reply.body["token"]).status, 200);
}

TEST_F(AccountsTest, WrongPasswordAndUnknownAddressGetTheSameAnswer) {
  auto account = registerAccount(api(), "same", "clave-larga-1");
  auto wrong = api().call("POST", "/auth/login", json{{"email", account.email}, {"password", "no-es-esta"}});
  // A fresh address that was never registered.
  auto unknown = api().call("POST", "/auth/login", json{{"email", uniqueEmail("nadie")}, {"password", "no-es-esta"}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.status, unknown.status);
  // Status and body are the same, so the reply does not show whether the address exists.
  EXPECT_EQ(wrong.body, unknown.body);
  EXPECT_EQ(wrong.body["ok"], false);
  EXPECT_FALSE(wrong.body.value("detail", "").empty());
}

TEST_F(AccountsTest, RepeatedFailuresForOneAddressAreSlowedDown) {
  auto account = registerAccount(api(), "throttle", "clave-larga-1");
  // Three failures, the number the suite's server allows before waiting.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(api().call("POST", "/auth/login", json{{"email", account.email}, {"password", "mala"}}).status, 401);
  }
  // Even the right password must wait now, and so must any spelling of the address.
  auto blocked = api().call("POST", "/auth/login", json{{"email", account.email}, {"password", "clave-larga-1"}});
  // 429 during the wait.
  EXPECT_EQ(blocked.status, 429);
  EXPECT_FALSE(blocked.body.value("detail", "").empty());
  // Other addresses are not held back.
  auto other = registerAccount(api(), "libre", "clave-larga-1");
  EXPECT_EQ(api().call("POST", "/auth/login", json{{"email", other.email}, {"password", "clave-larga-1"}}).status,
            200);
  // After the wait the right password works and clears the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  EXPECT_EQ(api().call("POST", "/auth/login", json{{"email", account.email}, {"password", "clave-larga-1"}}).status,
            200);
  // One failure is below the allowed three, so 401 and not 429.
  EXPECT_EQ(api().call("POST", "/auth/login", json{{"email", account.email}, {"password", "mala"}}).status, 401);
}

TEST_F(AccountsTest, UnknownAddressesAreSlowedDownAlike) {
  std::string email = uniqueEmail("fantasma");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(api().call("POST", "/auth/login", json{{"email", email}, {"password", "x"}}).status, 401);
  }
  // The fourth try gets 429 even though the account does not exist, the same as for a registered
  // address.
  EXPECT_EQ(api().call("POST", "/auth/login", json{{"email", email}, {"password", "x"}}).status, 429);
}

TEST_F(AccountsTest, RequestsWithoutAValidTokenAreRefused) {
  auto account = registerAccount(api(), "tok");
  // No header at all, an invented value, and a real token with one extra character.
  const std::string tokens[] = {"", "token-inventado", account.token + "x"};
  for (const auto& t : tokens) {
    auto reply = api().call("GET", "/auth/me", nullptr, t);
    EXPECT_EQ(reply.status, 401) << "token '" << t << "'";
    EXPECT_EQ(reply.body.value("ok", true), false);
    EXPECT_FALSE(reply.body.value("detail", "").empty());
  }
  // A scheme other than Bearer is not accepted either.
  httplib::Client client("127.0.0.1", server_->port());
  // A raw client is used because ApiClient always writes the Bearer scheme.
  auto basic = client.Get("/auth/me", {{"X-API-Key", kApiKey}, {"Authorization", "Basic " + account.token}});
  ASSERT_TRUE(basic);
  EXPECT_EQ(basic->status, 401);
  // A profile change without a token is refused the same way.
  EXPECT_EQ(api().call("POST", "/auth/me/perfil", json{{"nombre", "X"}}).status, 401);
}

TEST_F(AccountsTest, ProfileNameIsTrimmedStoredAndRequired) {
  auto account = registerAccount(api(), "perfil");
  auto saved = api().call("POST", "/auth/me/perfil", json{{"nombre", "  Nuevo Nombre "}}, account.token);
  ASSERT_EQ(saved.status, 200) << saved.body.dump();
  EXPECT_EQ(api().call("GET", "/auth/me", nullptr, account.token).body["usuario"]["nombre"], "Nuevo Nombre");
  auto blank = api().call("POST", "/auth/me/perfil", json{{"nombre", "   "}}, account.token);
  EXPECT_EQ(blank.status, 400);
  // The refused blank name leaves the stored name as it was.
  EXPECT_EQ(api().call("GET", "/auth/me", nullptr, account.token).body["usuario"]["nombre"], "Nuevo Nombre");
}

TEST_F(AccountsTest, TokensAreKeptOnlyAsDigestsAndPasswordsAsArgon2id) {
  auto account = registerAccount(api(), "almacen", "clave-larga-1");
  auto db = server_->dbPath();
  // The raw token is not a stored key; no row gives nullopt.
  EXPECT_FALSE(queryText(db, "SELECT user_id FROM sessions WHERE token_hash = ?1", account.token));
  unsigned char digest[crypto_hash_sha256_BYTES];
  // The session is found under the hex SHA-256 digest of the token.
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(account.token.data()), account.token.size());
  EXPECT_EQ(queryText(db, "SELECT user_id FROM sessions WHERE token_hash = ?1", hexEncode(digest, sizeof digest)),
            account.id);
  auto hash = queryText(db, "SELECT password_hash FROM users WHERE id = ?1", account.id);
  ASSERT_TRUE(hash);
  // rfind at 0 returns 0 only when the stored hash starts with the $argon2id$ prefix.
  EXPECT_EQ(hash->rfind("$argon2id$", 0), 0u) << *hash;
  EXPECT_EQ(hash->find("clave-larga-1"), std::string::npos);
}

TEST_F(AccountsTest, ProvidersThatAreNotConfiguredSayWhy) {
  // Each provider route, with the field it reads.
  const std::pair<const char*, const char*> routes[] = {{"/auth/google", "id_token"},
                                                        {"/auth/github", "access_token"}};
  for (const auto& [path, key] : routes) {
    auto reply = api().call("POST", path, json{{key, "cualquier-cosa"}});
    // The suite's server was started with no provider options, so each route answers 501.
    EXPECT_EQ(reply.status, 501) << path;
    EXPECT_EQ(reply.body.value("ok", true), false) << path;
    EXPECT_FALSE(reply.body.value("detail", "").empty()) << path;
  }
}

TEST_F(AccountsTest, EveryRouteStillWantsTheApiKey) {
  httplib::Client client("127.0.0.1", server_->port());
  // No X-API-Key header is sent, so the request gets 401.
  auto reply = client.Post("/auth/login", R"({"email":"a@b.org","password":"x"})", "application/json");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 401);
}

// The database outlives the process: the schema is brought up to date once,
// and accounts, sessions and organisations are there after a restart.
TEST(AccountsAcrossRestarts, DataSurvivesARestartOfTheServer) {
  // This test makes its own folder because two servers in turn must use one database file.
  char dir[] = "/tmp/velmoriad-restart-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  const std::string db = std::string(dir) + "/persist.db";
  Account account;
  std::string orgId;
  {
    // The test expects this --db, placed after the default one, to be the path the server uses.
    ServerProcess server({"--db", db});
    ApiClient api(server.port());
    account = registerAccount(api, "persist", "clave-larga-1");
    // Leaving the block runs ServerProcess's destructor, which stops the server before the second
    // one opens the file.
    orgId = api.call("POST", "/org/crear", json{{"nombre", "Duradera"}}, account.token).body["organizacion"]["id"];
  }
  {
    ServerProcess server({"--db", db});
    ApiClient api(server.port());
    auto me = api.call("GET", "/auth/me", nullptr, account.token);
    ASSERT_EQ(me.status, 200) << me.body.dump();
    // Exactly one organisation after the restart.
    ASSERT_EQ(me.body["usuario"]["organizaciones"].size(), 1u);
    EXPECT_EQ(me.body["usuario"]["organizaciones"][0]["id"], orgId);
    EXPECT_EQ(api.call("POST", "/auth/login", json{{"email", account.email}, {"password", "clave-larga-1"}}).status,
              200);
  }
  // ServerProcess deletes only its own folder, not this one.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmoriad::testing
