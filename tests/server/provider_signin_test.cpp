// Browser sign-in at velmoriad-server against fake providers on loopback: a
// fake Google publishing an RSA key set, and a fake GitHub user API. Covers
// good tokens, forged and tampered signatures, expiry, audience, issuer,
// unverified addresses and unknown keys.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "account_test_support.h"
#include "common/encoding.h"

namespace velmoriad::testing {
namespace {

// The client id the server is started with; googleClaims puts it in aud, and the wrong-audience
// case swaps it out.
constexpr const char* kClientId = "cliente-de-prueba.apps.example";
constexpr const char* kAppId = "Iv1.prueba";
constexpr const char* kAppSecret = "secreto-de-la-app";
// Must equal kAppId, a colon and kAppSecret, because the fake's application check Base64-encodes
// it as HTTP Basic credentials and compares them with what the server sends.
constexpr const char* kAppCredentials = "Iv1.prueba:secreto-de-la-app";

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Base64url of raw bytes, the encoding of every JWT segment and of the JWK's n and e.
std::string b64url(const std::string& bytes) {
  return base64UrlEncode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Reads an RSA parameter as unsigned big-endian bytes of minimal length; BN_num_bytes sizes the
// buffer and BN_bn2bin fills all of it.
std::string bnParam(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

// An RSA signing key and its public JWK.
struct SigningKey {
  // Each SigningKey gets a new 2048-bit key, so two keys given the same kid still sign
  // differently.
  PkeyPtr key{EVP_RSA_gen(2048), EVP_PKEY_free};
  std::string kid;

  explicit SigningKey(std::string id) : kid(std::move(id)) {}
  // Holds only the public modulus and exponent, which is what the fake serves at /certs.
  json jwk() const {
    return json{{"kty", "RSA"},
                {"alg", "RS256"},
                {"use", "sig"},
                {"kid", kid},
                {"n", b64url(bnParam(key.get(), OSSL_PKEY_PARAM_RSA_N))},
                {"e", b64url(bnParam(key.get(), OSSL_PKEY_PARAM_RSA_E))}};
  }
  // Signs with RSA over SHA-256, the RS256 scheme. The first EVP_DigestSign call, with a null
  // buffer, only reports the largest size; the second writes the signature and sets len to the
  // real size, which the resize keeps.
  std::string sign(const std::string& data) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get());
    size_t len = 0;
    EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    sig.resize(len);
    return sig;
  }
};

// Seconds since the Unix epoch, the unit of iat and exp.
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Valid claims issued now and expiring an hour later; only the email varies between calls, and sub
// is the same for each.
json googleClaims(const std::string& email) {
  return json{{"iss", "https://accounts.google.com"},
              {"aud", kClientId},
              {"sub", "1234567890"},
              {"email", email},
              {"email_verified", true},
              {"name", "Usuaria Google"},
              {"iat", unixNow()},
              {"exp", unixNow() + 3600}};
}

// `headerKid` names a key; `signer` is the key that really signs.
std::string makeIdToken(const json& claims, const SigningKey& signer, const std::string& headerKid,
                        const std::string& alg = "RS256") {
  // The header and the claims are each dumped as JSON, base64url-encoded and joined by a dot, and
  // the signature covers that text. The signature is always RSA with SHA-256, so alg changes only
  // the header.
  std::string signedPart = b64url(json{{"alg", alg}, {"kid", headerKid}, {"typ", "JWT"}}.dump()) + "." +
                           b64url(claims.dump());
  return signedPart + "." + b64url(signer.sign(signedPart));
}

// The fake providers: Google's key set at "/certs", GitHub's API under "/github".
class FakeProviders {
 public:
  explicit FakeProviders(json jwks) : jwks_(std::move(jwks)) {
    // Captures this, so the key set is read each time a request comes in.
    server_.Get("/certs", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(jwks_.dump(), "application/json");
    });
    // gh-bueno and gh-de-otra-app get the same list, whose primary address is the second entry, so
    // a server that took the first verified address would get the secondary one. gh-sin-verificar
    // gets only an unverified address, and any other token gets 401.
    server_.Get("/github/user/emails", [](const httplib::Request& req, httplib::Response& res) {
      auto auth = req.get_header_value("Authorization");
      if (auth == "Bearer gh-bueno" || auth == "Bearer gh-de-otra-app") {
        res.set_content(R"([{"email":"secundaria@example.net","primary":false,"verified":true},
                            {"email":"Principal@Example.net","primary":true,"verified":true}])",
                        "application/json");
      } else if (auth == "Bearer gh-sin-verificar") {
        res.set_content(R"([{"email":"nadie@example.net","primary":true,"verified":false}])", "application/json");
      } else {
        res.status = 401;
        res.set_content(R"({"message":"Bad credentials"})", "application/json");
      }
    });
    server_.Get("/github/user", [](const httplib::Request& req, httplib::Response& res) {
      // Any token starting with gh- gets the profile, gh-caducado included, so that token can only
      // be refused through the email route's 401.
      if (req.get_header_value("Authorization").rfind("Bearer gh-", 0) != 0) {
        res.status = 401;
        return;
      }
      res.set_content(R"({"login":"octo","name":"Octo Gata"})", "application/json");
    });
    // GitHub's check that a token belongs to an OAuth application.
    server_.Post(R"(/github/applications/([^/]+)/token)", [](const httplib::Request& req, httplib::Response& res) {
      const std::string expected = "Basic " + base64Encode(reinterpret_cast<const std::uint8_t*>(kAppCredentials),
                                                           std::strlen(kAppCredentials));
      if (req.matches[1] != kAppId || req.get_header_value("Authorization") != expected) {
        res.status = 401;
        return;
      }
      // Parsing without exceptions: bad JSON yields a discarded value, which is not an object, so
      // it gets 404.
      auto body = json::parse(req.body, nullptr, false);
      res.status = body.is_object() && body.value("access_token", "") == "gh-bueno" ? 200 : 404;
      res.set_content("{}", "application/json");
    });
    // Binds a free loopback port before the listening thread starts, so port() is known as soon as
    // the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // stop makes listen_after_bind return so the join can finish; destroying a joinable std::thread
  // would call std::terminate.
  ~FakeProviders() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  json jwks_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class ProviderSignInTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The fake publishes only key_'s JWK, so tokens signed by otherKey_ name a known kid but fail
    // verification.
    key_ = new SigningKey("clave-1");
    otherKey_ = new SigningKey("clave-1");  // same name, not published
    fake_ = new FakeProviders(json{{"keys", json::array({key_->jwk()})}});
    // Both provider URLs point at the one fake, on its /certs and /github routes.
    std::string base = "http://127.0.0.1:" + std::to_string(fake_->port());
    server_ = new ServerProcess({"--google-client-id", kClientId, "--google-jwks-url", base + "/certs",
                                 "--github-api-url", base + "/github"});
  }
  static void TearDownTestSuite() {
    // Teardown runs in reverse of construction: the server goes before the fake it was pointed at.
    delete server_;
    delete fake_;
    delete otherKey_;
    delete key_;
  }
  ApiClient api() const { return ApiClient(server_->port()); }
  // Sends the ID token with no session token.
  Reply google(const std::string& idToken) const { return api().call("POST", "/auth/google", json{{"id_token", idToken}}); }

  static SigningKey* key_;
  static SigningKey* otherKey_;
  static FakeProviders* fake_;
  static ServerProcess* server_;
};
SigningKey* ProviderSignInTest::key_ = nullptr;
SigningKey* ProviderSignInTest::otherKey_ = nullptr;
FakeProviders* ProviderSignInTest::fake_ = nullptr;
ServerProcess* ProviderSignInTest::server_ = nullptr;

