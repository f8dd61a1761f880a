// The token client against the real token service over TLS: grants, rotation, the provider's
// refusals, endpoints that cannot be reached or trusted, answers that hold no grant; and that no
// text ever carries a token or the client secret. Also the token service's own flows that the
// window's sign-in and Dovecot use (authorization code with PKCE, introspection).
#include "service/oauth/u_OAuth.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/net/net_errors.h"
#include "tests/support/real_servers.h"
#include "tests/support/test_ca.h"
#include "tests/support/token_service.h"

namespace kestrin {
namespace {

using namespace std::chrono_literals;
using testing::FreeLoopbackPort;
using testing::IssuedTokens;
using testing::ScopedTrust;
using testing::TestCertificate;
using testing::TestCertificates;
using testing::TokenAnswer;
using testing::TokenService;

constexpr char kLogin[] = "joe@example.net";
constexpr char kClient[] = "kestrin-app";
constexpr char kSecret[] = "app-secret-0042";
constexpr char kPublicClient[] = "kestrin-public";

// What a case does besides asking: set the service's modes, change the request.
struct TArrange {
  TokenService& Service;
  TestCertificates& Authority;
  TTokenRequest& Request;
  // A second service, for cases that need one with another certificate.
  std::unique_ptr<TokenService>& Other;
};

struct RefreshCase {
  const char* label;
  std::function<void(TArrange&)> arrange;
  // Empty: a grant is expected; otherwise the start of the error's text.
  std::string error;
  bool invalid_grant = false;
  bool rotated = false;
  int lifetime = 3600;
  // Whether the request may reach the token service's refresh counter.
  bool reaches_service = true;
};

void PrintTo(const RefreshCase& c, std::ostream* os) { *os << c.label; }

class RefreshTest : public ::testing::TestWithParam<RefreshCase> {
 protected:
  void SetUp() override {
    service_.Start(authority_.Issue({"127.0.0.1"}));
    service_.RegisterClient(kClient, kSecret);
    service_.RegisterClient(kPublicClient);
    tokens_ = service_.IssueTokens(kLogin, kClient);
    request_ = {.TokenUrl = service_.url() + "/token",
                .ClientId = kClient,
                .ClientSecret = kSecret,
                .RefreshToken = tokens_.refresh,
                .Scopes = "",
                .Login = kLogin,
                .Timeout = 30,
                .StopRequest = nullptr};
  }

