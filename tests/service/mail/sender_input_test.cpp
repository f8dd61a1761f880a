// What a sender writes into a message (its bytes, its From header) reaches the destination as
// written and steers nothing: not where the mailbox's data ends, not what the POP3 server is
// asked next, not what MAIL FROM carries. And a server that takes commands ahead but loses its
// place costs a message one pass, never the message. Whole jobs against the scripted server and
// Dovecot, delivering into aiosmtpd, which stores what it accepted byte for byte.
#include <gtest/gtest.h>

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
using testing::Entry;
using testing::Expect;
using testing::ExpectStart;
using testing::FakeServer;
using testing::Script;
using testing::Send;
using testing::SendInPieces;
using testing::SmtpServer;
using testing::StoredMessage;
using testing::Then;

constexpr char kKey[] = "{5E0D7C1A-93B2-4E8F-A6D1-0C4B2F7E9A31}";
constexpr uint16_t kInformation = 4;
constexpr uint32_t kInformationId = 0x40020001;

// The message as the destination stored it, without the "Received:" line the job put on top.
std::string Body(const StoredMessage& stored) {
  return stored.bytes.substr(stored.bytes.find("\r\n") + 2);
}

// Runs one job over the whole mailbox, as the worker drives it.
void RunJob(testing::TestAccounts& accounts, bool verbose = false) {
  TMailTransfer job(&testing::kServiceEvents, testing::Settings(2, verbose), accounts.destination,
                    accounts.mailbox);
  job.Run();
}

// Login as joe and the listing of two messages of the given sizes, without unique ids, from a
// server that takes no commands ahead.
Script LoginTwo(std::size_t first_size) {
  return {Send("+OK ready\r\n"),
          Expect("USER joe"),
          Send("+OK\r\n"),
          Expect("PASS secret"),
          Send("+OK\r\n"),
          Expect("LIST"),
          Send("+OK\r\n1 " + std::to_string(first_size) + "\r\n2 60\r\n.\r\n"),
          Expect("UIDL"),
          Send("-ERR no ids\r\n")};
}

const std::string kSecond = "Subject: second\r\n\r\nthe second message, whole\r\n";

// Cuts at each position where `piece` starts and just after its first byte: the pieces go in
// writes of their own, so the client meets the line in two reads.
std::vector<std::size_t> CutsAround(const std::string& bytes, const std::string& piece) {
  std::vector<std::size_t> cuts;
  for (std::size_t at = bytes.find(piece); at != std::string::npos; at = bytes.find(piece, at + 1))
    for (std::size_t cut : {at, at + 1, at + 2})
      if (cuts.empty() || cut > cuts.back()) cuts.push_back(cut);
  return cuts;
}

struct BodyCase {
  const char* name;
  std::string wire;       // the data of RETR 1 as the server sends it, before its "." CR LF
  std::string delivered;  // what the destination must store
  bool cut = false;       // sent in pieces cut around each CR that comes before a dot
};

void PrintTo(const BodyCase& c, std::ostream* out) { *out << c.name; }

// Lines shaped like a POP3 exchange: had the first message ended at its "\r." line, this would
// have been taken for the answer to RETR 2 and a forged second message, and DELE 2 would have
// deleted the real one undelivered.
const std::string kForged = "+OK 60 octets\r\nSubject: forged\r\n\r\nnot the second message\r\n";

std::string ManyDotLines() {
  // Lines of many lengths, each followed by a line of CR and a dot, so that some of them meet
  // the edges of the reads whatever sizes the reads take.
  std::string wire = "Subject: blocks\r\n\r\n";
  for (int n = 0; wire.size() < 300000; ++n)
    wire += std::string(static_cast<std::size_t>(n * 37 % 2000), 'a' + n % 26) + "\r\n\r.\r\n";
  return wire;
}

std::string WithoutStrayCrs(const std::string& wire) {
  std::string text;
  for (std::size_t i = 0; i < wire.size(); ++i)
    if (wire[i] != '\r' || (i + 1 < wire.size() && wire[i + 1] == '\n')) text += wire[i];
  return text;
}

