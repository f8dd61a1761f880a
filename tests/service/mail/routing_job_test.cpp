// A mailbox that routes by recipient, between Dovecot and two aiosmtpd servers (scripted ones
// where a refusal is wanted): one transaction per destination server, deletion only once every
// destination took the message, nothing twice after a partial failure, and a message that came
// back held on the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/u_Activity.h"
#include "service/mail/u_Mail.h"
#include "service/net/ip_misc.h"
#include "tests/service/mail/job_test_support.h"
#include "tests/support/fake_server.h"
#include "tests/support/real_servers.h"
#include "tests/support/temp_root.h"

namespace kestrin {
namespace {

using testing::DovecotServer;
using testing::FakeServer;
using testing::SmtpServer;
using testing::StoredMessage;
using testing::WithCrLf;

constexpr char kKey[] = "{5C2E7B10-9A4D-4E63-8F21-0B7D3A6C9E11}";

// A message delivered to the shared mailbox for `recipients` (one Delivered-To each).
std::string SharedMessage(const std::vector<std::string>& recipients, const std::string& body) {
  std::string text;
  for (const std::string& recipient : recipients) text += "Delivered-To: " + recipient + "\n";
  return text + "From: ann@example.com\nSubject: for the office\n\n" + body + "\n";
}

// The message as delivered, without the Received line on top (which names `recipient`).
std::string Delivered(const StoredMessage& stored, const std::string& recipient) {
  const std::size_t end = stored.bytes.find("\r\n");
  const std::string line = stored.bytes.substr(0, end);
  EXPECT_NE(line.find(") with Orvanta Kestrin/4.0 for <" + recipient + ">; "), std::string::npos)
      << line;
  return stored.bytes.substr(end + 2);
}

// The office's destinations: A and A2 on the first SMTP server, B on the second, the
// postmaster P (the mailbox's ForwardTo) on the first. The table: alice -> A, bob -> A2
// (rewritten), carol -> B, @team.example -> B.
class RoutingJobTest : public testing::TempRootTest {
 protected:
  void StartMailbox(const std::vector<std::string>& messages) {
    for (const std::string& message : messages) pop3_.AddMessage(message);
    pop3_.Start();
    SetUpAccounts(pop3_.port());
    accounts_->mailbox.Login = pop3_.user();
    accounts_->mailbox.Password = pop3_.password();
  }

  // The accounts, the mailbox at `pop3_port` on 127.0.0.1 (login joe).
  void SetUpAccounts(uint16_t pop3_port) {
    accounts_ = std::make_unique<testing::TestAccounts>(kKey, "127.0.0.1", pop3_port, "127.0.0.1",
                                                        first_.port());
    accounts_->destination.EMail = "postmaster@home.example";
    TRouting& routing = accounts_->mailbox.Routing;
    routing.ByRecipient = true;
    routing.Routes = {{"alice@home.example", "A", false},
                      {"bob@home.example", "A2", true},
                      {"carol@home.example", "B", false},
                      {"@team.example", "B", false}};
    AddDestination("{destination}", accounts_->destination.EMail, first_.port());
    AddDestination("A", "a@dest.example", first_.port());
    AddDestination("A2", "a2@dest.example", first_.port());
    AddDestination("B", "b@dest.example", second_port_);
  }

  void AddDestination(const std::string& key, const std::string& email, uint16_t port) {
    TSMTPAccount* account = destinations_.Add(TSMTPAccount::Create(key));
    account->Name = key;
    account->Server = "127.0.0.1";
    account->Port = port;
    account->EMail = email;
  }

  // One pass over the mailbox, the second server at `second_port` this time.
  void RunPass(uint16_t second_port) {
    destinations_.FindByKey("B")->Port = second_port;
    TMailTransfer job(&testing::kServiceEvents, testing::Settings(30), accounts_->destination,
                      accounts_->mailbox);
    job.RouteTo(destinations_);
    job.POP3->SetTrace([this](const std::string& line, TTraceLevel level) {
      if (level == tlCommand && line.rfind("RETR ", 0) == 0) ++retrieved_;
    });
    job.Run();
  }