  TestCertificates authority_;
  ScopedTrust trust_{authority_.ca_file()};
  TokenService service_;
  IssuedTokens tokens_;
  TTokenRequest request_;
};

TEST_P(RefreshTest, GivesAGrantOrAnErrorWithoutSecrets) {
  const RefreshCase& c = GetParam();
  std::unique_ptr<TokenService> other;
  TArrange arrange{service_, authority_, request_, other};
  if (c.arrange) c.arrange(arrange);
  const TTokenRequest request = request_;
  const int refreshes_before = service_.refreshes();

  const auto before = std::chrono::steady_clock::now();
  if (c.error.empty()) {
    const TTokenGrant grant = RefreshAccessToken(request);
    const auto after = std::chrono::steady_clock::now();
    EXPECT_FALSE(grant.AccessToken.empty());
    EXPECT_NE(grant.AccessToken, tokens_.access);
    EXPECT_GE(grant.ExpiresAt, before + std::chrono::seconds(c.lifetime));
    EXPECT_LE(grant.ExpiresAt, after + std::chrono::seconds(c.lifetime));
    if (c.rotated) {
      EXPECT_FALSE(grant.RefreshToken.empty());
      EXPECT_NE(grant.RefreshToken, request.RefreshToken);
      // The old one is spent; the new one works.
      EXPECT_THROW(RefreshAccessToken(request), EOAuthError);
      TTokenRequest next = request;
      next.RefreshToken = grant.RefreshToken;
      EXPECT_FALSE(RefreshAccessToken(next).AccessToken.empty());
    } else {
      EXPECT_EQ(grant.RefreshToken, "") << "a refresh token not rotated is not handed back";
    }
  } else {
    try {
      RefreshAccessToken(request);
      ADD_FAILURE() << "no error";
    } catch (const EOAuthError& error) {
      const std::string text = error.what();
      EXPECT_EQ(text.rfind(c.error, 0), 0u) << text;
      EXPECT_EQ(error.InvalidGrant, c.invalid_grant) << text;
      EXPECT_EQ(text.find("sign in again") != std::string::npos, c.invalid_grant) << text;
      for (const std::string& secret :
           {request.RefreshToken, tokens_.refresh, tokens_.access, std::string(kSecret)})
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
  if (!c.reaches_service) {
    EXPECT_EQ(service_.refreshes(), refreshes_before);
  }
  if (other) {
    EXPECT_EQ(other->refreshes(), 0) << "the untrusted service was sent the grant";
  }
}

INSTANTIATE_TEST_SUITE_P(
    OAuth, RefreshTest,
    ::testing::Values(
        RefreshCase{"valid", nullptr, ""},
        RefreshCase{"lifetime_from_expires_in", [](TArrange& a) { a.Service.SetExpiresIn(120); },
                    "", false, false, 120},
        RefreshCase{"rotated", [](TArrange& a) { a.Service.SetRotateRefreshTokens(true); }, "",
                    false, true},
        RefreshCase{"public_client_without_secret",
                    [](TArrange& a) {
                      a.Request.ClientId = kPublicClient;
                      a.Request.ClientSecret = "";
                      a.Request.RefreshToken = a.Service.IssueTokens(kLogin, kPublicClient).refresh;
                    },
                    ""},
        RefreshCase{"refused_refresh_is_invalid_grant",
                    [](TArrange& a) { a.Service.SetRefuseRefreshes(true); },
                    "The sign-in of joe@example.net is no longer valid (Token has been expired or "
                    "revoked.): sign "
                    "in again in the account's dialog",
                    true},
        RefreshCase{"revoked_refresh_token",
                    [](TArrange& a) { a.Service.Revoke(a.Request.RefreshToken); },
                    "The sign-in of joe@example.net is no longer valid", true},
        RefreshCase{"wrong_client_secret",
                    [](TArrange& a) { a.Request.ClientSecret = "not-the-secret"; },
                    "127.0.0.1 refused an access token for joe@example.net: invalid_client (Client "
                    "authentication failed.)"},
        RefreshCase{"missing_client_secret", [](TArrange& a) { a.Request.ClientSecret = ""; },
                    "127.0.0.1 refused an access token for joe@example.net: invalid_client"},
        RefreshCase{"unreachable_endpoint",
                    [](TArrange& a) {
                      a.Request.TokenUrl =
                          "https://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/token";
                    },
                    "Could not get an access token for joe@example.net from 127.0.0.1: ", false,
                    false, 0, false},
        RefreshCase{
            "http_url_refused_before_connecting",
            [](TArrange& a) { a.Request.TokenUrl = "http" + a.Service.url().substr(5) + "/token"; },
            "The token endpoint for joe@example.net is not an https URL (http://127.0.0.1)", false,
            false, 0, false},
        RefreshCase{"not_a_url", [](TArrange& a) { a.Request.TokenUrl = "token endpoint"; },
                    "The token endpoint for joe@example.net is not a valid URL", false, false, 0,
                    false},
        RefreshCase{"certificate_not_from_a_trusted_authority",
                    [](TArrange& a) {
                      a.Other = std::make_unique<TokenService>();
                      a.Other->Start(a.Authority.SelfSigned({"127.0.0.1"}));
                      a.Other->RegisterClient(kClient, kSecret);
                      a.Request.TokenUrl = a.Other->url() + "/token";
                    },
                    "Could not get an access token for joe@example.net from 127.0.0.1: SSL "
                    "certificate problem",
                    false, false, 0, false},
        RefreshCase{"certificate_for_another_name",
                    [](TArrange& a) {
                      a.Other = std::make_unique<TokenService>();
                      a.Other->Start(a.Authority.Issue({"localhost"}));
                      a.Other->RegisterClient(kClient, kSecret);
                      a.Request.TokenUrl = a.Other->url() + "/token";
                    },
                    "Could not get an access token for joe@example.net from 127.0.0.1: ", false,
                    false, 0, false},
        RefreshCase{"answer_not_json",
                    [](TArrange& a) { a.Service.SetTokenAnswer(TokenAnswer::NotJson); },
                    "127.0.0.1 answered the request for an access token for joe@example.net with "
                    "no JSON object"},
        RefreshCase{"answer_without_access_token",
                    [](TArrange& a) { a.Service.SetTokenAnswer(TokenAnswer::WithoutAccessToken); },
                    "127.0.0.1 answered the request for an access token for joe@example.net "
                    "without an access "
                    "token"}),
    [](const auto& info) { return std::string(info.param.label); });

// Whatever a provider writes as expires_in, the token's expiry lies between the request and
// kMaxTokenLifetime after it: a lifetime too large for the clock (1e10 seconds overflowed it, and
// the token then counted as long expired or valid for years) is taken as the longest one.
TEST(ExpiresInTest, ALifetimeIsTakenWithinItsRangeWhateverTheProviderWrites) {
  const struct {
    const char* expires_in;  // as the JSON answer holds it
    std::chrono::seconds lifetime;
  } cases[] = {
      {"120", 120s},
      {"1e10", kMaxTokenLifetime},
      {"10000000000", kMaxTokenLifetime},
      {"18446744073709551615", kMaxTokenLifetime},
      {"1e300", kMaxTokenLifetime},
      {"-5", 0s},
      {"-1e300", 0s},
      {"0", 0s},
      {"3599.9", 3599s},
      {"\"3600\"", 3600s},
      {"\"1e10\"", kMaxTokenLifetime},
      {"\"soon\"", 0s},
      {"null", 0s},
      {"[60]", 0s},
  };
  TestCertificates authority;
  const ScopedTrust trust(authority.ca_file());
  TokenService service;
  service.Start(authority.Issue({"127.0.0.1"}));
  service.RegisterClient(kClient, kSecret);
  const TTokenRequest request = {.TokenUrl = service.url() + "/token",
                                 .ClientId = kClient,
                                 .ClientSecret = kSecret,
                                 .RefreshToken = service.IssueTokens(kLogin, kClient).refresh,
                                 .Scopes = "",
                                 .Login = kLogin,
                                 .Timeout = 30,
                                 .StopRequest = nullptr};
  for (const auto& c : cases) {
    service.SetExpiresIn(std::string(c.expires_in));
    const auto before = std::chrono::steady_clock::now();
    const TTokenGrant grant = RefreshAccessToken(request);
    const auto after = std::chrono::steady_clock::now();
    EXPECT_GE(grant.ExpiresAt, before + c.lifetime) << c.expires_in;
    EXPECT_LE(grant.ExpiresAt, after + c.lifetime) << c.expires_in;
  }
}

// A listener that accepts connections into its backlog and never answers.
class SilentListener {
 public:
  SilentListener() : port_(FreeLoopbackPort()) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 4) != 0)
      throw std::runtime_error("no silent listener");
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port_;
};

TEST(RefreshTimeoutTest, AnEndpointThatNeverAnswersIsGivenUpAfterTheRequestsTimeout) {
  SilentListener silent;
  const TTokenRequest request{
      .TokenUrl = "https://127.0.0.1:" + std::to_string(silent.port()) + "/token",
      .ClientId = kClient,
      .ClientSecret = kSecret,
      .RefreshToken = "rt-never-sent",
      .Scopes = "",
      .Login = kLogin,
      .Timeout = 1,
      .StopRequest = nullptr};
  try {
    RefreshAccessToken(request);
    ADD_FAILURE() << "no error";
  } catch (const EOAuthError& error) {
    const std::string text = error.what();
    EXPECT_NE(text.find("timed out"), std::string::npos) << text;
    EXPECT_FALSE(error.InvalidGrant);
  }
}

TEST(RefreshStopTest, AStopRequestEndsTheRequestWithEStopped) {
  SilentListener silent;
  const std::atomic<bool> stop{true};
  const TTokenRequest request{
      .TokenUrl = "https://127.0.0.1:" + std::to_string(silent.port()) + "/token",
      .ClientId = kClient,
      .ClientSecret = kSecret,
      .RefreshToken = "rt-never-sent",
      .Scopes = "",
      .Login = kLogin,
      .Timeout = 600,
      .StopRequest = &stop};
  EXPECT_THROW(RefreshAccessToken(request), EStopped);
}

// A certificate that does not verify: the text names the authorities it was checked against and
// how another is added, for the program and for the service's unit.
TEST(RefreshTrustTest, AnUntrustedCertificateNamesTheAuthoritiesAndHowToAddOne) {
  TestCertificates authority;
  ScopedTrust trust(authority.ca_file());
  TokenService service;
  service.Start(authority.SelfSigned({"127.0.0.1"}));
  service.RegisterClient(kClient, kSecret);
  const TTokenRequest request{.TokenUrl = service.url() + "/token",
                              .ClientId = kClient,
                              .ClientSecret = kSecret,
                              .RefreshToken = "rt-never-granted",
                              .Scopes = "",
                              .Login = kLogin,
                              .Timeout = 30,
                              .StopRequest = nullptr};
  try {
    RefreshAccessToken(request);
    ADD_FAILURE() << "a self-signed certificate was trusted";
  } catch (const EOAuthError& error) {
    const std::string text = error.what();
    EXPECT_NE(
        text.find("checked against the authorities in " + authority.ca_file() + " (SSL_CERT_FILE)"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("Environment=SSL_CERT_FILE="), std::string::npos) << text;
  }
}

// --- The token service's flows for the window's sign-in and for Dovecot

struct THttpAnswer {
  long Status = 0;
  std::string Body;
  std::string Location;
};

// One request with libcurl, trusting the given authority; a form makes it a POST.
THttpAnswer Http(const std::string& url, const std::string& ca_file,
                 const std::optional<std::string>& form) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  THttpAnswer answer;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
  if (form) curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, form->c_str());
  curl_easy_setopt(
      curl.get(), CURLOPT_WRITEFUNCTION,
      +[](char* data, std::size_t size, std::size_t count, void* user) {
        static_cast<std::string*>(user)->append(data, size * count);
        return size * count;
      });
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.Body);
  const CURLcode result = curl_easy_perform(curl.get());
  if (result != CURLE_OK) throw std::runtime_error(curl_easy_strerror(result));
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.Status);
  char* location = nullptr;
  curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &location);
  if (location) answer.Location = location;
  return answer;
}

