// Messages that can never go: held with one notice, or tried at every pass, between real servers
// (Dovecot for POP3, aiosmtpd for SMTP) over several passes, each pass a new job as after a
// restart of the service; and scripted servers where a real one cannot misbehave as needed.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/u_Registry.h"
#include "common/u_SetupKeys.h"
#include "service/mail/u_HeldMessages.h"
#include "service/mail/u_Mail.h"
#include "tests/service/mail/job_test_support.h"
#include "tests/support/fake_server.h"
#include "tests/support/real_servers.h"
#include "tests/support/temp_root.h"

namespace kestrin {
namespace {

using testing::DovecotServer;
using testing::FakeServer;
using testing::Send;
using testing::SmtpServer;
using testing::StoredMessage;

constexpr char kKey[] = "{3C7A9E12-5B40-4D8F-A6E1-0F2B8C4D7A93}";
constexpr int kPasses = 3;
constexpr char kRefusal[] = "554 5.7.1 Message content refused";
// MaxMessageSize for these tests, and a message beyond it.
constexpr std::int64_t kMaxSize = 64 * 1024;

// The mailbox's messages: two that go, and between them the one that cannot.
std::string Goes(int n) {
  return "From: ann@example.org\nSubject: goes " + std::to_string(n) + "\n\nbody " +
         std::to_string(n) + "\n";
}
std::string Refused() {
  return "From: Spam Sender <forged@example.net>\nSubject: never goes\nX-Test-Refuse: yes\n\n"
         "refused body\n";
}
std::string Oversized() {
  std::string message = "From: Big Sender <big@example.net>\nSubject: too large\n\n";
  while (message.size() <= 2 * kMaxSize) message += std::string(79, 'x') + "\n";
  return message;
}

enum class TCannotGo { RefusedAtDataEnd, Oversized };

struct HeldCase {
  const char* name;
  bool hold;
  TCannotGo by;
  // The server's answer to the refused message's data.
  std::string refusal;
  // The mailbox's NoticeAddress, and a recipient the destination refuses (empty: none).
  std::string notice_address;
  std::string refused_recipient;
  // What the passes leave: notices delivered, messages recorded held, downloads of the one that
  // cannot go, and the "Why:" line of the notice.
  int notices;
  int held;
  int downloads;
  std::string why;
};

void PrintTo(const HeldCase& test, std::ostream* out) { *out << test.name; }

class HeldServers : public testing::TempRootTest {
 protected:
  void StartServers(const HeldCase& test) {
    pop3_.AddMessage(Goes(1));
    pop3_.AddMessage(test.by == TCannotGo::Oversized ? Oversized() : Refused());
    pop3_.AddMessage(Goes(3));
    pop3_.Start();
    smtp_.StartRefusing(test.refusal, test.refused_recipient);
    accounts_ = std::make_unique<testing::TestAccounts>(kKey, pop3_.address(), pop3_.port(),
                                                        "127.0.0.1", smtp_.port());
    accounts_->mailbox.Login = pop3_.user();
    accounts_->mailbox.Password = pop3_.password();
    accounts_->mailbox.HoldRefused = test.hold;
    accounts_->mailbox.NoticeAddress = test.notice_address;
  }

  // One pass by a new job, as after a restart: only the store carries anything over.
  void Pass() {
    TTransferSettings settings = testing::Settings(30);
    settings.MaxMessageSize = kMaxSize;
    TMailTransfer job(&testing::kServiceEvents, settings, accounts_->destination,
                      accounts_->mailbox);
    job.POP3->SetTrace([this](const std::string& line, TTraceLevel level) {
      if (level == tlCommand && line.rfind("RETR ", 0) == 0) ++retrieved_;
    });
    job.Run();
  }

  // The values of the mailbox's Held record, as stored.
  static std::vector<std::string> HeldValues() {
    TSafeRegistry registry;
    std::vector<std::string> values;
    if (!registry.OpenKeyReadOnly(std::string(kActivityKey) + "\\" + kKey + "\\" + kHeldKey))
      return values;
    for (const std::string& name : registry.GetValueNames())
      values.push_back(registry.ReadStringDef(name, ""));
    return values;
  }