  std::map<std::string, std::vector<std::string>> Routed() { return TActivity(kKey).ReadRouted(); }

  DovecotServer pop3_;
  SmtpServer first_;
  SmtpServer second_;
  uint16_t second_port_ = 0;
  std::unique_ptr<testing::TestAccounts> accounts_;
  TSMTPAccounts destinations_;
  int retrieved_ = 0;
};

TEST_F(RoutingJobTest, OneTransactionPerServerWithEveryRecipientItHasThere) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  KESTRIN_REQUIRE_SERVER(SmtpServer);
  first_.Start();
  second_.Start();
  second_port_ = second_.port();
  const std::string message =
      SharedMessage({"alice@home.example", "Bob@Home.Example", "carol@home.example",
                     "dev@team.example", "zed@home.example"},
                    "one for all");
  // A folded header, read whole from the summary.
  const std::string folded =
      "Envelope-To: ops@team.example,\n\talice@home.example\n" + SharedMessage({}, "folded");
  StartMailbox({message, SharedMessage({}, "nobody named"), folded});
  RunPass(second_port_);

  // The first server: one transaction for alice (kept), bob (rewritten to A2's address) and the
  // unmatched zed (the postmaster's address); then the message without recipients.
  const std::vector<StoredMessage> first = first_.Messages();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].recipients, (std::vector<std::string>{"alice@home.example", "a2@dest.example",
                                                           "postmaster@home.example"}));
  EXPECT_EQ(Delivered(first[0], "alice@home.example"), WithCrLf(message));
  EXPECT_EQ(first[0].mail_from, "ann@example.com");
  EXPECT_EQ(first[1].recipients, std::vector<std::string>{"postmaster@home.example"});
  EXPECT_EQ(first[2].recipients, std::vector<std::string>{"alice@home.example"});
  // The second server: carol and the team's address, in one transaction.
  const std::vector<StoredMessage> second = second_.Messages();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].recipients,
            (std::vector<std::string>{"carol@home.example", "dev@team.example"}));
  EXPECT_EQ(Delivered(second[0], "carol@home.example"), WithCrLf(message));
  EXPECT_EQ(second[1].recipients, std::vector<std::string>{"ops@team.example"});

  EXPECT_TRUE(pop3_.Mailbox().empty());
  EXPECT_TRUE(Routed().empty());
  EXPECT_EQ(retrieved_, 3);
  EXPECT_TRUE(testing::ServiceEntries().empty())
      << ::testing::PrintToString(testing::ServiceEntries());
}

TEST_F(RoutingJobTest, ALargeMessageStreamsToEachServerInTurn) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  KESTRIN_REQUIRE_SERVER(SmtpServer);
  first_.Start();
  second_.Start();
  second_port_ = second_.port();
  std::string body;
  for (int n = 0; body.size() < 3 * kHeldMessage; ++n) body += "line " + std::to_string(n) + "\n";
  body += ".\n..dots\n";
  const std::string message = SharedMessage({"alice@home.example", "carol@home.example"}, body);
  StartMailbox({message});
  RunPass(second_port_);

  ASSERT_EQ(first_.Messages().size(), 1u);
  ASSERT_EQ(second_.Messages().size(), 1u);
  EXPECT_EQ(Delivered(first_.Messages()[0], "alice@home.example"), WithCrLf(message));
  EXPECT_EQ(Delivered(second_.Messages()[0], "carol@home.example"), WithCrLf(message));
  // Downloaded once per server, never held whole.
  EXPECT_EQ(retrieved_, 2);
  EXPECT_TRUE(pop3_.Mailbox().empty());
}

