// Browser sign-in end to end, in-process: a fake browser that follows the
// authorisation address, a fake provider (authorisation and token endpoints,
// checking the proof key) and a fake coordination server.
#include <gtest/gtest.h>
#include <sodium.h>

#include <thread>

#include "app/app.h"
#include "app/form_encoding.h"
#include "app_fixture.h"
#include "common/encoding.h"
#include "fake_http_server.h"

namespace velmoriad::app {
namespace {

using namespace velmoriad::app::testing;
using nlohmann::json;

// "http://127.0.0.1:N/path?query" -> {"http://127.0.0.1:N", "/path?query"}.
std::pair<std::string, std::string> splitUrl(const std::string& url) {
  // The search for '/' starts past the scheme's "://", so its slashes are skipped. An address
  // without a path gets "/" as its target.
  auto slash = url.find('/', url.find("://") + 3);
  if (slash == std::string::npos) return {url, "/"};
  return {url.substr(0, slash), url.substr(slash)};
}

// The SHA-256 of the verifier, base64url-encoded: the S256 code challenge the fake provider
// compares against.
std::string s256(const std::string& verifier) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return base64UrlEncode(digest, sizeof digest);
}

struct Page {
  int status = 0;  // 0: no answer (nothing listening)
  std::string contentType;
  std::string body;
};

// Stands in for the window shell: "opening the browser" follows the address to
// the provider and then visits the callback addresses the test asks for.
class FakeBrowser : public ShellContext {
 public:
  // From the loopback redirect address, the state and the provider's own
  // redirect, the callback addresses to visit in order.
  using Script = std::function<std::vector<std::string>(const std::string& redirectUri, const std::string& state,
                                                        const std::string& providerLocation)>;
  // By default the browser visits exactly the provider's redirect, as a real browser would.
  Script script = [](const std::string&, const std::string&, const std::string& location) {
    return std::vector<std::string>{location};
  };
  // Runs on the browser's thread once every scripted callback has been answered.
  std::function<void()> afterCallbacks;

  void emitEvent(const std::string&, const json&) override {}
  // Each opening runs on its own thread, so the sign-in call that opened the browser can go on to
  // wait for the callback. The thread is kept so that finish can join it.
  void openBrowser(const std::string& url) override {
    std::lock_guard lock(m_);
    opened.push_back(url);
    tasks_.emplace_back([this, url] { follow(url); });
  }