  std::vector<StoredMessage> Notices() const {
    std::vector<StoredMessage> notices;
    for (const StoredMessage& message : smtp_.Messages())
      if (message.bytes.find(std::string("Subject: ") + kNoticeSubject) != std::string::npos)
        notices.push_back(message);
    return notices;
  }

  DovecotServer pop3_;
  SmtpServer smtp_;
  std::unique_ptr<testing::TestAccounts> accounts_;
  int retrieved_ = 0;
};

class HeldTest : public HeldServers, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(HeldTest, TheOthersGoAndTheOneThatCannotIsHeldOnceOrTriedAtEveryPass) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  KESTRIN_REQUIRE_SERVER(SmtpServer);
  const HeldCase& test = GetParam();
  StartServers(test);
  for (int pass = 0; pass < kPasses; ++pass) Pass();

  // The two that go arrive once each and leave the mailbox; the other stays there, untouched.
  std::vector<StoredMessage> forwarded;
  for (const StoredMessage& message : smtp_.Messages())
    if (message.bytes.find("Subject: goes ") != std::string::npos) forwarded.push_back(message);
  ASSERT_EQ(forwarded.size(), 2u) << ::testing::PrintToString(testing::ServiceEntries());
  EXPECT_NE(forwarded[0].bytes.find("body 1"), std::string::npos);
  EXPECT_NE(forwarded[1].bytes.find("body 3"), std::string::npos);
  const std::vector<std::string> left = pop3_.Mailbox();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], test.by == TCannotGo::Oversized ? Oversized() : Refused());
  EXPECT_EQ(retrieved_, 2 + test.downloads);

  // Never a bounce to its sender: every message went to the destination or the notice address.
  const std::string notice_to =
      test.notice_address.empty() ? "dest@example.org" : test.notice_address;
  for (const StoredMessage& message : smtp_.Messages())
    for (const std::string& recipient : message.recipients)
      EXPECT_TRUE(recipient == "dest@example.org" || recipient == notice_to) << recipient;

  const std::vector<StoredMessage> notices = Notices();
  ASSERT_EQ(notices.size(), static_cast<std::size_t>(test.notices));
  for (const StoredMessage& notice : notices) {
    EXPECT_EQ(notice.mail_from, "<>");
    EXPECT_EQ(notice.recipients, std::vector<std::string>{notice_to});
    EXPECT_NE(notice.bytes.find("\r\nWhy: " + test.why), std::string::npos) << notice.bytes;
    EXPECT_NE(notice.bytes.find("\r\nAuto-Submitted: auto-generated\r\n"), std::string::npos);
    const std::string sender = test.by == TCannotGo::Oversized
                                   ? "Sender: Big Sender <big@example.net>\r\n"
                                   : "Sender: Spam Sender <forged@example.net>\r\n";
    EXPECT_NE(notice.bytes.find(sender), std::string::npos) << notice.bytes;
    EXPECT_EQ(std::count(notice.bytes.begin(), notice.bytes.end(), '\x1b'), 0);
  }
  EXPECT_EQ(TActivity(kKey).ReadHeldCount(), test.held);
  for (const std::string& value : HeldValues()) {
    EXPECT_NE(value.find(" UTC: " + test.why), std::string::npos) << value;
    EXPECT_EQ(std::count(value.begin(), value.end(), '\x1b'), 0);
  }
  // One warning for each hold; one for each notice that could not go.
  int held_entries = 0;
  int notice_failures = 0;
  for (const testing::Entry& entry : testing::ServiceEntries()) {
    held_entries += entry.text.rfind("Held message #1 (sender: Spam", 0) == 0 ||
                    entry.text.rfind("Held message #1 (sender: Big", 0) == 0;
    notice_failures += entry.text.rfind("The notice of message #", 0) == 0;
  }
  EXPECT_EQ(held_entries, test.held);
  EXPECT_EQ(notice_failures, test.refused_recipient.empty() ? 0 : kPasses);

  // Once the server no longer lists it, its record is forgotten.
  {
    T_Pop3 client;
    TConnectionSettings server;
    server.Hostname = pop3_.address();
    server.Port = pop3_.port();
    client.Configure(server);
    client.SetLogin(pop3_.user(), pop3_.password());
    client.Open();
    client.DeleteMessage(1);
    client.Close();
  }
  Pass();
  EXPECT_EQ(TActivity(kKey).ReadHeldCount(), 0);
}