TEST_F(ProviderSignInTest, GoodGoogleTokenMakesThenFindsTheAccount) {
  std::string email = uniqueEmail("google");
  auto first = google(makeIdToken(googleClaims(email), *key_, key_->kid));
  ASSERT_EQ(first.status, 200) << first.body.dump();
  EXPECT_EQ(first.body["ok"], true);
  EXPECT_EQ(first.body["usuario"]["email"], email);
  EXPECT_EQ(first.body["usuario"]["nombre"], "Usuaria Google");
  // The session token from the sign-in must work for /auth/me.
  std::string token = first.body["token"];
  EXPECT_EQ(api().call("GET", "/auth/me", nullptr, token).body["usuario"]["email"], email);

  // A second sign-in finds the same account but issues a new session token.
  auto second = google(makeIdToken(googleClaims(email), *key_, key_->kid));
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(second.body["usuario"]["id"], first.body["usuario"]["id"]);
  EXPECT_NE(second.body["token"], first.body["token"]);
}

TEST_F(ProviderSignInTest, GoogleSignInFindsAPasswordAccountOfTheSameAddress) {
  auto account = registerAccount(api(), "mixta");
  std::string upper = account.email;
  // Upper-cases the registered address, so a match shows that addresses are compared without
  // regard to case.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto reply = google(makeIdToken(googleClaims(upper), *key_, key_->kid));
  ASSERT_EQ(reply.status, 200) << reply.body.dump();
  EXPECT_EQ(reply.body["usuario"]["id"], account.id);
}