// The value of a query field in a URL, as the service writes it (no escapes in these values).
std::string QueryField(const std::string& url, const std::string& name) {
  const std::size_t at = url.find(name + "=", url.find('?'));
  if (at == std::string::npos) return "";
  const std::size_t start = at + name.size() + 1;
  return url.substr(start, url.find('&', start) - start);
}

class TokenServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.Start();
    service_.RegisterClient(kPublicClient);
  }
  std::string Authorize(const std::string& client, const std::string& redirect) {
    // The verifier "abc" has this S256 challenge.
    const THttpAnswer answer =
        Http(service_.url() + "/authorize?response_type=code&client_id=" + client +
                 "&redirect_uri=" + redirect +
                 "&scope=mail&state=st-1&code_challenge=ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0"
                 "&code_challenge_method=S256",
             service_.ca_file(), std::nullopt);
    return answer.Status == 302 ? answer.Location : "status " + std::to_string(answer.Status);
  }
  THttpAnswer Exchange(const std::string& code, const std::string& verifier) {
    return Http(service_.url() + "/token", service_.ca_file(),
                "grant_type=authorization_code&client_id=" + std::string(kPublicClient) + "&code=" +
                    code + "&redirect_uri=http://127.0.0.1:5555/cb&code_verifier=" + verifier);
  }

  TokenService service_;
};