const std::string kControlRefusal = "554 5.7.1 Bad\\x1b[2J\\x07 content";

INSTANTIATE_TEST_SUITE_P(
    CannotGo, HeldTest,
    ::testing::Values(HeldCase{"RefusedHeld", true, TCannotGo::RefusedAtDataEnd, kRefusal, "", "",
                               1, 1, 1, kRefusal},
                      HeldCase{"RefusedTriedAtEveryPass", false, TCannotGo::RefusedAtDataEnd,
                               kRefusal, "", "", 0, 0, kPasses, ""},
                      HeldCase{"OversizedHeld", true, TCannotGo::Oversized, kRefusal, "", "", 1, 1,
                               0, "Message 2 of "},
                      HeldCase{"OversizedLeftAtEveryPass", false, TCannotGo::Oversized, kRefusal,
                               "", "", 0, 0, 0, ""},
                      HeldCase{"NoticeToAPostmaster", true, TCannotGo::RefusedAtDataEnd, kRefusal,
                               "postmaster@example.org", "", 1, 1, 1, kRefusal},
                      HeldCase{"NoticeRefusedNotHeld", true, TCannotGo::RefusedAtDataEnd, kRefusal,
                               "nobody@example.org", "nobody@example.org", 0, 0, kPasses, ""},
                      HeldCase{"FullMailboxTriedAtEveryPass", true, TCannotGo::RefusedAtDataEnd,
                               "552 5.2.2 Mailbox full", "", "", 0, 0, kPasses, ""},
                      HeldCase{"ControlBytesShownEscaped", true, TCannotGo::RefusedAtDataEnd,
                               kControlRefusal, "", "", 1, 1, 1,
                               "554 5.7.1 Bad\\x1b[2J\\x07 content"}),
    [](const ::testing::TestParamInfo<HeldCase>& info) { return info.param.name; });

// A kill after the destination accepted the notice and before the record was written leaves
// the store as it was before the notice: the next pass finds the message refused again and
// sends one notice more, then holds it; the message itself never leaves the server.
TEST_F(HeldServers, AHoldForgottenAfterItsNoticeCostsOneNoticeMoreAndNoMessage) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  KESTRIN_REQUIRE_SERVER(SmtpServer);
  StartServers({"", true, TCannotGo::RefusedAtDataEnd, kRefusal, "", "", 0, 0, 0, ""});
  Pass();
  ASSERT_EQ(Notices().size(), 1u);
  ASSERT_EQ(HeldValues().size(), 1u);
  {
    TSafeRegistry registry;
    registry.DeleteKey(std::string(kActivityKey) + "\\" + kKey + "\\" + kHeldKey);
  }
  for (int pass = 0; pass < kPasses; ++pass) Pass();
  EXPECT_EQ(Notices().size(), 2u);
  EXPECT_EQ(TActivity(kKey).ReadHeldCount(), 1);
  EXPECT_EQ(pop3_.Mailbox(), std::vector<std::string>{Refused()});
  EXPECT_EQ(retrieved_, 2 + 2);
}

