// A sign-in without a window: a refresh token from the provider by the device authorization
// grant (RFC 8628), or by the authorization code grant with PKCE (RFC 7636, S256) and a loopback
// redirect (RFC 8252), whose redirected address either reaches the loopback port (a browser on
// this machine) or is pasted back by the user (a browser anywhere else). Knows nothing of the
// store; kestrinctl sign-in stores what it gets.
//
// TSignInClient: the provider's endpoints, the scopes, the client id and secret (empty for a
//   public client), the login (to name the sign-in in texts), the Timeout of each request, and
//   the caller's stop request (Ctrl+C), which every wait and request here heeds within about a
//   second (EStopped).
// RequestDeviceCode(client, device_url): the device code, the user code, the address to open
//   (and the one with the code in it, where the provider gives one), its lifetime and the
//   polling interval (5 seconds where the provider names none).
// PollDeviceCode(client, code, deadline): asks the token endpoint at the interval until the
//   user has signed in, honouring authorization_pending (ask again) and slow_down (5 seconds
//   more from then on); gives the refresh token. Waits no longer than the code's lifetime or
//   `deadline`, whichever ends first.
// TCodeSignIn(client): a code verifier and state of its own, a listener on 127.0.0.1 at a port
//   the system chooses; AuthorizationUrl() is the address the user opens. Await(input_fd,
//   deadline): the first redirect with this sign-in's state, from the loopback port or as an
//   address read from input_fd, one a line (a line that is not this sign-in's is said so
//   through `note` and the wait goes on); gives the code. The loopback port's connections are
//   read side by side, each for a couple of seconds, so clients that connect and stall hold
//   the browser's redirect up no longer than that. Exchange(code): the refresh token.
// Refusals raise ESignInRefused with a sentence for the user (access_denied, expired_token, a
//   wrong client id, another error with the provider's description, no refresh token, the
//   deadline passed); a provider that cannot be reached raises EOAuthError as the token client
//   does. No text holds a token, a code, a verifier or a secret. Calling thread only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/scm/unique_fd.h"
#include "service/net/net_errors.h"

namespace kestrin {

class ESignInRefused : public EOAuthError {
 public:
  using EOAuthError::EOAuthError;
};

struct TSignInClient {
  std::string AuthorizeUrl;
  std::string TokenUrl;
  std::string Scopes;
  std::string ClientId;
  std::string ClientSecret;
  std::string Login;
  int32_t Timeout = 0;
  const std::atomic<bool>* StopRequest = nullptr;
};

struct TDeviceCode {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationUri;
  std::string VerificationUriComplete;  // empty when the provider gives none
  std::chrono::seconds ExpiresIn{0};
  std::chrono::seconds Interval{0};
};

// The interval RFC 8628 sets where the provider names none, and what slow_down adds to it.
inline constexpr std::chrono::seconds kDefaultPollInterval{5};
inline constexpr std::chrono::seconds kSlowDownStep{5};

TDeviceCode RequestDeviceCode(const TSignInClient& client, const std::string& device_url);
std::string PollDeviceCode(const TSignInClient& client, const TDeviceCode& code,
                           std::chrono::steady_clock::time_point deadline);

using TSignInNote = std::function<void(const std::string&)>;

class TCodeSignIn {
 public:
  explicit TCodeSignIn(TSignInClient client);
  const std::string& AuthorizationUrl() const { return FAuthorizationUrl; }
  const std::string& RedirectUri() const { return FRedirectUri; }
  std::string Await(int input_fd, std::chrono::steady_clock::time_point deadline,
                    const TSignInNote& note);
  std::string Exchange(const std::string& code);

 private:
  // The code of a redirect's query with this sign-in's state; empty with a note for another.
  std::string CodeOf(const std::string& query, const TSignInNote& note) const;
  // A connection to the loopback port, read until its request line is whole or its time is up.
  struct TConnection {
    platform::UniqueFd Fd;
    std::string Request;
    std::chrono::steady_clock::time_point Until;
  };
  // The next connection to the loopback port, read beside the others.
  void Accept();
  // What the connection sent now; once its request line is whole, the browser answered and the
  // connection closed: the target's query if it is this sign-in's, else empty.
  std::string ReadConnection(TConnection& connection);
  std::string AnswerRedirect(int connection, const std::string& request) const;

  TSignInClient FClient;
  std::string FVerifier;
  std::string FState;
  platform::UniqueFd FListener;
  std::string FRedirectUri;
  std::string FAuthorizationUrl;
  std::string FInput;  // what was read of input_fd up to its next line end
  std::vector<TConnection> FConnections;
};

}  // namespace kestrin
