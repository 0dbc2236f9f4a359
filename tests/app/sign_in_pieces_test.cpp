// The pieces of the browser sign-in that need no browser: the proof key, form
// encoding, the authorisation address, the token request and its reply.
#include <gtest/gtest.h>

#include <regex>

#include "app/callback_page.h"
#include "app/form_encoding.h"
#include "app/oauth_token_exchange.h"
#include "app/pkce.h"

namespace velmoriad::app {
namespace {

using nlohmann::json;

TEST(Pkce, ChallengeIsTheBase64UrlSha256OfTheVerifier) {
  // The worked example of the PKCE standard (RFC 7636, appendix B).
  EXPECT_EQ(codeChallengeS256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// generarCadenaAleatoria(n) draws n random bytes and returns them as unpadded base64url. 32 bytes
// are 256 bits, which take 43 characters of 6 bits each; 16 bytes take 22.
TEST(Pkce, RandomTextsHaveTheirLengthAlphabetAndDiffer) {
  const std::regex urlSafe("[A-Za-z0-9_-]+");
  auto a = generarCadenaAleatoria(32);
  auto b = generarCadenaAleatoria(32);
  auto state = generarCadenaAleatoria(16);
  ASSERT_TRUE(a.ok() && b.ok() && state.ok());
  EXPECT_EQ(a.value.size(), 43u);
  EXPECT_EQ(state.value.size(), 22u);
  EXPECT_TRUE(std::regex_match(a.value, urlSafe)) << a.value;
  EXPECT_TRUE(std::regex_match(state.value, urlSafe)) << state.value;
  // Two draws of the same length must differ; a fixed or reused seed would fail here.
  EXPECT_NE(a.value, b.value);
}

// Keys come out in sorted order, and each key's values keep their order. Space becomes "+", while
// "/", "&" and "=" are percent-escaped. An empty value still writes "c=".
TEST(FormEncoding, EncodesSortedAndDecodesBack) {
  FormValues values = {{"b", {"x y", "z"}}, {"a", {"1/2&3=4"}}, {"c", {""}}};
  std::string text = formEncode(values);
  EXPECT_EQ(text, "a=1%2F2%263%3D4&b=x+y&b=z&c=");
  EXPECT_EQ(formDecode(text), values);
}

TEST(FormEncoding, RefusesBrokenEscapesAndSemicolons) {
  EXPECT_EQ(formDecode("a=%zz"), std::nullopt);
  EXPECT_EQ(formDecode("a;b=1"), std::nullopt);
  // Empty pairs between "&" are skipped, a key with no "=" gets one empty value, and "%41" decodes
  // to "A".
  EXPECT_EQ(formDecode("&&a&b=%41"), (FormValues{{"a", {""}}, {"b", {"A"}}}));
}

// The reply is read as JSON when the body is a JSON object and as form text otherwise. A repeated
// form key keeps only its first value. Undecodable or empty bodies give an empty object rather
// than an error.
TEST(TokenReply, ReadsJsonOrFormText) {
  struct Case {
    std::string body;
    json fields;
  };
  const Case cases[] = {
      {R"({"access_token": "gho_1", "scope": "read:user"})", {{"access_token", "gho_1"}, {"scope", "read:user"}}},
      {"access_token=gho_2&token_type=bearer&access_token=other", {{"access_token", "gho_2"}, {"token_type", "bearer"}}},
      {R"({"error": "bad_verification_code"})", {{"error", "bad_verification_code"}}},
      {"access_token=%zz", json::object()},
      {"", json::object()},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeTokenReply(c.body), c.fields) << c.body;
}

// Starts from the GitHub provider built from empty settings, then fixes the client id and secret
// and points the token endpoint at loopback.
OAuthProvider testProvider() {
  OAuthProvider provider = githubProvider(Settings{});
  provider.clientId = "Iv1.abc";
  provider.clientSecret = "0123456789abcdef0123456789abcdef01234567";
  provider.tokenEndpoint = "http://127.0.0.1:9/token";
  return provider;
}

// The parameters appear in alphabetical order. The redirect address and the scope are
// query-escaped, and the S256 method and select_account prompt are always added.
TEST(AuthorizationUrl, CarriesEveryParameterInOrder) {
  std::string url = authorizationUrl(testProvider(), "CHALLENGE", "STATE", "http://127.0.0.1:4242/callback");
  EXPECT_EQ(url,
            "https://github.com/login/oauth/authorize?client_id=Iv1.abc&code_challenge=CHALLENGE"
            "&code_challenge_method=S256&prompt=select_account"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A4242%2Fcallback&response_type=code"
            "&scope=read%3Auser+user%3Aemail&state=STATE");
  // The client secret never goes to the browser.
  EXPECT_EQ(url.find(testProvider().clientSecret), std::string::npos);
}

// Provider options are sent as extra form fields, with repeated values for a multi-valued option.
// Options whose name starts with "_" are left out.
TEST(TokenRequest, IsAFormPostWithTheAcceptOptionAndExtraOptions) {
  OAuthProvider provider = testProvider();
  provider.options["audience"] = {"a1", "a2"};
  provider.options["_private"] = {"never sent"};
  auto request = buildTokenRequest(provider, "CODE", "VERIFIER", "http://127.0.0.1:4242/callback");
  ASSERT_TRUE(request.ok()) << *request.error;
  EXPECT_EQ(request.value.method, "POST");
  EXPECT_EQ(request.value.url, "http://127.0.0.1:9/token");
  EXPECT_FALSE(request.value.toCoordinationServer);
  EXPECT_EQ(request.value.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(request.value.header("Accept"), "application/json");
  // The body is compared after decoding, so the check does not depend on field order.
  EXPECT_EQ(formDecode(request.value.body),
            (FormValues{{"audience", {"a1", "a2"}},
                        {"client_id", {"Iv1.abc"}},
                        {"client_secret", {provider.clientSecret}},
                        {"code", {"CODE"}},
                        {"code_verifier", {"VERIFIER"}},
                        {"grant_type", {"authorization_code"}},
                        {"redirect_uri", {"http://127.0.0.1:4242/callback"}}}));

  // The Google provider built from empty settings gets no Accept header; only the GitHub one asks
  // for JSON.
  OAuthProvider google = googleProvider(Settings{});
  auto googleRequest = buildTokenRequest(google, "CODE", "VERIFIER", "http://127.0.0.1:4242/callback");
  ASSERT_TRUE(googleRequest.ok());
  EXPECT_FALSE(googleRequest.value.header("Accept").has_value());
}

TEST(TokenRequest, RefusesAnEndpointThatIsNoHttpAddress) {
  // The refused endpoints are: empty, no scheme, a non-HTTP scheme, no host, and a space in the
  // path.
  for (const char* endpoint : {"", "oauth2.googleapis.com/token", "ftp://host/token", "https:///token",
                               "https://host/to ken"}) {
    OAuthProvider provider = testProvider();
    provider.tokenEndpoint = endpoint;
    EXPECT_FALSE(buildTokenRequest(provider, "c", "v", "r").ok()) << endpoint;
  }
}

// The page fills the title and message into a fixed frame of colours and width, plus a script that
// closes the window after a 1200 delay.
TEST(CallbackPage, ShowsTheOutcomeInTheProductFrame) {
  std::string page = callbackPage("Paso completado", "Codigo recibido.");
  for (const char* part : {"<title>Velmoriad</title>", "<h1>Paso completado</h1>", "<p>Codigo recibido.</p>",
                           "Puedes cerrar esta ventana", "#050508", "#0D0D14", "#00D4FF", "max-width: 480px",
                           "window.close(); }, 1200"}) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }
}

}  // namespace
}  // namespace velmoriad::app