TEST_F(ProviderSignInTest, GoogleTokensThatMustNotPass) {
  std::string email = uniqueEmail("mala");
  auto claimsWith = [&](const char* key, json value) {
    auto c = googleClaims(email);
    c[key] = std::move(value);
    return c;
  };
  auto good = makeIdToken(googleClaims(email), *key_, key_->kid);
  // The same header and signature with another address in the payload.
  auto dot1 = good.find('.');
  // dot1 ends the header and dot2 ends the payload; substr(dot2) keeps that dot and the original
  // signature.
  auto dot2 = good.find('.', dot1 + 1);
  auto tampered = good.substr(0, dot1 + 1) + b64url(googleClaims(uniqueEmail("otra")).dump()) + good.substr(dot2);

  // Each entry breaks one rule while the rest stay valid, and each must get 401, ok false and a
  // detail.
  const std::pair<const char*, std::string> cases[] = {
      {"signed by an unpublished key", makeIdToken(googleClaims(email), *otherKey_, key_->kid)},
      {"payload changed after signing", tampered},
      {"expired", makeIdToken(claimsWith("exp", unixNow() - 3600), *key_, key_->kid)},
      {"no expiry", [&] {
         auto c = googleClaims(email);
         c.erase("exp");
         return makeIdToken(c, *key_, key_->kid);
       }()},
      {"wrong audience", makeIdToken(claimsWith("aud", "otro-cliente.apps.example"), *key_, key_->kid)},
      {"wrong issuer", makeIdToken(claimsWith("iss", "https://evil.example"), *key_, key_->kid)},
      {"unverified address", makeIdToken(claimsWith("email_verified", false), *key_, key_->kid)},
      {"unknown key", makeIdToken(googleClaims(email), *key_, "clave-desconocida")},
      {"HS256 header", makeIdToken(googleClaims(email), *key_, key_->kid, "HS256")},
      {"not a JWT", "esto-no-es-un-jwt"},
  };
  for (const auto& [what, token] : cases) {
    auto reply = google(token);
    EXPECT_EQ(reply.status, 401) << what << ": " << reply.body.dump();
    EXPECT_EQ(reply.body.value("ok", true), false) << what;
    EXPECT_FALSE(reply.body.value("detail", "").empty()) << what;
  }
  // None of them made an account: a password registration of the address still works.
  EXPECT_EQ(api().call("POST", "/auth/registro", json{{"email", email}, {"password", "clave-larga-1"}}).status, 200);
  // A body without id_token is a malformed request (400), not a failed sign-in (401).
  EXPECT_EQ(api().call("POST", "/auth/google", json::object()).status, 400);
}