TEST_F(TokenServiceTest, TheCodeFlowIssuesTokensForTheVerifierOnlyOnce) {
  service_.SetSignInLogin(kLogin);
  const std::string location = Authorize(kPublicClient, "http://127.0.0.1:5555/cb");
  ASSERT_EQ(location.rfind("http://127.0.0.1:5555/cb?code=", 0), 0u) << location;
  EXPECT_EQ(QueryField(location, "state"), "st-1");
  const std::string code = QueryField(location, "code");

  EXPECT_EQ(Exchange(code, "abd").Status, 400) << "a wrong verifier";
  EXPECT_EQ(Exchange(code, "abc").Status, 400)
      << "a code is spent by its first exchange, even a refused one";
  const std::string second =
      QueryField(Authorize(kPublicClient, "http://127.0.0.1:5555/cb"), "code");
  const THttpAnswer granted = Exchange(second, "abc");
  ASSERT_EQ(granted.Status, 200) << granted.Body;
  EXPECT_NE(granted.Body.find("\"refresh_token\""), std::string::npos) << granted.Body;
  EXPECT_EQ(Exchange(second, "abc").Status, 400) << "a code used twice";

  const std::size_t at = granted.Body.find("\"access_token\": \"") + 17;
  const std::string access = granted.Body.substr(at, granted.Body.find('"', at) - at);
  const THttpAnswer active =
      Http(service_.url() + "/introspect", service_.ca_file(), "token=" + access);
  EXPECT_NE(active.Body.find("\"active\": true"), std::string::npos) << active.Body;
  EXPECT_NE(active.Body.find("\"username\": \"joe@example.net\""), std::string::npos)
      << active.Body;
  service_.ExpireAccessTokens();
  EXPECT_EQ(Http(service_.url() + "/introspect", service_.ca_file(), "token=" + access).Body,
            "{\"active\": false}");
  EXPECT_EQ(service_.introspections(), 2);
}