const BodyCase kBodyCases[] = {
    {"CarriageReturnAndDot", "Subject: a\r\n\r\nbefore\r\n\r.\r\nafter\r\n",
     "Subject: a\r\n\r\nbefore\r\n.\r\nafter\r\n"},
    {"CarriageReturnDotAndAForgedExchange",
     "Subject: b\r\n\r\nbefore\r\n\r.\r\n" + kForged + "\r.\r\nrest\r\n",
     "Subject: b\r\n\r\nbefore\r\n.\r\n" + kForged + ".\r\nrest\r\n"},
    {"DotEndedByLineFeedAlone", "Subject: c\r\n\r\nbefore\r\n.\nafter\r\n",
     "Subject: c\r\n\r\nbefore\r\n.\r\nafter\r\n"},
    {"DotAndTwoCarriageReturns", "Subject: d\r\n\r\n.\r\r\nafter\r\n",
     "Subject: d\r\n\r\n.\r\nafter\r\n"},
    {"CarriageReturnBeforeADottedLine", "Subject: e\r\n\r\n\r.hidden\r\n\r..\r\n",
     "Subject: e\r\n\r\n.hidden\r\n..\r\n"},
    {"LinesTheServerStuffed", "Subject: f\r\n\r\n..\r\n...x\r\n..\r\n",
     "Subject: f\r\n\r\n.\r\n..x\r\n.\r\n"},
    {"DotLinesCutBetweenReads", "Subject: g\r\n\r\none\r\n\r.\r\n" + kForged + "\r.\r\nend\r\n",
     "Subject: g\r\n\r\none\r\n.\r\n" + kForged + ".\r\nend\r\n", true},
    {"DotLinesAtTheEdgesOfBlocks", ManyDotLines(), WithoutStrayCrs(ManyDotLines())},
    {"ALineLongerThanABlock", "Subject: h\r\n\r\n" + std::string(200000, 'x') + "\r\n\r.\r\n",
     "Subject: h\r\n\r\n" + std::string(200000, 'x') + "\r\n.\r\n"},
};

class SenderInputTest : public testing::TempRootTest {};

class HostileBodyTest : public testing::TempRootTest,
                        public ::testing::WithParamInterface<BodyCase> {};

TEST_P(HostileBodyTest, TheMessageArrivesWholeAndTheNextOneUntouched) {
  KESTRIN_REQUIRE_SERVER(SmtpServer);
  const BodyCase& c = GetParam();
  SmtpServer smtp;
  smtp.Start();
  const std::string retr = "+OK\r\n" + c.wire + ".\r\n";
  const Script pop3 = Then(
      Then(LoginTwo(c.wire.size()),
           {Expect("CAPA"), Send("+OK\r\n.\r\n"), Expect("TOP 2 1"),
            Send("+OK\r\nSubject: second\r\n.\r\n"), Expect("TOP 1 1"),
            Send("+OK\r\nSubject: first\r\n.\r\n"), Expect("RETR 1"),
            c.cut ? SendInPieces(retr, CutsAround(retr, "\r.")) : Send(retr)}),
      {Expect("RETR 2"), Send("+OK\r\n" + kSecond + ".\r\n"), Expect("DELE 1"), Send("+OK\r\n"),
       Expect("DELE 2"), Send("+OK\r\n"), Expect("QUIT"), Send("+OK bye\r\n")});
  FakeServer server({pop3});
  testing::TestAccounts accounts(kKey, "127.0.0.1", server.port(), "127.0.0.1", smtp.port());
  RunJob(accounts);
  server.Wait();

  EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
  const std::vector<StoredMessage> stored = smtp.Messages();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_TRUE(Body(stored[0]) == c.delivered) << Body(stored[0]).substr(0, 300);
  EXPECT_EQ(Body(stored[1]), kSecond);
  EXPECT_TRUE(testing::ServiceEntries().empty())
      << ::testing::PrintToString(testing::ServiceEntries());
  EXPECT_TRUE(testing::Failures(kKey).empty());
}