  // The list is swapped out under the lock and joined outside it, because a running thread takes
  // the same lock to record its page. Calling finish again joins only the threads started since
  // the last call.
  void finish() {
    std::vector<std::thread> tasks;
    {
      std::lock_guard lock(m_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task.join();
  }
  // Joins any thread still running before the members it uses are destroyed.
  ~FakeBrowser() override { finish(); }

  std::vector<Page> pages() {
    std::lock_guard lock(m_);
    return pages_;
  }
  std::vector<std::string> opened;

 private:
  // Stops silently unless the provider answers with a redirect. The state is taken from the
  // redirect's query, so scripts can build valid or invalid callbacks. Each callback's page is
  // recorded in order, with status 0 when nothing answered.
  void follow(const std::string& url) {
    auto [base, target] = splitUrl(url);
    httplib::Client provider(base);
    provider.set_url_encode(false);  // a browser sends the address as it is
    auto res = provider.Get(target);
    if (!res || res->status != 302) return;
    std::string location = res->get_header_value("Location");
    std::string redirectUri = location.substr(0, location.find('?'));
    httplib::Params params;
    httplib::detail::parse_query_text(location.substr(location.find('?') + 1), params);
    std::string state = params.count("state") ? params.find("state")->second : "";
    for (const auto& callback : script(redirectUri, state, location)) {
      auto [cbBase, cbTarget] = splitUrl(callback);
      httplib::Client client(cbBase);
      client.set_url_encode(false);
      auto answer = client.Get(cbTarget);
      Page page;
      if (answer) page = {answer->status, answer->get_header_value("Content-Type"), answer->body};
      std::lock_guard lock(m_);
      pages_.push_back(page);
    }
    if (afterCallbacks) afterCallbacks();
  }

  std::mutex m_;
  std::vector<std::thread> tasks_;
  std::vector<Page> pages_;
};

// An OAuth provider: "/authorize" redirects to the loopback address with a
// code; "/token" gives the configured reply only for that code and a verifier
// that matches the challenge, else 400.
class FakeProvider {
 public:
  // The handler runs on the server's thread and writes the recorded parameters under m_. Tests
  // read them through param, which takes the same lock.
  FakeProvider() {
    http.setHandler([this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m_);
      if (req.method == "GET" && req.path == "/authorize") {
        // Read as form values ("+" a blank), which the library's map does not.
        authorizeParams.clear();
        // The query is taken from the raw target and form-decoded, and a key given more than once
        // keeps each of its values.
        auto query = req.target.substr(req.target.find('?') + 1);
        for (const auto& [key, values] : formDecode(query).value_or(FormValues{})) {
          for (const auto& value : values) authorizeParams.emplace(key, value);
        }
        res.status = 302;
        // Redirects with a fixed code and the state echoed back, escaped, so the client receives
        // its own value.
        res.set_header("Location", valueOf(authorizeParams, "redirect_uri") + "?code=code-1&state=" +
                                       escapeQueryComponent(valueOf(authorizeParams, "state")));
      } else if (req.method == "POST" && req.path == "/token") {
        // The challenge checked is the one from the most recent authorisation request. Each
        // sign-in must therefore send the verifier it made for that request, or the exchange gets
        // a 400.
        tokenParams = req.params;
        auto challenge = authorizeParams.find("code_challenge");
        bool valid = req.get_param_value("code") == "code-1" && challenge != authorizeParams.end() &&
                     s256(req.get_param_value("code_verifier")) == challenge->second;
        if (!valid) {
          res.status = 400;
          res.set_content(R"({"error": "invalid_grant"})", "application/json");
          return;
        }
        // Only a valid exchange gets the configurable reply. Tests change its status, body and
        // content type between runs.
        res.status = tokenStatus;
        res.set_content(tokenBody, tokenContentType);
      } else {
        res.status = 404;
      }
    });
  }

  // A missing key reads as empty, which the size and equality checks then fail on.
  static std::string valueOf(const httplib::Params& params, const std::string& key) {
    auto it = params.find(key);
    return it == params.end() ? "" : it->second;
  }
  // Takes the lock so that a read does not overlap the handler writing the same map.
  std::string param(const httplib::Params& params, const std::string& key) {
    std::lock_guard lock(m_);
    return valueOf(params, key);
  }

  // Keeps the provider's identifiers and options, and only points its two endpoints at this fake.
  OAuthProvider configure(OAuthProvider provider) const {
    provider.authorizationEndpoint = http.url() + "/authorize";
    provider.tokenEndpoint = http.url() + "/token";
    return provider;
  }

  int tokenStatus = 200;
  std::string tokenBody = R"({"access_token": "gho_token", "token_type": "bearer"})";
  std::string tokenContentType = "application/json";
  httplib::Params authorizeParams;
  httplib::Params tokenParams;
  std::mutex m_;
  FakeHttpServer http;
};

json accountReply() {
  return {{"ok", true},
          {"token", "session-from-provider"},
          {"usuario", {{"email", "ana@example.com"}, {"nombre", "Ana"}, {"organizaciones", json::array()}}}};
}

class BrowserSignInTest : public ::testing::Test {
 protected:
  // The client identifiers and secrets are fixed test values. The sign-in waits up to ten seconds
  // for a callback. Setting ctx routes openBrowser to the fake browser. By default the
  // coordination server answers every request with a successful account.
  BrowserSignInTest() {
    settings = testSettings(server.url(), "http://127.0.0.1:9/");
    settings.githubClientId = "Iv1.0123456789abcdef";
    settings.githubClientSecret = "0123456789abcdef0123456789abcdef01234567";
    settings.googleClientId = "123-abc.apps.googleusercontent.com";
    settings.googleClientSecret = "GOCSPX-secret";
    AppSeams seams = testSeams(dir);
    seams.sessionTokenPath = dir.path() / "velmoriad_session.token";
    seams.browserSignInWait = std::chrono::seconds(10);
    app = std::make_unique<App>(settings, seams);
    {
      std::lock_guard lock(app->mu);
      app->apiBase = server.url();
    }
    app->ctx.set(browser);
    server.setHandler([](const httplib::Request&, httplib::Response& res) {
      res.set_content(accountReply().dump(), "application/json");
    });
  }
  // Runs before any member is destroyed, so browser threads still calling the app's listener or
  // the provider can finish while both still exist.
  ~BrowserSignInTest() override { browser->finish(); }