// A recipient header of thousands of addresses folded over thousands of lines, or of fewer, long
// ones beyond the bytes a summary keeps of it: bounded, and the message goes whole to the
// postmaster, once.
TEST_F(RoutingJobTest, AHostileRecipientHeaderIsBoundedAndTheMessageGoesToThePostmaster) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  KESTRIN_REQUIRE_SERVER(SmtpServer);
  first_.Start();
  second_.Start();
  second_port_ = second_.port();
  std::vector<std::string> messages;
  for (const auto& [count, local] :
       {std::pair{5000, std::string("carol")}, std::pair{90, "carol-" + std::string(80, 'x')}}) {
    std::string header = "Envelope-To: alice@home.example";
    for (int n = 0; n < count; ++n) header += ",\n " + local + std::to_string(n) + "@team.example";
    messages.push_back(header + "\n" + SharedMessage({}, std::to_string(count)));
  }
  StartMailbox(messages);
  RunPass(second_port_);

  ASSERT_EQ(first_.Messages().size(), messages.size());
  for (std::size_t n = 0; n < messages.size(); ++n) {
    EXPECT_EQ(first_.Messages()[n].recipients, std::vector<std::string>{"postmaster@home.example"});
    EXPECT_EQ(Delivered(first_.Messages()[n], "postmaster@home.example"), WithCrLf(messages[n]));
  }
  EXPECT_TRUE(second_.Messages().empty());
  EXPECT_TRUE(pop3_.Mailbox().empty());
}

// A destination server that cannot be reached is told once in the run, not once per message;
// the messages wait for it on the server while the other destination gets each of them.
TEST_F(RoutingJobTest, AnUnreachableDestinationIsToldOnceAndItsMessagesWait) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  KESTRIN_REQUIRE_SERVER(SmtpServer);
  first_.Start();
  StartMailbox({SharedMessage({"alice@home.example", "carol@home.example"}, "one"),
                SharedMessage({"alice@home.example", "carol@home.example"}, "two"),
                SharedMessage({"alice@home.example", "carol@home.example"}, "three")});
  RunPass(testing::ClosedPort());

  EXPECT_EQ(first_.Messages().size(), 3u);
  EXPECT_EQ(pop3_.Mailbox().size(), 3u);
  EXPECT_EQ(Routed().size(), 3u);
  int failures = 0;
  for (const auto& [failure_class, texts] : testing::Failures(kKey))
    for (const auto& [text, count] : texts) failures += count;
  EXPECT_EQ(failures, 1) << ::testing::PrintToString(testing::Failures(kKey));
}

// The second server refuses carol in the first pass, for now or for good; the first server
// takes the message. Kept on the server, the message goes to the second server alone in the
// next pass, and only then is deleted.
// A routed mailbox that leaves its mail on the server: each destination gets each message once,
// over passes, and every message stays, remembered as kept, none as half routed.
TEST_F(RoutingJobTest, KeptMailIsRoutedOnceAndStaysOnTheServer) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  KESTRIN_REQUIRE_SERVER(SmtpServer);
  first_.Start();
  second_.Start();
  second_port_ = second_.port();
  StartMailbox({SharedMessage({"alice@home.example", "carol@home.example"}, "for two"),
                SharedMessage({"zed@home.example"}, "for the postmaster")});
  accounts_->mailbox.Keep.LeaveOnServer = true;

  RunPass(second_port_);
  RunPass(second_port_);

  ASSERT_EQ(first_.Messages().size(), 2u);
  EXPECT_EQ(first_.Messages()[0].recipients, std::vector<std::string>{"alice@home.example"});
  EXPECT_EQ(first_.Messages()[1].recipients, std::vector<std::string>{"postmaster@home.example"});
  ASSERT_EQ(second_.Messages().size(), 1u);
  EXPECT_EQ(second_.Messages()[0].recipients, std::vector<std::string>{"carol@home.example"});
  EXPECT_EQ(pop3_.Mailbox().size(), 2u);
  EXPECT_EQ(TActivity(kKey).ReadKept().size(), 2u);
  EXPECT_TRUE(Routed().empty());
  EXPECT_EQ(retrieved_, 2);
}