TEST_F(ProviderSignInTest, AudienceMayBeAListHoldingThisServer) {
  auto claims = googleClaims(uniqueEmail("lista"));
  // aud as an array passes when any entry is this server's client id.
  claims["aud"] = json::array({"otro", kClientId});
  EXPECT_EQ(google(makeIdToken(claims, *key_, key_->kid)).status, 200);
}

TEST_F(ProviderSignInTest, GithubUsesThePrimaryVerifiedAddress) {
  // The account takes the primary verified address with its case unchanged, and its name from
  // /github/user.
  auto first = api().call("POST", "/auth/github", json{{"access_token", "gh-bueno"}});
  ASSERT_EQ(first.status, 200) << first.body.dump();
  EXPECT_EQ(first.body["usuario"]["email"], "Principal@Example.net");
  EXPECT_EQ(first.body["usuario"]["nombre"], "Octo Gata");
  // The same token again finds the same account.
  auto again = api().call("POST", "/auth/github", json{{"access_token", "gh-bueno"}});
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.body["usuario"]["id"], first.body["usuario"]["id"]);
}

TEST_F(ProviderSignInTest, GithubTokensThatMustNotPass) {
  // gh-caducado fails at the fake's email route with 401, and gh-sin-verificar gets only an
  // unverified address.
  const std::pair<const char*, json> cases[] = {
      {"rejected by GitHub", json{{"access_token", "gh-caducado"}}},
      {"no verified address", json{{"access_token", "gh-sin-verificar"}}},
  };
  for (const auto& [what, body] : cases) {
    auto reply = api().call("POST", "/auth/github", body);
    EXPECT_EQ(reply.status, 401) << what << ": " << reply.body.dump();
    EXPECT_FALSE(reply.body.value("detail", "").empty()) << what;
  }
  // A token of spaces only is a malformed request, so it gets 400.
  EXPECT_EQ(api().call("POST", "/auth/github", json{{"access_token", "  "}}).status, 400);
}

}  // namespace
}  // namespace velmoriad::testing

namespace velmoriad::testing {
namespace {

// With the OAuth application's id and secret configured, the server accepts
// only tokens that GitHub says were issued to that application.
TEST(GithubApplicationCheck, TokensOfOtherApplicationsAreRefused) {
  // An empty key set, since only GitHub is exercised here, against its own server process.
  FakeProviders fake(json{{"keys", json::array()}});
  // mkdtemp replaces the XXXXXX in place, so the template must be a writable array, not a string
  // literal.
  char dir[] = "/tmp/velmoriad-gh-secret-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  std::string secretFile = std::string(dir) + "/secret";
  // Written with a trailing newline; because the fake compares credentials exactly, the 200
  // expected below needs the server to drop that newline.
  std::ofstream(secretFile) << kAppSecret << "\n";
  ServerProcess server({"--github-api-url", "http://127.0.0.1:" + std::to_string(fake.port()) + "/github",
                        "--github-client-id", kAppId, "--github-client-secret-file", secretFile});
  ApiClient api(server.port());
  auto mine = api.call("POST", "/auth/github", json{{"access_token", "gh-bueno"}});
  EXPECT_EQ(mine.status, 200) << mine.body.dump();
  // This token passes the fake's email and user routes but gets 404 from the application check.
  auto foreign = api.call("POST", "/auth/github", json{{"access_token", "gh-de-otra-app"}});
  EXPECT_EQ(foreign.status, 401) << foreign.body.dump();
  EXPECT_FALSE(foreign.body.value("detail", "").empty());
  // Removes the secret file together with its directory.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmoriad::testing
