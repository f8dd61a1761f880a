// Whole jobs between servers no one here wrote: Dovecot for POP3, aiosmtpd and Postfix for SMTP.
#include "tests/support/real_servers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/eventlog/eventlog.h"
#include "service/mail/u_Mail.h"
#include "service/net/ip_misc.h"
#include "tests/service/mail/job_test_support.h"
#include "tests/support/fake_server.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_ca.h"
#include "tests/support/token_service.h"

namespace kestrin {
namespace {

using testing::DovecotServer;
using testing::FakeServer;
using testing::PostfixServer;
using testing::SmtpServer;

constexpr char kKey[] = "{6B1E0F44-2D8A-4C51-B0E3-7A9D12C4E550}";

using testing::WithCrLf;

// Message n of a mailbox; every fifth one of a kind the protocols must carry unchanged.
std::string TestMessage(int n) {
  const std::string seq = "X-Seq: " + std::to_string(n) + "\n";
  switch (n % 5) {
    case 0:
      return "From: Alice Example <alice@example.org>\n" + seq +
             "Subject: dots\n\nbefore\n.\nafter\n..two\n...three\n.\n";
    case 1:
      return "From: bob@example.org\n" + seq +
             "Subject: caf\xe9 \xff\n\n\x80\x81\xfe bytes\n\ttabbed\n \n";
    case 2:
      return "From: carol@example.org\n" + seq + "Subject: long\n\n" + std::string(20000, 'L') +
             "\nend\n";
    case 3:
      return "From: Dave<dave@example.org>\n" + seq + "\nno subject, a glued name\n";
    default:
      return "From: eve@example.org\n" + seq +
             "Subject: spaces   \n\n   \n.leading dot\n"
             "trailing spaces  \n\n\n";
  }
}

std::string SenderAddress(int n) {
  static const char* const kSenders[] = {"alice@example.org", "bob@example.org",
                                         "carol@example.org", "dave@example.org",
                                         "eve@example.org"};
  return kSenders[n % 5];
}

class RealJobTest : public testing::TempRootTest {
 protected:
  void StartServers(int messages, bool refuse_every_other) {
    if (smtp_on_ipv6_) {
      smtp_.StartOnIPv6();
      // Named as an address literal in brackets, as it may be written.
      StartMailbox(messages, smtp_.port(), "[" + smtp_.address() + "]");
    } else {
      smtp_.Start(refuse_every_other);
      StartMailbox(messages, smtp_.port());
    }
  }

  // The mailbox with `messages` test messages, forwarded to the SMTP server at smtp_server on
  // smtp_port.
  void StartMailbox(int messages, uint16_t smtp_port,
                    const std::string& smtp_server = "127.0.0.1") {
    for (int n = 0; n < messages; ++n) pop3_.AddMessage(TestMessage(n));
    if (pop3_on_ipv6_)
      pop3_.StartOnIPv6();
    else
      pop3_.Start();
    accounts_ = std::make_unique<testing::TestAccounts>(kKey, pop3_.address(), pop3_.port(),
                                                        smtp_server, smtp_port);
    accounts_->mailbox.Login = pop3_.user();
    accounts_->mailbox.Password = pop3_.password();
  }

  void RunJob(int32_t timeout = 60) {
    TMailTransfer job(&testing::kServiceEvents, testing::Settings(timeout), accounts_->destination,
                      accounts_->mailbox);
    job.POP3->SetTrace([this](const std::string& line, TTraceLevel level) {
      if (level == tlCommand && line.rfind("RETR ", 0) == 0) ++retrieved_;
    });
    ASSERT_TRUE(job.OpenMailbox());
    job.ReadHeaders();
    if (stop_smtp_after_ >= 0) {
      job.ForwardMessages(nullptr, stop_smtp_after_ + 1);
      smtp_.Stop();
    }
    job.ForwardMessages();
    job.CloseMailbox();
  }

