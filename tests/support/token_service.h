// An OAuth 2.0 provider for tests (tests/support/token_service.py): HTTPS on a free port of
// 127.0.0.1 with an authorization endpoint (code flow with PKCE S256, loopback redirects only), a
// token endpoint (authorization_code and refresh_token grants, RFC 6749 errors) and an
// introspection endpoint (RFC 7662, as Dovecot's oauth2 passdb asks it). Stopped (its folder
// removed) by the destructor.
//
//   TokenService tokens;
//   tokens.Start();                  with a certificate from an authority of its own (ca_file()),
//   tokens.Start(certificate);       or with one the test made (TestCertificates, test_ca.h)
//   tokens.url() + "/token";         also "/authorize", "/device", "/introspect"
//   tokens.RegisterClient("id", "secret");       a secret "" registers a public client
//   IssuedTokens t = tokens.IssueTokens("login", "id");   as a sign-in would, without a browser
//   tokens.SetRotateRefreshTokens(true);   each refresh answers with a new refresh token and
//                                          invalidates the one it was given
//   tokens.SetExpiresIn(seconds);          the expires_in of tokens issued from now on
//   tokens.SetExpiresIn("1e10");           the same as the JSON value the answer holds
//   tokens.SetRefuseRefreshes(true);       every refresh is answered with invalid_grant
//   tokens.SetRefuseConsent(true);         /authorize redirects with error=access_denied
//   tokens.SetSignInLogin("login");        who signs in at /authorize ("kestrin" at first)
//   tokens.SetTokenAnswer(TokenAnswer::NotJson);   a broken /token answer, for a client's test
//   tokens.SetInactiveClient("id");        /introspect reads every access token of that client
//                                          as inactive, old or new ("" none): a server that
//                                          refuses whatever token the client brings
//   tokens.SetDeviceScript("pending,slow_down,success");   what each poll of a device code is
//                                          answered (the last step repeats): pending, slow_down,
//                                          expired, denied, success ("success" at first)
//   tokens.SetDeviceInterval(seconds); tokens.SetDeviceExpiresIn(seconds);   what /device gives
//   tokens.device_polls(); tokens.DeviceGaps();   the polls of device codes, and the
//                                          milliseconds between each and the one before
//   tokens.Revoke(token);                  an access or refresh token is no longer valid
//   tokens.ExpireAccessTokens();           every access token issued so far reads inactive
//   tokens.refreshes(); tokens.introspections();   requests counted since the start
//   tokens.refreshes("id");                refresh grants a registered client asked for
//
//   ScopedTrust trust(ca_file);      SSL_CERT_FILE names the file while it lives (restored after),
//                                    so the token client and OpenSSL's default paths trust it
//
// The fixture sets and reads the script's state through a plain-HTTP control port on loopback.
// Start raises std::runtime_error (with the script's log) when the script does not come up; the
// other calls raise std::runtime_error when the script does not answer within a deadline. Used
// from the test's thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/real_servers.h"

namespace kestrin::testing {

class TestCertificates;

struct IssuedTokens {
  std::string access;
  std::string refresh;
};

// What the token endpoint answers to a grant it accepts.
enum class TokenAnswer { Json, NotJson, WithoutAccessToken };

class ScopedTrust {
 public:
  explicit ScopedTrust(const std::string& ca_file);
  ~ScopedTrust();
  ScopedTrust(const ScopedTrust&) = delete;
  ScopedTrust& operator=(const ScopedTrust&) = delete;

 private:
  std::optional<std::string> previous_;
};

class TokenService {
 public:
  TokenService();
  ~TokenService();
  TokenService(const TokenService&) = delete;
  TokenService& operator=(const TokenService&) = delete;

  void Start();
  void Start(const TestCertificate& certificate);
  // The authority of the certificate Start() made; empty after Start(certificate).
  std::string ca_file() const;
  // "https://127.0.0.1:<port>", without a trailing slash.
  std::string url() const;

  void RegisterClient(const std::string& id, const std::string& secret = "");
  IssuedTokens IssueTokens(const std::string& login, const std::string& client);
  void SetRotateRefreshTokens(bool rotate);
  void SetExpiresIn(int seconds);
  void SetExpiresIn(const std::string& json_value);
  void SetRefuseRefreshes(bool refuse);
  void SetRefuseConsent(bool refuse);
  void SetSignInLogin(const std::string& login);
  void SetTokenAnswer(TokenAnswer answer);
  void SetInactiveClient(const std::string& client);
  void SetDeviceScript(const std::string& steps);
  void SetDeviceInterval(long long seconds);
  void SetDeviceExpiresIn(long long seconds);
  int device_polls() const;
  std::vector<int> DeviceGaps() const;
  void Revoke(const std::string& token);
  void ExpireAccessTokens();
  // refresh_token grants asked for, answered or refused; introspection requests.
  int refreshes() const;
  int introspections() const;
  int refreshes(const std::string& client) const;

 private:
  // Sends one request to the control port and gives back the body of its 200 answer.
  std::string Control(const std::string& method, const std::string& path,
                      const std::string& form = "") const;
  int Counter(const std::string& name) const;
  std::optional<int> FindCounter(const std::string& name) const;

  std::string folder_;
  std::unique_ptr<TestCertificates> own_authority_;
  std::uint16_t port_ = 0;
  std::uint16_t control_port_ = 0;
  ServerProcess process_;
};

}  // namespace kestrin::testing
