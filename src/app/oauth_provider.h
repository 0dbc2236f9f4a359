#pragma once
// A sign-in provider for the browser sign-in (authorisation code with PKCE):
// where its pages are, the client's credentials there, and which token of its
// reply goes to the coordination server.
#include <map>
#include <string>
#include <vector>

#include "app/settings.h"

namespace velmoriad::app {

// Text keys to lists of texts, the shape of form parameters. "scope" gives the
// authorisation request's scope (its first value); a key beginning with "_" is
// an instruction to the client and never sent ("_token_accept_header": the
// token request's "Accept" header); any other key goes with all its values into
// the token request.
using OAuthOptions = std::map<std::string, std::vector<std::string>>;

struct OAuthProvider {
  std::string name;  // last path segment of "/auth/<name>" at the coordination server
  std::string authorizationEndpoint;
  std::string tokenEndpoint;
  std::string clientId;
  std::string clientSecret;
  OAuthOptions options;
  std::string tokenField;  // the token reply's field sent to the coordination server
};

inline constexpr const char* kGoogleAuthorizationEndpoint = "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr const char* kGoogleTokenEndpoint = "https://oauth2.googleapis.com/token";
inline constexpr const char* kGithubAuthorizationEndpoint = "https://github.com/login/oauth/authorize";
inline constexpr const char* kGithubTokenEndpoint = "https://github.com/login/oauth/access_token";

inline OAuthProvider googleProvider(const Settings& settings) {
  return {"google",
          kGoogleAuthorizationEndpoint,
          kGoogleTokenEndpoint,
          settings.googleClientId,
          settings.googleClientSecret,
          {{"scope", {"openid email profile"}}},
          "id_token"};
}

inline OAuthProvider githubProvider(const Settings& settings) {
  return {"github",
          kGithubAuthorizationEndpoint,
          kGithubTokenEndpoint,
          settings.githubClientId,
          settings.githubClientSecret,
          {{"scope", {"read:user user:email"}}, {"_token_accept_header", {"application/json"}}},
          "access_token"};
}

}  // namespace velmoriad::app