  // The message as delivered without its first line, which must be our "Received:" line.
  std::string WithoutReceivedLine(const std::string& delivered,
                                  const std::string& line_end = "\r\n") {
    const std::size_t end = delivered.find(line_end);
    EXPECT_NE(end, std::string::npos);
    const std::string line = delivered.substr(0, end);
    const sockaddr_storage peer = ResolveAddresses(pop3_.address()).at(0);
    const std::string fixed = "Received: from " + ReceivedFromName(peer, AddressToName(peer)) +
                              " ([" + AddressLiteral(peer) + "]) by " + LocalHostName() +
                              " (mbox " + pop3_.user() +
                              ") with Orvanta Kestrin/4.0 for <dest@example.org>; ";
    EXPECT_EQ(line.substr(0, fixed.size()), fixed);
    EXPECT_TRUE(std::regex_match(line.substr(std::min(fixed.size(), line.size())),
                                 std::regex(R"([A-Z][a-z]{2}, \d{1,2} [A-Z][a-z]{2} \d{4} )"
                                            R"(\d\d:\d\d:\d\d (GMT|[+-]\d{4}))")))
        << line;
    return delivered.substr(end + line_end.size());
  }

  // Every message is delivered or still in the mailbox, and none was delivered twice.
  void ExpectNoneLost(int messages) {
    std::vector<std::string> delivered;
    for (const testing::StoredMessage& stored : smtp_.Messages())
      delivered.push_back(WithoutReceivedLine(stored.bytes));
    std::vector<std::string> kept;
    for (const std::string& bytes : pop3_.Mailbox()) kept.push_back(WithCrLf(bytes));
    for (int n = 0; n < messages; ++n) {
      const std::string wire = WithCrLf(TestMessage(n));
      const auto was_delivered = std::count(delivered.begin(), delivered.end(), wire);
      const auto was_kept = std::count(kept.begin(), kept.end(), wire);
      EXPECT_GE(was_delivered + was_kept, 1) << "message " << n << " was lost";
      EXPECT_LE(was_delivered, 1) << "message " << n << " was delivered twice";
    }
    EXPECT_TRUE(testing::TempFiles().empty());
  }

  DovecotServer pop3_;
  SmtpServer smtp_;
  std::unique_ptr<testing::TestAccounts> accounts_;
  int stop_smtp_after_ = -1;
  // The RETR commands the job sent.
  int retrieved_ = 0;
  // Whether Dovecot, and aiosmtpd, listen on ::1 only.
  bool pop3_on_ipv6_ = false;
  bool smtp_on_ipv6_ = false;
};

// The mailbox reached over IPv6 only: emptied, each message under a Received line that names
// the server by its IPv6 address literal; the destination over IPv4 or, named "[::1]", over IPv6
// only.
class RealJobOnIPv6 : public RealJobTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RealJobOnIPv6, AMailboxOnIPv6OnlyIsEmptied) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  KESTRIN_REQUIRE_SERVER(SmtpServer);
  if (!testing::HasIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
  constexpr int kMessages = 3;
  pop3_on_ipv6_ = true;
  smtp_on_ipv6_ = GetParam();
  StartServers(kMessages, false);
  ASSERT_EQ(accounts_->destination.Server, smtp_on_ipv6_ ? "[::1]" : "127.0.0.1");
  ASSERT_EQ(AddressLiteral(ResolveAddresses(pop3_.address()).at(0)), "IPv6:::1");
  RunJob();

  const std::vector<testing::StoredMessage> stored = smtp_.Messages();
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(kMessages));
  for (int n = 0; n < kMessages; ++n)
    EXPECT_EQ(WithoutReceivedLine(stored[n].bytes), WithCrLf(TestMessage(n))) << "message " << n;
  EXPECT_TRUE(pop3_.Mailbox().empty());
  EXPECT_TRUE(testing::ServiceEntries().empty())
      << ::testing::PrintToString(testing::ServiceEntries());
}

INSTANTIATE_TEST_SUITE_P(Destination, RealJobOnIPv6, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "OnIPv6Only" : "OnIPv4";
                         });