  std::string sessionToken() {
    std::lock_guard lock(app->authMu);
    return app->sesionToken;
  }

  TempDir dir;
  Settings settings;
  FakeHttpServer server;  // the coordination server
  FakeProvider provider;
  std::shared_ptr<FakeBrowser> browser = std::make_shared<FakeBrowser>();
  std::unique_ptr<App> app;
};

TEST_F(BrowserSignInTest, GithubSignInTradesAVerifiedCodeForASession) {
  // The sign-in blocks until the callback has arrived. finish then joins the browser's thread
  // before its pages are read.
  auto result = json(app->iniciarSesionOAuthAuthorizationCode(provider.configure(githubProvider(settings))));
  browser->finish();

  EXPECT_EQ(result, json({{"ok", true}, {"email", "ana@example.com"}, {"nombre", "Ana"}}));
  EXPECT_EQ(sessionToken(), "session-from-provider");

  // The authorisation request.
  auto& auth = provider.authorizeParams;
  std::string redirect = provider.param(auth, "redirect_uri");
  EXPECT_EQ(provider.param(auth, "client_id"), settings.githubClientId);
  EXPECT_EQ(provider.param(auth, "code_challenge_method"), "S256");
  // A SHA-256 digest of 32 bytes is 43 characters in unpadded base64url.
  EXPECT_EQ(provider.param(auth, "code_challenge").size(), 43u);
  EXPECT_EQ(provider.param(auth, "prompt"), "select_account");
  EXPECT_EQ(provider.param(auth, "response_type"), "code");
  EXPECT_EQ(provider.param(auth, "scope"), "read:user user:email");
  EXPECT_EQ(provider.param(auth, "state").size(), 22u);
  // The client secret never appears in the address the browser opens; it is sent only in the token
  // request.
  EXPECT_EQ(auth.count("client_secret"), 0u);
  EXPECT_EQ(redirect.rfind("http://127.0.0.1:", 0), 0u) << redirect;
  // Checks that the last nine characters are "/callback".
  EXPECT_EQ(redirect.substr(redirect.size() - 9), "/callback");

  // The token request: the verifier matched (or no token would have come),
  // the same redirect address, and no coordination-server stamp.
  auto& token = provider.tokenParams;
  EXPECT_EQ(provider.param(token, "grant_type"), "authorization_code");
  EXPECT_EQ(provider.param(token, "client_secret"), settings.githubClientSecret);
  EXPECT_EQ(provider.param(token, "redirect_uri"), redirect);
  EXPECT_EQ(provider.param(token, "code_verifier").size(), 43u);
  auto providerRequests = provider.http.requests();
  // There are exactly two provider requests: the authorisation visit and the token exchange.
  ASSERT_EQ(providerRequests.size(), 2u);
  const auto& tokenRequest = providerRequests[1];
  EXPECT_EQ(tokenRequest.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(tokenRequest.header("Accept"), "application/json");
  // The provider must not receive the headers meant for the coordination server.
  EXPECT_FALSE(tokenRequest.hasHeader("X-API-Key"));
  EXPECT_FALSE(tokenRequest.hasHeader("X-Client-Version"));

  // The coordination server got the provider's token.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/auth/github");
  // The coordination server receives the provider's access token, not the authorisation code.
  EXPECT_EQ(json::parse(requests[0].body), json({{"access_token", "gho_token"}}));
  EXPECT_EQ(requests[0].header("X-API-Key"), kTestApiKey);
  EXPECT_FALSE(requests[0].hasHeader("Authorization"));

  // The browser's page.
  auto pages = browser->pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].status, 200);
  EXPECT_EQ(pages[0].contentType, "text/html; charset=utf-8");
  // The loopback listener answers the successful callback with an HTML page.
  EXPECT_NE(pages[0].body.find("Paso completado"), std::string::npos);