struct RefusalCase {
  const char* name;
  std::string reply;
  std::string failure;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class RoutingRefusalTest : public RoutingJobTest,
                           public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RoutingRefusalTest, TheNextPassSendsOnlyToTheDestinationThatRefused) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  KESTRIN_REQUIRE_SERVER(SmtpServer);
  using namespace testing;
  FakeServer refusing(
      {{Send("220 hi\r\n"), ExpectStart("EHLO"), Send("250 hello\r\n"), ExpectStart("MAIL FROM:"),
        Send("250 ok\r\n"), Expect("RCPT TO: <carol@home.example>"),
        Send(GetParam().reply + "\r\n"), Expect("RSET"), Send("250 reset\r\n"), Expect("QUIT"),
        Send("221 bye\r\n")}});
  first_.Start();
  second_.Start();
  const std::string message = SharedMessage({"alice@home.example", "carol@home.example"}, "hi");
  StartMailbox({message});

  RunPass(refusing.port());
  refusing.Wait();
  EXPECT_TRUE(refusing.mismatches().empty()) << ::testing::PrintToString(refusing.mismatches());
  ASSERT_EQ(first_.Messages().size(), 1u);
  EXPECT_EQ(pop3_.Mailbox().size(), 1u);
  ASSERT_EQ(Routed().size(), 1u);
  EXPECT_EQ(Routed().begin()->second, std::vector<std::string>{"A"});
  EXPECT_EQ(testing::Failures(kKey)["EProtocolError"].count(GetParam().failure), 1u)
      << ::testing::PrintToString(testing::Failures(kKey));

  RunPass(second_.port());
  EXPECT_EQ(first_.Messages().size(), 1u) << "the first server got the message twice";
  ASSERT_EQ(second_.Messages().size(), 1u);
  EXPECT_EQ(second_.Messages()[0].recipients, std::vector<std::string>{"carol@home.example"});
  EXPECT_EQ(Delivered(second_.Messages()[0], "carol@home.example"), WithCrLf(message));
  EXPECT_TRUE(pop3_.Mailbox().empty());
  EXPECT_TRUE(Routed().empty());
}

