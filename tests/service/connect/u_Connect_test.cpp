#include "service/connect/u_Connect.h"

#include <gtest/gtest.h>

#include "common/u_SetupKeys.h"
#include "tests/support/test_clients.h"

namespace kestrin {
namespace {

struct TSecurityCase {
  int32_t Stored;
  TConnectionSecurity Expected;
};

class ConnectionSecurityTest : public ::testing::TestWithParam<TSecurityCase> {};

TEST_P(ConnectionSecurityTest, EachStoredModeBecomesItsConnection) {
  EXPECT_EQ(ConnectionSecurity(static_cast<TSecurity>(GetParam().Stored)), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(StoredModes, ConnectionSecurityTest,
                         ::testing::Values(TSecurityCase{0, TConnectionSecurity::None},
                                           TSecurityCase{1, TConnectionSecurity::StartTls},
                                           TSecurityCase{2, TConnectionSecurity::Tls}));

TEST(ConnectionSecurity, NumberOfNoModeIsRefused) {
  for (const int32_t stored : {-1, 3, 255}) {
    EXPECT_FALSE(IsKnownSecurity(static_cast<TSecurity>(stored))) << stored;
    EXPECT_THROW(ConnectionSecurity(static_cast<TSecurity>(stored)), ETcpIpError) << stored;
  }
}

TEST(Prepare, ClientsTakeTheAccountsValues) {
  TServerLogin login{.Server = "pop.example.net",
                     .Port = 995,
                     .Security = TSecurity::Tls,
                     .Fingerprint = "AB:CD",
                     .Login = "joe",
                     .Password = "secret",
                     .AccessToken = "at-1",
                     .Timeout = 42};
  testing::TTestPop3 pop3;
  Prepare(pop3, login);
  EXPECT_EQ(pop3.Settings().Hostname, "pop.example.net");
  EXPECT_EQ(pop3.Settings().Port, 995);
  EXPECT_EQ(pop3.Settings().Security, TConnectionSecurity::Tls);
  EXPECT_EQ(pop3.Settings().Fingerprint, "AB:CD");
  EXPECT_EQ(pop3.UserName(), "joe");
  EXPECT_EQ(pop3.Password(), "secret");
  EXPECT_EQ(pop3.AccessToken(), "at-1");
  EXPECT_EQ(pop3.Settings().Timeout, 42);

  login.Security = TSecurity::StartTls;
  login.Timeout = 0;
  testing::TTestSMTP smtp;
  Prepare(smtp, login);
  EXPECT_EQ(smtp.Settings().Security, TConnectionSecurity::StartTls);
  EXPECT_EQ(smtp.Login(), "joe");
  EXPECT_EQ(smtp.Password(), "secret");
  EXPECT_EQ(smtp.AccessToken(), "at-1");
  EXPECT_EQ(smtp.Settings().Timeout, kDefTimeout)
      << "a timeout not positive is the setting's default";
}

TEST(Prepare, UnknownSecurityIsRefusedBeforeAnyConnection) {
  TServerLogin login;
  login.Server = "pop.example.net";
  login.Port = 110;
  login.Security = static_cast<TSecurity>(7);
  T_Pop3 pop3;
  EXPECT_THROW(Prepare(pop3, login), ETcpIpError);
  EXPECT_EQ(pop3.Socket(), kNoSocket);
}

// An OAuth 2.0 access token crosses the network only inside TLS: with Security None, a client
// is set up for it only on loopback; a password account is not affected.
TEST(Prepare, AnAccessTokenWithoutTlsGoesOnlyToLoopback) {
  const struct {
    const char* server;
    TSecurity security;
    const char* token;
    bool refused;
  } cases[] = {{"pop.example.net", TSecurity::None, "at-1", true},
               {"pop.example.net", TSecurity::StartTls, "at-1", false},
               {"pop.example.net", TSecurity::Tls, "at-1", false},
               {"127.0.0.1", TSecurity::None, "at-1", false},
               {"::1", TSecurity::None, "at-1", false},
               {"pop.example.net", TSecurity::None, "", false}};
  for (const auto& c : cases) {
    TServerLogin login{.Server = c.server,
                       .Port = 110,
                       .Security = c.security,
                       .Login = "joe",
                       .AccessToken = c.token};
    testing::TTestPop3 pop3;
    testing::TTestSMTP smtp;
    if (c.refused) {
      EXPECT_THROW(Prepare(pop3, login), ETcpIpError) << c.server;
      EXPECT_THROW(Prepare(smtp, login), ETcpIpError) << c.server;
      EXPECT_EQ(pop3.AccessToken(), "");
      EXPECT_EQ(smtp.AccessToken(), "");
    } else {
      EXPECT_NO_THROW(Prepare(pop3, login)) << c.server;
      EXPECT_NO_THROW(Prepare(smtp, login)) << c.server;
    }
  }
}

}  // namespace
}  // namespace kestrin