INSTANTIATE_TEST_SUITE_P(Bodies, HostileBodyTest, ::testing::ValuesIn(kBodyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The same kinds of lines stored in a real server's mailbox, with LF and with CR LF line ends:
// Dovecot sends them as the sender wrote them, and the destination gets them whole.
TEST_F(SenderInputTest, DotLinesStoredInDovecotArriveWhole) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  KESTRIN_REQUIRE_SERVER(SmtpServer);
  struct Stored {
    std::string bytes;
    std::string delivered;
  };
  const std::string dots = "Subject: dots\n\nbefore\n\r.\n+OK 60 octets\nforged\n\r.\nrest\n";
  const std::string dots_delivered =
      "Subject: dots\r\n\r\nbefore\r\n.\r\n+OK 60 octets\r\nforged\r\n.\r\nrest\r\n";
  const std::string hidden = "Subject: hidden\n\n\r.hidden\n.\n..\nend\n";
  const std::string hidden_delivered = "Subject: hidden\r\n\r\n.hidden\r\n.\r\n..\r\nend\r\n";
  const std::string lf_blocks = "Subject: blocks\n\n" + [] {
    std::string lines;
    for (int n = 0; lines.size() < 300000; ++n)
      lines += std::string(static_cast<std::size_t>(n * 37 % 2000), 'a' + n % 26) + "\n\r.\n";
    return lines;
  }();
  std::string blocks_delivered;
  for (char c : lf_blocks)
    if (c == '\n')
      blocks_delivered += "\r\n";
    else if (c != '\r')
      blocks_delivered += c;
  std::vector<Stored> messages;
  for (const Stored& message : {Stored{dots, dots_delivered}, Stored{hidden, hidden_delivered},
                                Stored{lf_blocks, blocks_delivered}}) {
    messages.push_back(message);
    std::string crlf;
    for (char c : message.bytes) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    messages.push_back({crlf, message.delivered});
  }
  DovecotServer pop3;
  for (const Stored& message : messages) pop3.AddMessage(message.bytes);
  pop3.Start();
  SmtpServer smtp;
  smtp.Start();
  testing::TestAccounts accounts(kKey, "127.0.0.1", pop3.port(), "127.0.0.1", smtp.port());
  accounts.mailbox.Login = pop3.user();
  accounts.mailbox.Password = pop3.password();
  RunJob(accounts);

  const std::vector<StoredMessage> stored = smtp.Messages();
  ASSERT_EQ(stored.size(), messages.size());
  for (std::size_t n = 0; n < messages.size(); ++n)
    EXPECT_TRUE(Body(stored[n]) == messages[n].delivered) << "message " << n << ":\n"
                                                          << Body(stored[n]).substr(0, 300);
  EXPECT_TRUE(pop3.Mailbox().empty());
  EXPECT_TRUE(testing::ServiceEntries().empty())
      << ::testing::PrintToString(testing::ServiceEntries());
}

// The sender MAIL FROM names, for a From header as a sender may write it: the address when it
// is one valid mailbox, otherwise the null sender with an entry saying why.
TEST_F(SenderInputTest, OnlyOneValidAddressFromTheHeaderGoesIntoMailFrom) {
  KESTRIN_REQUIRE_SERVER(SmtpServer);
  struct Case {
    std::string from;
    std::string mail_from;
    std::string why;  // empty: no entry
  };
  const std::string not_one = "its From header holds no single valid address";
  const Case cases[] = {
      {"Alice Example <alice@example.org>", "alice@example.org", ""},
      {"=?utf-8?q?Caf=C3=A9?= <cafe@example.org>", "cafe@example.org", ""},
      {"bob@example.org (Bob)", "bob@example.org", ""},
      {"<carol@[192.0.2.7]>", "carol@[192.0.2.7]", ""},
      {"<a@example.org>\tNOTIFY=NEVER", "<>", not_one},
      {"<a@example.org>\tSIZE=1 RET=HDRS", "<>", not_one},
      {"<a@example.org\x1b>", "<>", not_one},
      {"<a@b@example.org>", "<>", not_one},
      {"<a..b@example.org>", "<>", not_one},
      {"<a@-example.org>", "<>", not_one},
      {"<caf\xe9@example.org>", "<>", not_one},
      {"<" + std::string(70, 'l') + "@example.org>", "<>", not_one},
      {"<a@example.org>" + std::string(kMaxSummaryField, ' '), "<>",
       "its From header is longer than " + std::to_string(kMaxSummaryField) + " bytes"},
  };
  SmtpServer smtp;
  smtp.Start();
  std::size_t delivered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from.substr(0, 60));
    const std::size_t entries_before = testing::ServiceEntries().size();
    FakeServer server(
        {{Send("+OK ready\r\n"), Expect("USER joe"), Send("+OK\r\n"), Expect("PASS secret"),
          Send("+OK\r\n"), Expect("LIST"), Send("+OK\r\n1 60\r\n.\r\n"), Expect("UIDL"),
          Send("-ERR no ids\r\n"), Expect("TOP 1 1"), Send("+OK\r\nFrom: " + c.from + "\r\n.\r\n"),
          Expect("RETR 1"), Send("+OK\r\nSubject: s\r\n\r\nbody\r\n.\r\n"), Expect("DELE 1"),
          Send("+OK\r\n"), Expect("QUIT"), Send("+OK\r\n")}});
    testing::TestAccounts accounts(kKey, "127.0.0.1", server.port(), "127.0.0.1", smtp.port());
    RunJob(accounts, true);
    server.Wait();
    EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
    const std::vector<StoredMessage> stored = smtp.Messages();
    ASSERT_EQ(stored.size(), ++delivered);
    EXPECT_EQ(stored.back().mail_from, c.mail_from);
    const std::vector<Entry> entries = testing::ServiceEntries();
    bool said_why = false;
    for (auto entry = entries.begin() + entries_before; entry != entries.end(); ++entry)
      said_why = said_why || entry->text ==
                                 "Message #0 from mailbox 'joe' on 127.0.0.1 goes with "
                                 "the null sender: " +
                                     c.why + ".";
    EXPECT_EQ(said_why, !c.why.empty()) << ::testing::PrintToString(entries);
  }
}

