#include "service/connect/u_Connect.h"

#include <gtest/gtest.h>

#include "common/u_SetupKeys.h"
#include "service/connect/u_AccountChecks.h"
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

// A destination's protocol reaches its client; any other account's client speaks SMTP, and a
// number that names no protocol is refused before anything is connected.
TEST(Prepare, TheDestinationsProtocolIsTheClients) {
  TSMTPAccount destination("{d}");
  destination.Server = "/run/dovecot/lmtp";
  for (const TDeliveryProtocol protocol : {TDeliveryProtocol::Lmtp, TDeliveryProtocol::Smtp}) {
    destination.Protocol = protocol;
    T_SMTP smtp;
    Prepare(smtp, ServerLogin(destination, "", "", 0));
    EXPECT_EQ(smtp.Protocol(),
              protocol == TDeliveryProtocol::Lmtp ? TMailProtocol::Lmtp : TMailProtocol::Smtp);
    EXPECT_EQ(smtp.ServerName(), "/run/dovecot/lmtp");
  }
  destination.Protocol = static_cast<TDeliveryProtocol>(5);
  T_SMTP smtp;
  EXPECT_THROW(Prepare(smtp, ServerLogin(destination, "", "", 0)), ETcpIpError);
  EXPECT_EQ(smtp.Socket(), kNoSocket);
}

// Which server goes with which protocol, as the dialog, kestrinctl and the configuration file
// check it; and the port a change of protocol proposes.
TEST(ProtocolChecks, ASocketPathIsAServerForLmtpAloneWithoutTls) {
  struct Case {
    int protocol;
    std::string server;
    TSecurity security;
    TProtocolCheck expected;
  };
  const Case cases[] = {
      {0, "smtp.example.net", TSecurity::StartTls, TProtocolCheck::Ok},
      {1, "127.0.0.1", TSecurity::None, TProtocolCheck::Ok},
      {1, "lmtp.example.net", TSecurity::StartTls, TProtocolCheck::Ok},
      {1, "/run/dovecot/lmtp", TSecurity::None, TProtocolCheck::Ok},
      {0, "/run/dovecot/lmtp", TSecurity::None, TProtocolCheck::PathNeedsLmtp},
      {1, "/run/dovecot/lmtp", TSecurity::Tls, TProtocolCheck::PathWithTls},
      {1, "/" + std::string(200, 'x'), TSecurity::None, TProtocolCheck::BadPath},
      {1, std::string("/run/a\0b", 8), TSecurity::None, TProtocolCheck::BadPath},
      {2, "smtp.example.net", TSecurity::None, TProtocolCheck::UnknownProtocol},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server + " " + std::to_string(c.protocol));
    const TProtocolCheck check =
        CheckProtocolServer(static_cast<TDeliveryProtocol>(c.protocol), c.server, c.security);
    EXPECT_EQ(check, c.expected);
    EXPECT_EQ(ProtocolCheckText(check, c.server).empty(), c.expected == TProtocolCheck::Ok);
  }
  using P = TDeliveryProtocol;
  EXPECT_EQ(ProtocolPort(P::Smtp, P::Lmtp, TSecurity::None, 25), kLMTPPort);
  EXPECT_EQ(ProtocolPort(P::Smtp, P::Lmtp, TSecurity::StartTls, 587), kLMTPPort);
  EXPECT_EQ(ProtocolPort(P::Lmtp, P::Smtp, TSecurity::StartTls, kLMTPPort), 587);
  EXPECT_EQ(ProtocolPort(P::Smtp, P::Lmtp, TSecurity::None, 2525), 2525) << "a port chosen stays";
  EXPECT_EQ(ProtocolPort(P::Lmtp, P::Smtp, TSecurity::None, 2424), 2424);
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
                       .Fingerprint = {},
                       .Login = "joe",
                       .Password = {},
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
