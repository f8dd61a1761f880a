// The OAuth 2.0 token client: an access token for a stored refresh token (RFC 6749, 6), asked of
// the provider's token endpoint over verified TLS. Knows nothing of the store or the accounts.
//
// TTokenRequest: the token endpoint (an https URL), the application's client id and secret
//   (empty for a public client), the refresh token, the scopes to ask for (empty: those of the
//   grant), the login (only to name the sign-in in texts), the Timeout (seconds the whole
//   request may take; kDefaultTimeout when not positive) and the StopRequest of the calling
//   thread (nullptr: none; once set, the request is given up within about a second with EStopped).
// RefreshAccessToken(request): posts the refresh_token grant and gives back a TTokenGrant: the
//   access token, when it expires (steady clock; "now" when the provider gave no lifetime or
//   none above 0, so it is never reused; at most kMaxTokenLifetime from the request), and the
//   refresh token the provider issued in place of the one given (empty when it kept the old one).
//   One request, on the calling thread; no redirect is followed, no scheme but https is spoken,
//   the peer's certificate and name are checked against the system's authorities, or those in
//   the PEM file the environment variable SSL_CERT_FILE names when it is set (as OpenSSL's own
//   default paths do).
//
// PostForm(endpoint, fields, login, timeout, stop): the same request with any form (the sign-in's
//   grants use it too): https only, verified, bounded, at most kMaxTokenAnswerBytes; the HTTP
//   status, the body and the endpoint's host. login only names the sign-in in texts. A
//   certificate that does not verify names the authorities it was checked against and how to
//   add one (SSL_CERT_FILE, and for the service a drop-in with Environment=).
// EndpointHost(url): the host an endpoint's URL names; empty for one that is not a URL.
// ProviderSentence(text, secrets): a provider's text fit to show: control characters dropped,
//   cut short, each of the secrets taken out.
// Raises EStopped for a stop request, and EOAuthError: a URL that is not https (before any
// connection), an endpoint that cannot be reached or does not answer in time, a certificate that
// does not verify, an answer over kMaxTokenAnswerBytes, not a JSON object, or without a Bearer
// access token, and the provider's refusal ("<error> (<description>)"). For invalid_grant the text
// is "The sign-in of <login> is no longer valid (<description>): sign in again in the account's
// dialog" and InvalidGrant is set. No text holds a token or the client secret: the provider's
// description is cut short and cleared of both. Any thread; calls on several threads run
// independently.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kestrin {

// The most bytes a token endpoint's answer may have: a grant is a few kilobytes at most.
inline constexpr std::size_t kMaxTokenAnswerBytes = 64 * 1024;
// The longest lifetime of an access token taken from a provider's expires_in: providers give an
// hour or so, and a longer one only has the token asked for again sooner, whereas any number a
// provider writes (1e10, 1e300) must not overflow the clock.
inline constexpr std::chrono::seconds kMaxTokenLifetime{24 * 60 * 60};

struct TTokenRequest {
  std::string TokenUrl;
  std::string ClientId;
  std::string ClientSecret;
  std::string RefreshToken;
  std::string Scopes;
  std::string Login;
  int32_t Timeout = 0;
  const std::atomic<bool>* StopRequest = nullptr;
};

struct TTokenGrant {
  std::string AccessToken;
  std::chrono::steady_clock::time_point ExpiresAt;
  std::string RefreshToken;
};

TTokenGrant RefreshAccessToken(const TTokenRequest& request);

using TFormFields = std::vector<std::pair<std::string, std::string>>;

struct TFormAnswer {
  long Status = 0;
  std::string Body;
  std::string Host;
};

TFormAnswer PostForm(const std::string& endpoint, const TFormFields& fields,
                     const std::string& login, int32_t timeout_seconds,
                     const std::atomic<bool>* stop);
std::string ProviderSentence(const std::string& text, const std::vector<std::string>& secrets);
std::string EndpointHost(const std::string& url);

}  // namespace kestrin