TEST_F(RealJobTest, OneJobEmptiesAMailboxOfFiftyMessagesByteForByte) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  KESTRIN_REQUIRE_SERVER(SmtpServer);
  constexpr int kMessages = 50;
  StartServers(kMessages, false);
  RunJob();

  const std::vector<testing::StoredMessage> stored = smtp_.Messages();
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(kMessages));
  for (int n = 0; n < kMessages; ++n) {
    EXPECT_EQ(WithoutReceivedLine(stored[n].bytes), WithCrLf(TestMessage(n))) << "message " << n;
    EXPECT_EQ(stored[n].mail_from, SenderAddress(n));
    EXPECT_EQ(stored[n].recipients, std::vector<std::string>{"dest@example.org"});
  }
  EXPECT_TRUE(pop3_.Mailbox().empty());
  EXPECT_TRUE(testing::TempFiles().empty());
  EXPECT_TRUE(testing::ServiceEntries().empty())
      << ::testing::PrintToString(testing::ServiceEntries());
  EXPECT_EQ(TActivity(kKey).ReadCounters().SuccessCount, kMessages);
}

// Postfix as the destination: what it delivers is what Dovecot held (Postfix keeps LF line
// ends), below our "Received:" line, with the envelope each message asked for.
TEST_F(RealJobTest, OneJobEmptiesAMailboxIntoPostfixByteForByte) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  KESTRIN_REQUIRE_SERVER(PostfixServer);
  constexpr int kMessages = 50;
  PostfixServer postfix;
  postfix.Start();
  StartMailbox(kMessages, postfix.port());
  RunJob();

  postfix.AwaitMessages(kMessages);
  const std::vector<testing::StoredMessage> stored = postfix.Messages();
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(kMessages));
  for (int n = 0; n < kMessages; ++n) {
    EXPECT_EQ(WithoutReceivedLine(stored[n].bytes, "\n"), TestMessage(n)) << "message " << n;
    EXPECT_EQ(stored[n].mail_from, SenderAddress(n));
    EXPECT_EQ(stored[n].recipients, std::vector<std::string>{"dest@example.org"});
  }
  EXPECT_TRUE(pop3_.Mailbox().empty());
  EXPECT_TRUE(testing::TempFiles().empty());
  EXPECT_TRUE(testing::ServiceEntries().empty())
      << ::testing::PrintToString(testing::ServiceEntries());
  EXPECT_EQ(TActivity(kKey).ReadCounters().SuccessCount, kMessages);
}

// Postfix stalled (SIGSTOP) while it holds a message's final dot, for longer than the Timeout:
// the job waits for the answer as long as a destination may take to store a message, so every
// message arrives once and leaves the mailbox in the one pass; a later pass finds nothing.
TEST_F(RealJobTest, PostfixStalledAtTheFinalDotBeyondTheTimeoutGetsEachMessageOnce) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  KESTRIN_REQUIRE_SERVER(PostfixServer);
  constexpr int kMessages = 3;
  constexpr int kTimeout = 2;
  PostfixServer postfix;
  postfix.StartHoldingDataEnd(1);
  StartMailbox(kMessages, postfix.port());
  std::thread pass([&] { RunJob(kTimeout); });
  bool held = false;
  for (auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !held && std::chrono::steady_clock::now() < limit;
       std::this_thread::sleep_for(std::chrono::milliseconds(5)))
    held = postfix.HoldsDataEnd();
  if (held) postfix.Freeze();
  // The stall itself: more than twice the Timeout of silence after the final dot.
  if (held) std::this_thread::sleep_for(std::chrono::seconds(2 * kTimeout + 1));
  postfix.Thaw();
  pass.join();
  ASSERT_TRUE(held) << "Postfix never held a final dot";
  EXPECT_TRUE(pop3_.Mailbox().empty()) << "the first pass left messages";
  RunJob(kTimeout);

  postfix.AwaitMessages(kMessages);
  postfix.AwaitEmptyQueue();
  const std::vector<testing::StoredMessage> stored = postfix.Messages();
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(kMessages)) << "delivered twice";
  for (int n = 0; n < kMessages; ++n)
    EXPECT_EQ(std::count_if(stored.begin(), stored.end(),
                            [&](const testing::StoredMessage& m) {
                              return m.bytes.ends_with(TestMessage(n));
                            }),
              1)
        << "message " << n;
  EXPECT_TRUE(pop3_.Mailbox().empty());
  EXPECT_EQ(TActivity(kKey).ReadCounters().SuccessCount, kMessages);
  EXPECT_TRUE(testing::Failures(kKey).empty()) << ::testing::PrintToString(testing::Failures(kKey));
}

