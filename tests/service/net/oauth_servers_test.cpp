// The OAuth 2.0 log-in against servers no one here wrote: Dovecot's oauth2 passdb asking the test
// token service about each token, for POP3 directly and for Postfix's AUTH through Dovecot's
// authentication service. A token the service issued logs in; a revoked, expired or someone
// else's token is refused, LoginRefused set.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "service/net/pop3.h"
#include "service/net/smtp.h"
#include "tests/support/real_servers.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_clients.h"
#include "tests/support/token_service.h"

namespace kestrin {
namespace {

using testing::DovecotOAuth;
using testing::DovecotServer;
using testing::IssuedTokens;
using testing::PostfixServer;
using testing::TestCertificate;
using testing::TestCertificates;
using testing::TokenService;

constexpr char kClient[] = "kestrin-test-app";

// The mechanisms Dovecot offers, and the one the clients must then choose.
struct Offer {
  const char* mechanisms;
  const char* chosen;
};
const Offer kOffers[] = {{"oauthbearer xoauth2", "OAUTHBEARER"}, {"xoauth2", "XOAUTH2"}};

class OAuthServers : public testing::TempRootTest {
 protected:
  void SetUp() override {
    tokens_.Start(certificate_);
    tokens_.RegisterClient(kClient);
  }
  DovecotOAuth OAuth(const Offer& offer) const {
    return {tokens_.url() + "/introspect", certificates_.ca_file(), offer.mechanisms};
  }
  template <typename Client>
  void Prepare(Client& client, const std::string& host, std::uint16_t port) {
    testing::Reconfigure(client, [&](TConnectionSettings& s) {
      s.Hostname = host;
      s.Port = port;
      s.Security = TConnectionSecurity::StartTls;
      s.CaFile = certificates_.ca_file();
      s.Timeout = 30;  // a safety net only
    });
    client.SetTrace([this](const std::string& s, TTraceLevel level) {
      if (level != tlSocket) trace_.push_back(s);
    });
  }
  // The token and the messages that carry it appear in no trace line and in `text`.
  void ExpectHidden(const std::string& token, const std::string& text) {
    EXPECT_EQ(text.find(token), std::string::npos) << text;
    for (const std::string& line : trace_) EXPECT_EQ(line.find(token), std::string::npos) << line;
  }
  bool Traced(const std::string& line) const {
    return std::find(trace_.begin(), trace_.end(), line) != trace_.end();
  }
  // Tokens no server may take, each with what was done to it: revoked, issued for another
  // login, expired. The last expires every access token issued so far.
  std::vector<std::pair<std::string, std::string>> SpoiledTokens(const std::string& login) {
    std::vector<std::pair<std::string, std::string>> spoiled;
    const std::string revoked = tokens_.IssueTokens(login, kClient).access;
    tokens_.Revoke(revoked);
    spoiled.emplace_back("revoked", revoked);
    spoiled.emplace_back("someone else's", tokens_.IssueTokens("someone-else", kClient).access);
    const std::string expired = tokens_.IssueTokens(login, kClient).access;
    tokens_.ExpireAccessTokens();
    spoiled.emplace_back("expired", expired);
    return spoiled;
  }