INSTANTIATE_TEST_SUITE_P(Refusals, RoutingRefusalTest,
                         ::testing::Values(RefusalCase{"ForNow", "451 try later", "try later"},
                                           RefusalCase{"ForGood", "550 no such user",
                                                       "no such user"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A server without unique ids leaves nothing to remember a partial delivery by: the message stays,
// a warning says that every destination gets it again, and the next pass sends it to both.
TEST_F(RoutingJobTest, WithoutUniqueIdsAPartlyDeliveredMessageGoesToEveryDestinationAgain) {
  KESTRIN_REQUIRE_SERVER(SmtpServer);
  using namespace testing;
  first_.Start();
  second_.Start();
  const std::string headers =
      "Delivered-To: alice@home.example\r\nDelivered-To: carol@home.example\r\n"
      "From: ann@example.com\r\nSubject: hi\r\n\r\n";
  const std::string message = headers + "body\r\n";
  const std::string session =
      "+OK ready\r\n+OK user\r\n+OK pass\r\n+OK\r\n1 200\r\n.\r\n"
      "-ERR no unique ids\r\n+OK\r\n" +
      headers + "body\r\n.\r\n+OK\r\n" + message + ".\r\n";
  FakeServer pop3(
      {{Send(session + "+OK bye\r\n")}, {Send(session + "+OK deleted\r\n+OK bye\r\n")}});
  FakeServer refusing(
      {{Send("220 hi\r\n"), ExpectStart("EHLO"), Send("250 hello\r\n"), ExpectStart("MAIL FROM:"),
        Send("250 ok\r\n"), ExpectStart("RCPT TO:"), Send("451 try later\r\n"), Expect("RSET"),
        Send("250 reset\r\n"), Expect("QUIT"), Send("221 bye\r\n")}});
  SetUpAccounts(pop3.port());

  RunPass(refusing.port());
  refusing.Wait();
  ASSERT_EQ(first_.Messages().size(), 1u);
  const std::vector<testing::Entry> warnings = testing::ServiceEntries();
  ASSERT_EQ(warnings.size(), 2u) << ::testing::PrintToString(warnings);
  EXPECT_EQ(warnings[1].type, 2);
  EXPECT_EQ(warnings[1].text,
            "Message #0 from mailbox 'joe' on 127.0.0.1 was accepted by a@dest.example but not by "
            "all its destinations; its server gives no unique ids to remember that by, so the next "
            "pass sends it to every one of them again.");
  EXPECT_TRUE(Routed().empty());

  RunPass(second_.port());
  pop3.Wait();
  EXPECT_EQ(first_.Messages().size(), 2u);
  ASSERT_EQ(second_.Messages().size(), 1u);
  EXPECT_EQ(Delivered(second_.Messages()[0], "carol@home.example"), message);
  // Deleted in the second session only.
  const std::string sent = pop3.received();
  EXPECT_EQ(sent.find("DELE"), sent.rfind("DELE 1\r\n"));
  EXPECT_GT(sent.find("DELE"), sent.find("QUIT"));
}

// Two people's destinations on one LMTP server: one transaction with both recipients, each
// answering the end of the data on its own. Alice's delivery is kept though bob's was refused
// for now: the next pass sends to bob alone.
TEST_F(RoutingJobTest, OverLmtpARecipientThatTookTheMessageIsNotSentItAgain) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  using namespace testing;
  const std::string message = SharedMessage({"alice@home.example", "bob@home.example"}, "hi");
  StartMailbox({message});
  for (const char* key : {"A", "A2"}) {
    destinations_.FindByKey(key)->Protocol = TDeliveryProtocol::Lmtp;
    destinations_.FindByKey(key)->Port = 0;
  }
  accounts_->mailbox.Routing.Routes[1].Rewrite = false;
  const auto pass = [&](const std::string& replies) {
    FakeServer lmtp({{Send(replies)}});
    for (const char* key : {"A", "A2"}) destinations_.FindByKey(key)->Port = lmtp.port();
    TMailTransfer job(&testing::kServiceEvents, testing::Settings(30), accounts_->destination,
                      accounts_->mailbox);
    job.RouteTo(destinations_);
    job.Run();
    lmtp.Wait();
    std::string commands;
    for (std::size_t at = 0; at < lmtp.received().size();) {
      const std::size_t end = lmtp.received().find("\r\n", at);
      const std::string line = lmtp.received().substr(at, end - at);
      if (line.rfind("LHLO", 0) == 0 || line.rfind("RCPT", 0) == 0 || line == "DATA")
        commands += (line.rfind("LHLO", 0) == 0 ? "LHLO" : line) + "\n";
      at = end + 2;
    }
    return commands;
  };
  EXPECT_EQ(pass("220 lmtp\r\n250 hi\r\n250 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n"
                 "250 alice ok\r\n451 bob later\r\n221 bye\r\n"),
            "LHLO\nRCPT TO:<alice@home.example>\nRCPT TO:<bob@home.example>\nDATA\n");
  EXPECT_EQ(pop3_.Mailbox().size(), 1u);
  ASSERT_EQ(Routed().size(), 1u);
  EXPECT_EQ(Routed().begin()->second, std::vector<std::string>{"A"});

  EXPECT_EQ(pass("220 lmtp\r\n250 hi\r\n250 ok\r\n250 ok\r\n354 go\r\n250 bob ok\r\n"
                 "221 bye\r\n"),
            "LHLO\nRCPT TO:<bob@home.example>\nDATA\n");
  EXPECT_TRUE(pop3_.Mailbox().empty());
  EXPECT_TRUE(Routed().empty());
}

// A destination server that asks to slow down (421 at its greeting) is backed off: asked once in
// the run, and the messages wait for it while the other destination gets each of them.
TEST_F(RoutingJobTest, ADestinationThatAsksToSlowDownIsNotTriedAgainInTheRun) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  KESTRIN_REQUIRE_SERVER(SmtpServer);
  using namespace testing;
  FakeServer slow({{Send("421 4.7.0 try again later\r\n")}});
  first_.Start();
  StartMailbox({SharedMessage({"alice@home.example", "carol@home.example"}, "one"),
                SharedMessage({"alice@home.example", "carol@home.example"}, "two"),
                SharedMessage({"alice@home.example", "carol@home.example"}, "three")});
  RunPass(slow.port());
  slow.Wait();

  EXPECT_EQ(first_.Messages().size(), 3u);
  EXPECT_EQ(pop3_.Mailbox().size(), 3u);
  EXPECT_EQ(Routed().size(), 3u);
  int failures = 0;
  for (const auto& [failure_class, texts] : testing::Failures(kKey))
    for (const auto& [text, count] : texts) failures += count;
  EXPECT_EQ(failures, 1) << ::testing::PrintToString(testing::Failures(kKey));
}

// A mailbox that holds messages refused for good: carol's server refuses the end of the data for
// good after alice's took it. The message is held, one notice goes to the postmaster, and no
// later pass sends it anywhere.
TEST_F(RoutingJobTest, ADestinationThatRefusesForGoodHoldsTheMessageOnce) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  KESTRIN_REQUIRE_SERVER(SmtpServer);
  first_.Start();
  second_.StartRefusing("554 5.7.1 not here");
  second_port_ = second_.port();
  const std::string message =
      "X-Test-Refuse: yes\n" + SharedMessage({"alice@home.example", "carol@home.example"}, "no");
  StartMailbox({message});
  accounts_->mailbox.HoldRefused = true;
  RunPass(second_port_);
  RunPass(second_port_);

  const std::vector<StoredMessage> first = first_.Messages();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(Delivered(first[0], "alice@home.example"), WithCrLf(message));
  EXPECT_EQ(first[1].recipients, std::vector<std::string>{"postmaster@home.example"});
  EXPECT_EQ(first[1].mail_from, "<>");
  EXPECT_TRUE(second_.Messages().empty());
  EXPECT_EQ(pop3_.Mailbox(), std::vector<std::string>{message});
  EXPECT_EQ(TActivity(kKey).ReadHeld().size(), 1u);
}