// Dovecot killed in the middle of a pass, its session with it: the run is a recorded failure
// with an entry, whatever the job was doing when the session ended, and nothing is lost or
// delivered twice.
TEST_F(RealJobTest, DovecotKilledMidPassIsARecordedFailure) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  KESTRIN_REQUIRE_SERVER(SmtpServer);
  constexpr int kMessages = 400;
  StartServers(kMessages, false);
  std::thread pass([&] { RunJob(); });
  bool forwarding = false;
  for (auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !forwarding && std::chrono::steady_clock::now() < limit;
       std::this_thread::sleep_for(std::chrono::milliseconds(2)))
    forwarding = smtp_.Messages().size() >= 3;
  pop3_.Kill();
  pass.join();
  ASSERT_TRUE(forwarding) << "nothing was forwarded";
  ASSERT_TRUE(smtp_.AwaitSessionsEnded());

  ASSERT_LT(smtp_.Messages().size(), static_cast<std::size_t>(kMessages))
      << "the pass ended before the kill";
  ExpectNoneLost(kMessages);
  int failures = 0;
  for (const auto& [class_name, messages] : testing::Failures(kKey))
    for (const auto& [message, count] : messages) failures += count;
  EXPECT_GE(failures, 1) << "the cut session left no failure";
  const std::vector<testing::Entry> entries = testing::ServiceEntries();
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const testing::Entry& entry) {
    return entry.type != 4;
  })) << ::testing::PrintToString(entries);
}

TEST_F(RealJobTest, NothingIsLostWhenTheSmtpServerRefusesEveryOtherMessage) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  KESTRIN_REQUIRE_SERVER(SmtpServer);
  constexpr int kMessages = 10;
  StartServers(kMessages, true);
  RunJob();

  EXPECT_EQ(smtp_.Messages().size(), 5u);
  EXPECT_EQ(pop3_.Mailbox().size(), 5u);
  ExpectNoneLost(kMessages);
  const std::vector<testing::Entry> entries = testing::ServiceEntries();
  EXPECT_EQ(entries.size(), 5u);
  for (const testing::Entry& entry : entries) EXPECT_EQ(entry.type, 2) << entry;
}

TEST_F(RealJobTest, NothingIsLostWhenTheSmtpServerGoesAway) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  KESTRIN_REQUIRE_SERVER(SmtpServer);
  constexpr int kMessages = 12;
  StartServers(kMessages, false);
  stop_smtp_after_ = 4;
  RunJob();

  EXPECT_EQ(smtp_.Messages().size(), 5u);
  EXPECT_EQ(pop3_.Mailbox().size(), 7u);
  ExpectNoneLost(kMessages);
  // The first message after the stop meets the end of the session (a reply that never came),
  // the next one a refused connection, after which the run asks for no more messages: the one
  // asked for while the first ended is the last downloaded.
  EXPECT_EQ(retrieved_, 7);
  const auto failures = testing::Failures(kKey);
  ASSERT_EQ(failures.count("ESocketError"), 1u) << ::testing::PrintToString(failures);
  EXPECT_EQ(failures.at("ESocketError")
                .at("Could not connect to 127.0.0.1:" + std::to_string(smtp_.port()) +
                    ": The other side refused the connection"),
            1);
  // The destination that could not be reached is named once, by its name, server and port.
  int unreachable = 0;
  for (const testing::Entry& entry : testing::ServiceEntries())
    unreachable += entry.text.rfind("Destination 'Relay' on 127.0.0.1 port " +
                                        std::to_string(smtp_.port()) + " of mailbox 'Home'",
                                    0) == 0;
  EXPECT_EQ(unreachable, 1);
  ASSERT_EQ(failures.count("EConnectionEnded"), 1u) << ::testing::PrintToString(failures);
  EXPECT_EQ(failures.at("EConnectionEnded").size(), 1u) << ::testing::PrintToString(failures);
  EXPECT_EQ(failures.at("EConnectionEnded")
                .begin()
                ->first.rfind("Connection ended while waiting for ", 0),
            0u);
}

