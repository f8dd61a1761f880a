// The clients against servers no one here wrote: Dovecot for POP3, aiosmtpd for SMTP.
#include "tests/support/real_servers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/net/pop3.h"
#include "service/net/smtp.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_clients.h"

namespace kestrin {
namespace {

using testing::DovecotServer;
using testing::SmtpServer;

using testing::WithCrLf;

class RealServers : public testing::TempRootTest {
 protected:
  void Forward(const std::vector<std::string>& lines, const std::string& sender, int port) {
    testing::TTestSMTP smtp;
    testing::Reconfigure(smtp, [&](TConnectionSettings& s) {
      s.Hostname = "127.0.0.1";
      s.Port = static_cast<std::uint16_t>(port);
    });
    smtp.MailFrom = sender;
    smtp.Recipients = {"Destination <dest@example.net>"};
    smtp.MessageLines = lines;
    smtp.Execute();
  }
  void LogIn(T_Pop3& pop3, const DovecotServer& server) {
    testing::Reconfigure(pop3, [&](TConnectionSettings& s) {
      s.Hostname = "127.0.0.1";
      s.Port = server.port();
    });
    pop3.SetLogin(server.user(), server.password());
    pop3.Open();
  }
};

TEST_F(RealServers, EveryMessageArrivesByteForByte) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  KESTRIN_REQUIRE_SERVER(SmtpServer);
  const std::vector<std::string> messages = {
      "From: Alice Example <alice@example.org>\nSubject: dots\n\nbefore\n.\nafter\n..two\n"
      "...three\n.\n",
      "From: bob@example.org\nSubject: caf\xe9 \xff\n\n\x80\x81\xfe bytes\n\ttabbed\n",
      "From: carol@example.org\nSubject: long\n\n" + std::string(20000, 'L') + "\nend\n",
      "From: dave@example.org\n\nno subject\n",
  };
  const std::vector<std::string> summaries = {"Alice Example <alice@example.org>\adots",
                                              "bob@example.org\acaf\xe9 \xff",
                                              "carol@example.org\along", "dave@example.org"};
  DovecotServer pop3_server;
  for (const std::string& message : messages) pop3_server.AddMessage(message);
  pop3_server.Start();
  SmtpServer smtp_server;
  smtp_server.Start();

  testing::TTestPop3 pop3;
  LogIn(pop3, pop3_server);
  ASSERT_EQ(pop3.MessageList().size(), messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(pop3.MessageList()[i].Number, static_cast<int>(i + 1));
    EXPECT_EQ(pop3.MessageList()[i].Size, static_cast<int>(WithCrLf(messages[i]).size()));
  }
  pop3.FetchHeaders();
  EXPECT_EQ(pop3.Lines, summaries);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    pop3.FetchMessage(static_cast<int>(i + 1));
    Forward(pop3.Lines, summaries[i].substr(0, summaries[i].find('\a')), smtp_server.port());
    pop3.DeleteMessage(static_cast<int>(i + 1));
  }
  pop3.Close();

  const auto stored = smtp_server.Messages();
  ASSERT_EQ(stored.size(), messages.size());
  const char* senders[] = {"alice@example.org", "bob@example.org", "carol@example.org",
                           "dave@example.org"};
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(stored[i].bytes, WithCrLf(messages[i])) << "message " << i + 1;
    EXPECT_EQ(stored[i].mail_from, senders[i]);
    EXPECT_EQ(stored[i].recipients, std::vector<std::string>{"dest@example.net"});
  }
  EXPECT_TRUE(pop3_server.Mailbox().empty()) << "the deletions took effect at QUIT";
}

TEST_F(RealServers, RefusedAndUnreachableDestinationsRaise) {
  KESTRIN_REQUIRE_SERVER(SmtpServer);
  SmtpServer smtp_server;
  smtp_server.Start(/*refuse_every_other=*/true);
  const std::vector<std::string> lines = {"Subject: x", "", "body"};
  Forward(lines, "a@example.org", smtp_server.port());
  try {
    Forward(lines, "a@example.org", smtp_server.port());
    FAIL() << "the second message was not refused";
  } catch (const EProtocolError& error) {
    EXPECT_EQ(error.ErrorCode, 554);
  }
  Forward(lines, "a@example.org", smtp_server.port());
  EXPECT_EQ(smtp_server.Messages().size(), 2u);
  smtp_server.Stop();
  EXPECT_THROW(Forward(lines, "a@example.org", smtp_server.port()), ESocketError);
}

TEST_F(RealServers, AMailboxKeepsWhatWasNotDeleted) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  DovecotServer server;
  server.AddMessage("Subject: one\n\n1\n");
  server.AddMessage("Subject: two\n\n2\n");
  server.Start();
  server.AddMessage("Subject: three\n\n3\n");
  {
    testing::TTestPop3 pop3;
    LogIn(pop3, server);
    ASSERT_EQ(pop3.MessageList().size(), 3u);
    pop3.FetchMessage(3);
    EXPECT_EQ(pop3.Lines, (std::vector<std::string>{"Subject: three", "", "3"}));
    pop3.DeleteMessage(2);
    EXPECT_THROW(pop3.FetchMessage(2), EProtocolError) << "a deleted message is gone";
  }  // destruction logs out
  const auto left = server.Mailbox();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], "Subject: one\n\n1\n");
  EXPECT_EQ(left[1], "Subject: three\n\n3\n");
}

}  // namespace
}  // namespace kestrin