TEST_F(TokenServiceTest, AuthorizeRefusesWhatItMustNotRedirectAndRedirectsAConsentRefused) {
  struct Case {
    const char* label;
    const char* client;
    const char* redirect;
    bool refuse_consent;
    std::string expected;  // the start of the Location, or "status 400"
  };
  const Case cases[] = {
      {"unknown client", "nobody", "http://127.0.0.1:5555/cb", false, "status 400"},
      {"redirect elsewhere", kPublicClient, "http://mail.example.net:5555/cb", false, "status 400"},
      {"redirect without port", kPublicClient, "http://127.0.0.1/cb", false, "status 400"},
      {"redirect over https", kPublicClient, "https://127.0.0.1:5555/cb", false, "status 400"},
      {"IPv6 loopback", kPublicClient, "http://[::1]:5555/cb", false, "http://[::1]:5555/cb?code="},
      {"consent refused", kPublicClient, "http://127.0.0.1:5555/cb", true,
       "http://127.0.0.1:5555/cb?error=access_denied&"},
  };
  for (const Case& c : cases) {
    service_.SetRefuseConsent(c.refuse_consent);
    const std::string location = Authorize(c.client, c.redirect);
    EXPECT_EQ(location.rfind(c.expected, 0), 0u) << c.label << ": " << location;
    if (c.refuse_consent) {
      EXPECT_EQ(QueryField(location, "state"), "st-1") << c.label;
    }
  }
}

}  // namespace
}  // namespace kestrin