// A destination that refuses a sender from the header for good gets the message once more with
// the null sender, over the same session; refused again, the message stays with the error.
TEST_F(SenderInputTest, ASenderRefusedForGoodIsTriedOnceWithTheNullSender) {
  struct Case {
    const char* name;
    bool pipelining;
    std::string second_answer;  // to MAIL FROM: <>
    bool deleted;
  };
  const Case cases[] = {
      {"accepted, one at a time", false, "250 ok\r\n", true},
      {"accepted, envelope at once", true, "250 ok\r\n", true},
      {"refused again", false, "550 no bounces either\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t entries_before = testing::ServiceEntries().size();
    const Script pop3 = {Send("+OK ready\r\n"),
                         Expect("USER joe"),
                         Send("+OK\r\n"),
                         Expect("PASS secret"),
                         Send("+OK\r\n"),
                         Expect("LIST"),
                         Send("+OK\r\n1 60\r\n.\r\n"),
                         Expect("UIDL"),
                         Send("-ERR no ids\r\n"),
                         Expect("TOP 1 1"),
                         Send("+OK\r\nFrom: <alice@example.org>\r\n.\r\n"),
                         Expect("RETR 1"),
                         Send("+OK\r\nSubject: s\r\n\r\nbody\r\n.\r\n")};
    const Script ending =
        c.deleted ? Script{Expect("DELE 1"), Send("+OK\r\n"), Expect("QUIT"), Send("+OK\r\n")}
                  : Script{Expect("QUIT"), Send("+OK\r\n")};
    FakeServer mailbox({Then(pop3, ending)});
    Script smtp = {Send("220 hi\r\n"), Expect("EHLO " + LocalHostName()),
                   Send(c.pipelining ? "250-hello\r\n250 PIPELINING\r\n" : "250 hello\r\n"),
                   Expect("MAIL FROM: <alice@example.org>")};
    if (c.pipelining)
      smtp = Then(smtp, {Expect("RCPT TO: <dest@example.org>"), Expect("DATA"),
                         Send("550 not you\r\n503 no sender\r\n503 no sender\r\n"),
                         Expect("MAIL FROM: <>"), Expect("RCPT TO: <dest@example.org>"),
                         Expect("DATA"), Send("250 ok\r\n250 ok\r\n354 go\r\n")});
    else
      smtp = Then(smtp, {Send("550 not you\r\n"), Expect("MAIL FROM: <>"), Send(c.second_answer)});
    if (c.deleted) {
      if (!c.pipelining)
        smtp = Then(smtp, {Expect("RCPT TO: <dest@example.org>"), Send("250 ok\r\n"),
                           Expect("DATA"), Send("354 go\r\n")});
      smtp = Then(smtp, {ExpectStart("Received: from "), Expect("Subject: s"), Expect(""),
                         Expect("body"), Expect("."), Send("250 queued\r\n")});
    }
    FakeServer destination({Then(smtp, {Expect("QUIT"), Send("221 bye\r\n")})});
    testing::TestAccounts accounts(kKey, "127.0.0.1", mailbox.port(), "127.0.0.1",
                                   destination.port());
    RunJob(accounts, true);
    mailbox.Wait();
    destination.Wait();
    EXPECT_TRUE(mailbox.mismatches().empty()) << mailbox.mismatches().front();
    EXPECT_TRUE(destination.mismatches().empty()) << destination.mismatches().front();
    const std::vector<Entry> entries = testing::ServiceEntries();
    ASSERT_GE(entries.size(), entries_before + 3) << ::testing::PrintToString(entries);
    EXPECT_EQ(entries[entries_before + 2],
              (Entry{kInformation, kInformationId,
                     "127.0.0.1 refused the sender <alice@example.org> of message #0 "
                     "from mailbox 'joe' on 127.0.0.1 for good; it goes again with "
                     "the null sender."}));
    const auto failures = testing::Failures(kKey);
    if (c.deleted)
      EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    else
      EXPECT_EQ(failures.at("EProtocolError").at("no bounces either"), 1);
  }
}

// A server that offers PIPELINING and then drops every second command it was sent at once: the
// message whose envelope went out of step stays, and the next session goes one command at a
// time and delivers the next message.
TEST_F(SenderInputTest, AnEnvelopeOutOfStepKeepsItsMessageAndTheNextSessionGoesOneByOne) {
  const std::string greeting = "220 hi\r\n";
  const Script first = {Send(greeting), Expect("EHLO " + LocalHostName()),
                        Send("250-hello\r\n250 PIPELINING\r\n"), Expect("MAIL FROM: <a@x.org>"),
                        Expect("RCPT TO: <dest@example.org>"), Expect("DATA"),
                        // The answers to MAIL FROM and DATA; RCPT TO was dropped.
                        Send("250 sender ok\r\n354 go\r\n")};
  const Script second = {Send(greeting),
                         Expect("EHLO " + LocalHostName()),
                         Send("250-hello\r\n250 PIPELINING\r\n"),
                         Expect("MAIL FROM: <b@x.org>"),
                         Send("250 ok\r\n"),
                         Expect("RCPT TO: <dest@example.org>"),
                         Send("250 ok\r\n"),
                         Expect("DATA"),
                         Send("354 go\r\n"),
                         ExpectStart("Received: from "),
                         Expect("Subject: s2"),
                         Expect(""),
                         Expect("body 2"),
                         Expect("."),
                         Send("250 queued\r\n"),
                         Expect("QUIT"),
                         Send("221 bye\r\n")};
  FakeServer destination({first, second});
  const Script pop3 =
      Then(LoginTwo(60), {Expect("CAPA"), Send("+OK\r\n.\r\n"), Expect("TOP 2 1"),
                          Send("+OK\r\nFrom: <b@x.org>\r\n.\r\n"), Expect("TOP 1 1"),
                          Send("+OK\r\nFrom: <a@x.org>\r\n.\r\n"), Expect("RETR 1"),
                          Send("+OK\r\nSubject: s1\r\n\r\nbody 1\r\n.\r\n"), Expect("RETR 2"),
                          Send("+OK\r\nSubject: s2\r\n\r\nbody 2\r\n.\r\n"), Expect("DELE 2"),
                          Send("+OK\r\n"), Expect("QUIT"), Send("+OK\r\n")});
  FakeServer mailbox({pop3});
  testing::TestAccounts accounts(kKey, "127.0.0.1", mailbox.port(), "127.0.0.1",
                                 destination.port());
  RunJob(accounts);
  mailbox.Wait();
  destination.Wait();
  EXPECT_TRUE(mailbox.mismatches().empty()) << mailbox.mismatches().front();
  EXPECT_TRUE(destination.mismatches().empty()) << destination.mismatches().front();
  const auto failures = testing::Failures(kKey);
  ASSERT_EQ(failures.count("EOutOfStep"), 1u) << ::testing::PrintToString(failures);
  EXPECT_EQ(failures.at("EOutOfStep").begin()->first,
            "127.0.0.1:" + std::to_string(destination.port()) + " answered RCPT TO with 354 go");
}

// A POP3 server that offers PIPELINING and answers only every second summary asked ahead: the
// wait for the missing answers ends the session, and one more session asks one at a time.
TEST_F(SenderInputTest, SummariesOutOfStepAreAskedOneByOneInANewSession) {
  const Script login = {Send("+OK ready\r\n"),
                        Expect("USER joe"),
                        Send("+OK\r\n"),
                        Expect("PASS secret"),
                        Send("+OK\r\n"),
                        Expect("LIST"),
                        Send("+OK\r\n1 60\r\n2 60\r\n.\r\n"),
                        Expect("UIDL"),
                        Send("-ERR no ids\r\n")};
  const Script first =
      Then(login, {Expect("CAPA"), Send("+OK\r\nPIPELINING\r\n.\r\n"), Expect("TOP 2 1"),
                   Expect("TOP 1 1"), Send("+OK\r\nFrom: <b@x.org>\r\n.\r\n")});
  const Script second = Then(
      login, {Expect("TOP 2 1"), Send("+OK\r\nFrom: <b@x.org>\r\n.\r\n"), Expect("TOP 1 1"),
              Send("+OK\r\nFrom: <a@x.org>\r\n.\r\n"), Expect("RETR 1"),
              Send("+OK\r\nSubject: s1\r\n\r\nbody 1\r\n.\r\n"), Expect("RETR 2"),
              Send("+OK\r\nSubject: s2\r\n\r\nbody 2\r\n.\r\n"), Expect("DELE 1"), Send("+OK\r\n"),
              Expect("DELE 2"), Send("+OK\r\n"), Expect("QUIT"), Send("+OK\r\n")});
  FakeServer mailbox({first, second});
  FakeServer destination(
      {{Send("220 hi\r\n250 hello\r\n250 ok\r\n250 ok\r\n354 go\r\n250 queued\r\n"
             "250 ok\r\n250 ok\r\n354 go\r\n250 queued\r\n221 bye\r\n")}});
  testing::TestAccounts accounts(kKey, "127.0.0.1", mailbox.port(), "127.0.0.1",
                                 destination.port());
  RunJob(accounts);
  mailbox.Wait();
  destination.Wait();
  EXPECT_TRUE(mailbox.mismatches().empty()) << mailbox.mismatches().front();
  const auto failures = testing::Failures(kKey);
  EXPECT_EQ(failures.count("ETimeoutError"), 1u) << ::testing::PrintToString(failures);
  EXPECT_EQ(TActivity(kKey).ReadCounters().SuccessCount, 2);
}

}  // namespace
}  // namespace kestrin