TEST_F(RoutingJobTest, AMessageThatPassedThisMailboxBeforeStaysOnTheServer) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  KESTRIN_REQUIRE_SERVER(SmtpServer);
  first_.Start();
  second_.Start();
  second_port_ = second_.port();
  const std::string looped =
      "Received: from pop.example ([192.0.2.1]) by " + LocalHostName() + " (mbox " + pop3_.user() +
      ") with Orvanta Kestrin/4.0 for <alice@home.example>; Sun, 3 Jan 2027 10:00:00 +0000\n" +
      SharedMessage({"alice@home.example"}, "round and round");
  // Another mailbox's line, or another host's, is no loop.
  const std::string passing =
      "Received: from pop.example ([192.0.2.1]) by elsewhere.example (mbox " + pop3_.user() +
      ") with Orvanta Kestrin/4.0 for <alice@home.example>; Sun, 3 Jan 2027 10:00:00 +0000\n" +
      SharedMessage({"alice@home.example"}, "once");
  StartMailbox({looped, passing});
  RunPass(second_port_);

  // One notice to the postmaster, from the null sender; the other message goes on.
  std::vector<StoredMessage> first = first_.Messages();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].recipients, std::vector<std::string>{"postmaster@home.example"});
  EXPECT_EQ(first[0].mail_from, "<>");
  EXPECT_EQ(Delivered(first[1], "alice@home.example"), WithCrLf(passing));
  EXPECT_EQ(pop3_.Mailbox(), std::vector<std::string>{looped});
  EXPECT_EQ(TActivity(kKey).ReadHeld().size(), 1u);
  const std::vector<testing::Entry> entries = testing::ServiceEntries();
  ASSERT_EQ(entries.size(), 1u) << ::testing::PrintToString(entries);
  EXPECT_EQ(entries[0].type, 2);
  EXPECT_EQ(
      entries[0].text.rfind("Held message #0 (sender: ann@example.com) from mailbox '" +
                                pop3_.user() + "' on 127.0.0.1: it has passed this mailbox before",
                            0),
      0u)
      << entries[0].text;

  // Held: not sent, and no second notice, at the next pass.
  RunPass(second_port_);
  EXPECT_EQ(first_.Messages().size(), 2u);
  EXPECT_TRUE(second_.Messages().empty());
  EXPECT_EQ(pop3_.Mailbox(), std::vector<std::string>{looped});
}

}  // namespace
}  // namespace kestrin