  TestCertificates certificates_;
  // Dovecot listens on 127.0.0.2, Postfix and the token service on 127.0.0.1.
  TestCertificate certificate_ = certificates_.Issue({"127.0.0.1", "127.0.0.2"});
  TokenService tokens_;
  std::vector<std::string> trace_;
};

TEST_F(OAuthServers, Pop3LogsInToDovecotWithAnIssuedTokenAndIsRefusedASpoiledOne) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  for (const Offer& offer : kOffers) {
    SCOPED_TRACE(offer.mechanisms);
    DovecotServer server;
    server.AddMessage("From: a@example.org\nSubject: by token\n\nbody\n");
    server.AddMessage("Subject: stays\n\n2\n");
    server.StartWithOAuth(certificate_, OAuth(offer));
    const IssuedTokens issued = tokens_.IssueTokens(server.user(), kClient);
    const int asked_before = tokens_.introspections();
    testing::TTestPop3 pop3;
    Prepare(pop3, server.address(), server.port());
    pop3.SetLogin(server.user(), "");
    pop3.SetAccessToken(issued.access);
    pop3.LeaveLoginRefused();  // as an earlier refusal left it
    pop3.Open();
    EXPECT_FALSE(pop3.LoginRefused());
    EXPECT_GT(tokens_.introspections(), asked_before) << "Dovecot asked the token service";
    ASSERT_EQ(pop3.MessageList().size(), 2u);
    pop3.FetchMessage(1);
    EXPECT_EQ(pop3.Lines,
              (std::vector<std::string>{"From: a@example.org", "Subject: by token", "", "body"}));
    pop3.DeleteMessage(1);
    pop3.Close();
    EXPECT_EQ(server.Mailbox(), std::vector<std::string>{"Subject: stays\n\n2\n"});
    EXPECT_TRUE(Traced(std::string("AUTH ") + offer.chosen + " *****"));
    ExpectHidden(issued.access, "");

    for (const auto& [how, token] : SpoiledTokens(server.user())) {
      SCOPED_TRACE(how);
      trace_.clear();
      pop3.SetAccessToken(token);
      try {
        pop3.Open();
        ADD_FAILURE() << "a " << how << " token logged in";
      } catch (const EProtocolError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("-ERR", 0), 0u) << error.what();
        ExpectHidden(token, error.what());
      }
      EXPECT_TRUE(pop3.LoginRefused());
      pop3.Close();
    }
  }
}

TEST_F(OAuthServers, SmtpLogsInToPostfixThroughDovecotWithAnIssuedTokenAndIsRefusedASpoiledOne) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  KESTRIN_REQUIRE_SERVER(PostfixServer);
  for (const Offer& offer : kOffers) {
    SCOPED_TRACE(offer.mechanisms);
    DovecotServer dovecot;
    dovecot.StartWithOAuth(certificate_, OAuth(offer));
    PostfixServer postfix;
    postfix.StartWithDovecotAuth(certificate_, dovecot.auth_socket());
    const auto smtp = [&] {
      auto client = std::make_unique<testing::TTestSMTP>();
      Prepare(*client, "127.0.0.1", postfix.port());
      client->MailFrom = "alice@example.org";
      client->Recipients = {"bob@example.net"};
      client->MessageLines = {"Subject: by token", "", "body"};
      return client;
    };
    {
      auto anonymous = smtp();
      EXPECT_THROW(anonymous->Execute(), EProtocolError) << "mail went in without a login";
    }
    const IssuedTokens issued = tokens_.IssueTokens(dovecot.user(), kClient);
    auto client = smtp();
    client->SetLogin(dovecot.user(), "");
    client->SetAccessToken(issued.access);
    client->LeaveLoginRefused();  // as an earlier refusal left it
    client->Execute();
    EXPECT_FALSE(client->LoginRefused());
    client->Quit();
    postfix.AwaitMessages(1);
    const auto delivered = postfix.Messages();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].bytes, "Subject: by token\n\nbody\n");
    EXPECT_EQ(delivered[0].mail_from, "alice@example.org");
    EXPECT_TRUE(Traced(std::string("AUTH ") + offer.chosen + " *****"));
    ExpectHidden(issued.access, "");

    for (const auto& [how, token] : SpoiledTokens(dovecot.user())) {
      SCOPED_TRACE(how);
      trace_.clear();
      client->SetAccessToken(token);
      try {
        client->Execute();
        ADD_FAILURE() << "a " << how << " token logged in";
      } catch (const EProtocolError& error) {
        const std::string refused = "Login as " + dovecot.user() +
                                    " to 127.0.0.1:" + std::to_string(postfix.port()) +
                                    " refused: 535 ";
        EXPECT_EQ(std::string(error.what()).rfind(refused, 0), 0u) << error.what();
        ExpectHidden(token, error.what());
      }
      EXPECT_TRUE(client->LoginRefused());
    }
    EXPECT_EQ(postfix.Messages().size(), 1u);
  }
}

}  // namespace
}  // namespace kestrin