// Postfix refusing a message over its own size limit at the end of its data (552 5.3.4): held
// with one notice, which Postfix delivers; the others delivered; no notice again later.
TEST_F(HeldServers, AMessageOverPostfixsSizeLimitIsHeldWithOneNotice) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  KESTRIN_REQUIRE_SERVER(testing::PostfixServer);
  constexpr std::int64_t kLimit = 16 * 1024;
  std::string big = "From: Big Sender <big@example.net>\nSubject: too large\n\n";
  while (big.size() <= 2 * kLimit) big += std::string(79, 'y') + "\n";
  pop3_.AddMessage(Goes(1));
  pop3_.AddMessage(big);
  pop3_.AddMessage(Goes(3));
  pop3_.Start();
  testing::PostfixServer postfix;
  postfix.StartWithSizeLimit(kLimit);
  accounts_ = std::make_unique<testing::TestAccounts>(kKey, pop3_.address(), pop3_.port(),
                                                      "127.0.0.1", postfix.port());
  accounts_->mailbox.Login = pop3_.user();
  accounts_->mailbox.Password = pop3_.password();
  accounts_->mailbox.HoldRefused = true;
  for (int pass = 0; pass < kPasses; ++pass) Pass();

  postfix.AwaitMessages(3);
  postfix.AwaitEmptyQueue();
  const std::vector<StoredMessage> stored = postfix.Messages();
  ASSERT_EQ(stored.size(), 3u);
  int notices = 0;
  for (const StoredMessage& message : stored) {
    if (message.bytes.find(std::string("Subject: ") + kNoticeSubject) == std::string::npos)
      continue;
    ++notices;
    EXPECT_NE(message.bytes.find("\nWhy: 552 5.3.4 "), std::string::npos) << message.bytes;
    EXPECT_NE(message.bytes.find("\nSender: Big Sender <big@example.net>"), std::string::npos);
  }
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(pop3_.Mailbox(), std::vector<std::string>{big});
  EXPECT_EQ(TActivity(kKey).ReadHeldCount(), 1);
  EXPECT_EQ(retrieved_, 3);
}

// A refused envelope is no refusal for good: it names the recipient, and every message meets it.
// Nothing is held and no notice goes, even with a notice address the destination takes; every
// message stays for the next pass.
TEST_F(HeldServers, ARefusedRecipientHoldsNothing) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  KESTRIN_REQUIRE_SERVER(SmtpServer);
  StartServers({"", true, TCannotGo::RefusedAtDataEnd, kRefusal, "postmaster@example.org",
                "dest@example.org", 0, 0, 0, ""});
  for (int pass = 0; pass < kPasses; ++pass) Pass();
  EXPECT_TRUE(smtp_.Messages().empty());
  EXPECT_EQ(pop3_.Mailbox().size(), 3u);
  EXPECT_EQ(TActivity(kKey).ReadHeldCount(), 0);
}

// Scripted servers: a POP3 mailbox of one message (with the unique id `uidl`, or none), whose
// data end the destination answers with `data_end`.
struct TScripted {
  FakeServer pop3;
  FakeServer smtp;
  testing::TestAccounts accounts;
  TScripted(const std::string& uidl, testing::Step data_end)
      : pop3({{Send("+OK ready\r\n+OK user\r\n+OK pass\r\n+OK\r\n1 100\r\n.\r\n" + uidl +
                    "+OK\r\nFrom: ann@example.org\r\nSubject: s\r\n.\r\n" +
                    "+OK\r\nFrom: ann@example.org\r\n\r\nbody\r\n.\r\n+OK bye\r\n")}}),
        smtp({{Send("220 hi\r\n250 hello\r\n250 sender ok\r\n250 rcpt ok\r\n354 go\r\n"),
               data_end}}),
        accounts(kKey, "127.0.0.1", pop3.port(), "127.0.0.1", smtp.port()) {
    accounts.mailbox.HoldRefused = true;
  }
  void Run() {
    TMailTransfer job(&testing::kServiceEvents, testing::Settings(20), accounts.destination,
                      accounts.mailbox);
    job.Run();
    pop3.Wait();
    smtp.Wait();
  }
};