// A destination that cannot take messages: its OAuth 2.0 sign-in refused by its provider, its
// server unreachable, or its login refused. The run stops at the first message: one failure,
// one entry, nothing downloaded, all 40 messages left on the server for the next pass. (Each
// pass used to download every message and write one entry for each.)
enum class TLostBy { SignInRefused, Unreachable, LoginRefused };

class DestinationLostTest : public RealJobTest, public ::testing::WithParamInterface<TLostBy> {};

TEST_P(DestinationLostTest, TheRunStopsAtTheFirstMessageAndLeavesEveryMessage) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  constexpr int kMessages = 40;
  testing::TestCertificates authority;
  const testing::ScopedTrust trust(authority.ca_file());
  testing::TokenService tokens;
  const uint16_t closed = testing::ClosedPort();
  // Offers AUTH PLAIN and refuses it; a second connection would find no script.
  FakeServer refusing(
      {{testing::Send("220 hi\r\n250-hello\r\n250 AUTH PLAIN\r\n"),
        testing::ExpectStart("AUTH PLAIN"), testing::Send("535 5.7.8 authentication failed\r\n")}});
  StartMailbox(kMessages, GetParam() == TLostBy::LoginRefused ? refusing.port() : closed);
  TSMTPAccount& destination = accounts_->destination;
  std::string expected;
  uint16_t type = platform::EVENTLOG_WARNING_TYPE;
  const std::string sending =
      "Error during sending message (1 of 40) to dest@example.org using "
      "127.0.0.1: ";
  switch (GetParam()) {
    case TLostBy::SignInRefused:
      tokens.Start(authority.Issue({"127.0.0.1"}));
      tokens.RegisterClient("kestrin-destination");
      destination.Key = "{DestinationLost.SignInRefused}";  // access tokens are held per key
      destination.Login = "joe";
      destination.Authentication = TAuthentication::OAuth2;
      destination.OAuthTokenUrl = tokens.url() + "/token";
      destination.OAuthClientId = "kestrin-destination";
      destination.OAuthRefreshToken = tokens.IssueTokens("joe", "kestrin-destination").refresh;
      tokens.SetRefuseRefreshes(true);
      type = platform::EVENTLOG_ERROR_TYPE;
      expected = sending + "The sign-in of joe is no longer valid";
      break;
    case TLostBy::Unreachable:
      expected = "Destination 'Relay' on 127.0.0.1 port " + std::to_string(closed) +
                 " of mailbox 'Home' could not be reached: Could not connect to 127.0.0.1:" +
                 std::to_string(closed);
      break;
    case TLostBy::LoginRefused:
      destination.Login = "joe";
      destination.Password = "wrong";
      expected = sending + "Login as joe to 127.0.0.1:" + std::to_string(refusing.port()) +
                 " refused: 535 5.7.8 authentication failed";
      break;
  }
  RunJob();

  EXPECT_EQ(retrieved_, 0) << "messages were downloaded for a destination that cannot take them";
  EXPECT_EQ(pop3_.Mailbox().size(), static_cast<std::size_t>(kMessages));
  const std::vector<testing::Entry> entries = testing::ServiceEntries();
  ASSERT_EQ(entries.size(), 1u) << ::testing::PrintToString(entries);
  EXPECT_EQ(entries[0].type, type);
  EXPECT_EQ(entries[0].text.substr(0, expected.size()), expected) << entries[0].text;
  EXPECT_EQ(TActivity(kKey).ReadCounters().FailureCount, 1);
  EXPECT_EQ(TActivity(kKey).ReadCounters().SuccessCount, 0);
}

INSTANTIATE_TEST_SUITE_P(By, DestinationLostTest,
                         ::testing::Values(TLostBy::SignInRefused, TLostBy::Unreachable,
                                           TLostBy::LoginRefused),
                         [](const ::testing::TestParamInfo<TLostBy>& info) {
                           switch (info.param) {
                             case TLostBy::SignInRefused:
                               return "SignInRefused";
                             case TLostBy::Unreachable:
                               return "Unreachable";
                             case TLostBy::LoginRefused:
                               return "LoginRefused";
                           }
                           return "";
                         });

}  // namespace
}  // namespace kestrin