  // Each sign-in makes fresh values.
  std::string firstState = provider.param(auth, "state");
  // A second sign-in on the same app must make a new state, so a callback from an earlier attempt
  // cannot match it.
  app->iniciarSesionOAuthAuthorizationCode(provider.configure(githubProvider(settings)));
  browser->finish();
  EXPECT_NE(provider.param(provider.authorizeParams, "state"), firstState);
}

TEST_F(BrowserSignInTest, GoogleTokenInAFormEncodedReplyIsSentAsReceived) {
  // The reply holds two id_token values with encoded blanks. The first value is taken,
  // percent-decoded and forwarded with its blanks kept.
  provider.tokenBody = "id_token=%20eyJ.abc%20&id_token=second&expires_in=3599";
  provider.tokenContentType = "application/x-www-form-urlencoded";
  auto result = json(app->iniciarSesionOAuthAuthorizationCode(provider.configure(googleProvider(settings))));
  browser->finish();

  EXPECT_EQ(result["ok"], true) << result;
  EXPECT_EQ(provider.param(provider.authorizeParams, "scope"), "openid email profile");
  EXPECT_EQ(provider.param(provider.authorizeParams, "prompt"), "select_account");
  // Only GitHub's option asks for JSON; otherwise the HTTP layer's default.
  EXPECT_NE(provider.http.requests().at(1).header("Accept"), "application/json");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/auth/google");
  EXPECT_EQ(json::parse(requests[0].body), json({{"id_token", " eyJ.abc "}}));
}

TEST_F(BrowserSignInTest, CallbacksThatBringNoUsableCodeCancelTheSignIn) {
  struct Case {
    const char* name;
    FakeBrowser::Script script;
    const char* error;
    const char* heading;
  };
  // The cases cover these rules. A missing or wrong state is rejected. An error parameter wins
  // over a code that came with it. A correct state without a code is refused too.
  const Case cases[] = {
      {"wrong state",
       [](const std::string& redirect, const std::string&, const std::string&) {
         return std::vector<std::string>{redirect + "?code=code-1&state=otro"};
       },
       "Inicio de sesión cancelado (estado invalido).", "Solicitud no valida"},
      {"no state",
       [](const std::string& redirect, const std::string&, const std::string&) {
         return std::vector<std::string>{redirect + "?code=code-1"};
       },
       "Inicio de sesión cancelado (estado invalido).", "Solicitud no valida"},
      {"error and code",
       [](const std::string& redirect, const std::string& state, const std::string&) {
         return std::vector<std::string>{redirect + "?error=access_denied&code=code-1&state=" + state};
       },
       "Inicio de sesión cancelado (access_denied).", "Inicio de sesion cancelado"},
      {"no code",
       [](const std::string& redirect, const std::string& state, const std::string&) {
         return std::vector<std::string>{redirect + "?state=" + state};
       },
       "Inicio de sesión cancelado (sin codigo de autorizacion).", "Codigo no recibido"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own browser, app and token file, so no state or listener carries over
    // between cases.
    auto fresh = std::make_shared<FakeBrowser>();
    fresh->script = c.script;
    // The lambda is called at once to build the seams in place.
    App other(settings, [&] {
      AppSeams seams = testSeams(dir);
      seams.sessionTokenPath = dir.path() / "other.token";
      seams.browserSignInWait = std::chrono::seconds(10);
      return seams;
    }());
    {
      std::lock_guard lock(other.mu);
      other.apiBase = server.url();
    }
    other.ctx.set(fresh);

    auto result = json(other.iniciarSesionOAuthAuthorizationCode(provider.configure(githubProvider(settings))));
    fresh->finish();

    EXPECT_EQ(result, json({{"ok", false}, {"error", c.error}}));
    auto pages = fresh->pages();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].status, 200);
    // Every refused callback still gets an HTML page whose heading names the reason.
    EXPECT_NE(pages[0].body.find(c.heading), std::string::npos) << pages[0].body;
    std::lock_guard lock(other.authMu);
    EXPECT_EQ(other.sesionToken, "");
  }
  // No case may reach the token exchange or the coordination server.
  for (const auto& request : provider.http.requests()) EXPECT_NE(request.path, "/token");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(BrowserSignInTest, TheFirstOfTwoCallbacksDecidesAndTheSecondStillGetsItsPage) {
  Gate secondAnswered;
  // The first callback is the provider's valid redirect. The second one carries the same state but
  // reports a denial.
  browser->script = [](const std::string& redirect, const std::string& state, const std::string& location) {
    return std::vector<std::string>{location, redirect + "?error=access_denied&state=" + state};
  };
  browser->afterCallbacks = [&secondAnswered] { secondAnswered.open(); };
  // The sign-in may not end (and close the listener) before the second
  // callback has been answered.
  server.setHandler([&secondAnswered](const httplib::Request&, httplib::Response& res) {
    // Holds back the coordination server's reply, and with it the end of the sign-in, until the
    // browser has its second page. The wait is bounded at ten seconds.
    secondAnswered.waitOpen(std::chrono::seconds(10));
    res.set_content(accountReply().dump(), "application/json");
  });

  auto result = json(app->iniciarSesionOAuthAuthorizationCode(provider.configure(githubProvider(settings))));
  browser->finish();

  // The valid first callback decides the result; the later denial only gets its page.
  EXPECT_EQ(result["ok"], true) << result;
  auto pages = browser->pages();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_NE(pages[0].body.find("Paso completado"), std::string::npos);
  EXPECT_EQ(pages[1].status, 200);
  EXPECT_NE(pages[1].body.find("Inicio de sesion cancelado"), std::string::npos);
}

TEST_F(BrowserSignInTest, TokenRepliesWithoutAUsableTokenNeverReachTheServer) {
  struct Case {
    int status;
    std::string body;
    const char* error;
  };
  // A 200 whose access token is blank, missing, not a string, or whose body is empty gives one
  // message. A non-200 status gives another, even with a token in the body.
  const Case cases[] = {
      {200, R"({"access_token": "   "})", "El proveedor no devolvió credenciales suficientes."},
      {200, R"({"error": "bad_verification_code"})", "El proveedor no devolvió credenciales suficientes."},
      {200, R"({"access_token": 42})", "El proveedor no devolvió credenciales suficientes."},
      {200, "", "El proveedor no devolvió credenciales suficientes."},
      {401, R"({"access_token": "gho_token"})", "El proveedor no devolvió un token válido."},
  };
  for (const auto& c : cases) {
    // Only the token reply varies; the same app and browser run each case in turn.
    provider.tokenStatus = c.status;
    provider.tokenBody = c.body;
    auto result = json(app->iniciarSesionOAuthAuthorizationCode(provider.configure(githubProvider(settings))));
    browser->finish();
    EXPECT_EQ(result, json({{"ok", false}, {"error", c.error}})) << c.status << " " << c.body;
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(sessionToken(), "");
}

TEST_F(BrowserSignInTest, TheCoordinationServersRefusalIsPassedOn) {
  app->aplicarSesionUsuario("held", "held@example.com", "Held");
  struct Case {
    int status;
    std::string body;
    const char* error;
  };
  // A 200 with ok false passes its detail through. A non-200 status is a refusal even with ok
  // true, and a non-JSON body gets the generic message.
  const Case cases[] = {
      {200, R"({"ok": false, "detail": "Cuenta suspendida"})", "Cuenta suspendida"},
      {403, R"({"ok": true})", "No se pudo iniciar sesión."},
      {502, "Bad Gateway", "No se pudo iniciar sesión."},
  };
  for (const auto& c : cases) {
    server.setHandler([&c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    auto result = json(app->iniciarSesionOAuthAuthorizationCode(provider.configure(githubProvider(settings))));
    browser->finish();
    EXPECT_EQ(result, json({{"ok", false}, {"error", c.error}})) << c.body;
  }
  // None of the refusals replaces the session applied before the loop.
  EXPECT_EQ(sessionToken(), "held");
}

TEST_F(BrowserSignInTest, ProviderAndServerFailuresNameTheirStep) {
  OAuthProvider unreachable = provider.configure(githubProvider(settings));
  // In the first stage the provider's token endpoint does not answer.
  unreachable.tokenEndpoint = "http://127.0.0.1:" + std::to_string(unusedPort()) + "/token";
  std::string error = json(app->iniciarSesionOAuthAuthorizationCode(unreachable))["error"];
  browser->finish();
  EXPECT_EQ(error.rfind("Error contactando con el proveedor: ", 0), 0u) << error;

  OAuthProvider malformed = provider.configure(githubProvider(settings));
  // In the second stage the endpoint has no scheme, so no request can be built.
  malformed.tokenEndpoint = "oauth.example/token";
  error = json(app->iniciarSesionOAuthAuthorizationCode(malformed))["error"];
  browser->finish();
  EXPECT_EQ(error.rfind("No se pudo construir la petición OAuth: ", 0), 0u) << error;

  {
    std::lock_guard lock(app->mu);
    // In the third stage the provider exchange succeeds, but the coordination server cannot be
    // reached.
    app->apiBase = "http://127.0.0.1:" + std::to_string(unusedPort());
  }
  error = json(app->iniciarSesionOAuthAuthorizationCode(provider.configure(githubProvider(settings))))["error"];
  browser->finish();
  EXPECT_EQ(error.rfind("No se pudo validar la sesión con el servidor: ", 0), 0u) << error;
}

TEST_F(BrowserSignInTest, NoCallbackTimesOutAndClosesTheListener) {
  // A short wait and a context that opens nothing mean that no callback ever comes.
  AppSeams seams = testSeams(dir);
  seams.sessionTokenPath = dir.path() / "other.token";
  seams.browserSignInWait = std::chrono::milliseconds(300);
  App other(settings, seams);
  auto silent = std::make_shared<RecordingContext>();  // opens nothing
  other.ctx.set(silent);

  auto result = json(other.iniciarSesionOAuthAuthorizationCode(provider.configure(githubProvider(settings))));

  EXPECT_EQ(result, json({{"ok", false}, {"error", "Tiempo de espera agotado para iniciar sesión."}}));
  ASSERT_EQ(silent->opened.size(), 1u);
  // The redirect address named the listener's port; nothing answers there now.
  httplib::Params params;
  // The opened address carries redirect_uri, which names the loopback port that was listening.
  std::string url = silent->opened[0];
  httplib::detail::parse_query_text(url.substr(url.find('?') + 1), params);
  ASSERT_EQ(params.count("redirect_uri"), 1u);
  auto [base, target] = splitUrl(params.find("redirect_uri")->second);
  httplib::Client late(base);
  late.set_connection_timeout(std::chrono::seconds(2));
  // The connection fails, which shows the listener was closed when the wait ran out.
  EXPECT_FALSE(late.Get(target + "?code=x"));
}

TEST_F(BrowserSignInTest, GoogleWithoutItsClientIdentifierIsNotConfigured) {
  // A placeholder identifier, an empty one and a blank one all count as unconfigured, and the
  // browser is never opened.
  for (const char* clientId : {"REEMPLAZA_CON_TU_CLIENT_ID.apps.googleusercontent.com", "", "  "}) {
    Settings unconfigured = settings;
    unconfigured.googleClientId = clientId;
    AppSeams seams = testSeams(dir);
    seams.sessionTokenPath = dir.path() / "other.token";
    App other(unconfigured, seams);
    auto context = std::make_shared<RecordingContext>();
    other.ctx.set(context);
    EXPECT_EQ(json(other.IniciarSesionGoogle()),
              json({{"ok", false}, {"error", "El login con Google no está configurado todavía."}}))
        << clientId;
    EXPECT_TRUE(context->opened.empty());
  }
}

TEST_F(BrowserSignInTest, TheBoundMethodsOpenTheProvidersOwnPages) {
  // Without network access to the real providers the browser gets nowhere; a
  // short wait is enough to see which address was opened.
  AppSeams seams = testSeams(dir);
  seams.sessionTokenPath = dir.path() / "other.token";
  seams.browserSignInWait = std::chrono::milliseconds(100);
  App other(settings, seams);
  auto context = std::make_shared<RecordingContext>();
  other.ctx.set(context);
  EXPECT_EQ(json(other.IniciarSesionGithub())["error"], "Tiempo de espera agotado para iniciar sesión.");
  EXPECT_EQ(json(other.IniciarSesionGoogle())["error"], "Tiempo de espera agotado para iniciar sesión.");
  ASSERT_EQ(context->opened.size(), 2u);
  // The address must start with the provider's real authorisation endpoint followed by the
  // configured client identifier.
  EXPECT_EQ(context->opened[0].rfind(std::string(kGithubAuthorizationEndpoint) + "?client_id=Iv1.0123456789abcdef&", 0), 0u)
      << context->opened[0];
  EXPECT_EQ(context->opened[1].rfind(std::string(kGoogleAuthorizationEndpoint) + "?client_id=123-abc.apps", 0), 0u)
      << context->opened[1];
}

}  // namespace
}  // namespace velmoriad::app