int Count(const std::string& text, const std::string& part) {
  int count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// Without unique ids nothing tells the message apart at the next pass: it is not held, no
// notice goes (it would go at every pass), it stays, and a warning says why.
using ScriptedHeldTest = testing::TempRootTest;

TEST_F(ScriptedHeldTest, WithoutUniqueIdsARefusedMessageIsTriedAtEveryPassAndAWarningSaysWhy) {
  TScripted servers("-ERR no unique ids\r\n", Send("554 5.7.1 refused\r\n221 bye\r\n"));
  servers.Run();
  EXPECT_EQ(Count(servers.smtp.received(), "MAIL FROM"), 1) << servers.smtp.received();
  EXPECT_EQ(Count(servers.pop3.received(), "DELE"), 0) << servers.pop3.received();
  EXPECT_EQ(TActivity(kKey).ReadHeldCount(), 0);
  int warnings = 0;
  for (const testing::Entry& entry : testing::ServiceEntries())
    warnings += entry.text ==
                "Message #0 from mailbox 'joe' on 127.0.0.1 can never go (554 5.7.1 refused), "
                "but it cannot be held: the server gives no unique ids (UIDL) to remember it by, "
                "so it is tried again at every pass.";
  EXPECT_EQ(warnings, 1) << ::testing::PrintToString(testing::ServiceEntries());
}

// A held message that follows one that goes is neither asked for nor announced ahead while that
// one ends: its RETR and its envelope never go.
TEST_F(ScriptedHeldTest, AHeldMessageIsNeitherAskedForNorSentAhead) {
  TActivity(kKey).RecordHeld("uid-b", "554 5.7.1 refused");
  FakeServer pop3(
      {{Send("+OK ready\r\n+OK user\r\n+OK pass\r\n+OK\r\n1 100\r\n2 100\r\n.\r\n"
             "+OK\r\n1 uid-a\r\n2 uid-b\r\n.\r\n+OK\r\nPIPELINING\r\n.\r\n"
             "+OK\r\nFrom: ann@example.org\r\n.\r\n+OK\r\nFrom: bob@example.org\r\n.\r\n"
             "+OK\r\nFrom: ann@example.org\r\n\r\nbody\r\n.\r\n+OK deleted\r\n+OK bye\r\n")}});
  FakeServer smtp(
      {{Send("220 hi\r\n250-hello\r\n250 PIPELINING\r\n250 sender ok\r\n250 rcpt ok\r\n"
             "354 go\r\n250 queued\r\n221 bye\r\n")}});
  testing::TestAccounts accounts(kKey, "127.0.0.1", pop3.port(), "127.0.0.1", smtp.port());
  accounts.mailbox.HoldRefused = true;
  TMailTransfer job(&testing::kServiceEvents, testing::Settings(20), accounts.destination,
                    accounts.mailbox);
  job.Run();
  pop3.Wait();
  smtp.Wait();
  EXPECT_EQ(Count(pop3.received(), "RETR"), 1) << pop3.received();
  EXPECT_NE(pop3.received().find("RETR 1\r\nDELE 1\r\nQUIT\r\n"), std::string::npos)
      << pop3.received();
  EXPECT_EQ(Count(smtp.received(), "MAIL FROM"), 1) << smtp.received();
  EXPECT_EQ(TActivity(kKey).ReadHeld(), std::set<std::string>{"uid-b"});
  EXPECT_TRUE(testing::Failures(kKey).empty()) << ::testing::PrintToString(testing::Failures(kKey));
}

// A refusal that never ends (lines without end, or a line without end) is no answer at all:
// the session ends, nothing is held, no notice goes, and the message stays for the next pass.
class EndlessRefusalTest : public testing::TempRootTest,
                           public ::testing::WithParamInterface<const char*> {};

TEST_P(EndlessRefusalTest, IsNoRefusalForGood) {
  TScripted servers("+OK\r\n1 uid-a\r\n.\r\n", testing::SendEndless(GetParam()));
  servers.Run();
  EXPECT_EQ(Count(servers.pop3.received(), "DELE"), 0) << servers.pop3.received();
  EXPECT_EQ(TActivity(kKey).ReadHeldCount(), 0);
  // The one failure of the pass: no notice was tried (its session would have found no server).
  const auto failures = testing::Failures(kKey);
  ASSERT_EQ(failures.size(), 1u) << ::testing::PrintToString(failures);
  EXPECT_EQ(failures.begin()->first, "ELimitExceeded");
  EXPECT_EQ(failures.begin()->second.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Refusal, EndlessRefusalTest,
                         ::testing::Values("554-5.7.1 refused, and refused again\r\n",
                                           "554 5.7.1 refused and refused and refused "));

}  // namespace
}  // namespace kestrin
