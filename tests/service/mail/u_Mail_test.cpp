#include "service/mail/u_Mail.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "service/net/ip_misc.h"
#include "tests/service/mail/job_test_support.h"
#include "tests/support/dead_end.h"
#include "tests/support/fake_server.h"
#include "tests/support/resolved_as.h"
#include "tests/support/temp_root.h"

namespace kestrin {
namespace {

using testing::Entry;
using testing::FakeServer;
using testing::Script;
using testing::TempRootTest;

constexpr char kKey[] = "{0D5F2A31-6C1B-4F0E-9A77-31C2B8E4D001}";
constexpr uint32_t kWarningId = 0x80020003;
constexpr uint32_t kErrorId = 0xC0020002;

// POP3 replies, written ahead of the client's commands: the client reads them in order.
const std::string kLoggedIn = "+OK ready\r\n+OK user\r\n+OK pass\r\n";
const std::string kBye = "+OK bye\r\n";

// The listing, the refusal of UIDL by a server without unique ids and, for two messages or
// more, the answer to CAPA, which the job asks before it reads their summaries.
std::string List(int count) {
  std::string reply = "+OK\r\n";
  for (int n = 1; n <= count; ++n) reply += std::to_string(n) + " 100\r\n";
  reply += ".\r\n-ERR no unique ids\r\n";
  return count > 1 ? reply + "+OK\r\nPIPELINING\r\n.\r\n" : reply;
}
std::string Data(const std::string& lines) { return "+OK\r\n" + lines + ".\r\n"; }

const std::string kMessage = "From: ann@example.com\r\nSubject: hi\r\n\r\nbody line\r\n";
// An SMTP session: the greeting, one accepted message, the answer to QUIT.
const std::string kGreeting = "220 hi\r\n250 hello\r\n";
const std::string kAccepted = "250 sender ok\r\n250 rcpt ok\r\n354 go ahead\r\n250 queued\r\n";
const std::string kQuitted = "221 bye\r\n";
const std::string kAccept = kGreeting + kAccepted + kQuitted;

// Runs the job over the whole mailbox, as the worker drives it.
void RunJob(TMailTransfer& job) { job.Run(); }

// Runs one job over the whole mailbox.
void RunJob(testing::TestAccounts& accounts, bool verbose) {
  TMailTransfer job(&testing::kServiceEvents, testing::Settings(20, verbose), accounts.destination,
                    accounts.mailbox);
  RunJob(job);
}

// A run that stops after the first message: it is forwarded, then the job logs out.
void RunFirstMessageOnly(testing::TestAccounts& accounts,
                         const std::atomic<bool>* stop_request = nullptr) {
  TMailTransfer job(&testing::kServiceEvents, testing::Settings(20), accounts.destination,
                    accounts.mailbox, stop_request);
  ASSERT_TRUE(job.OpenMailbox());
  job.ReadHeaders();
  job.ForwardMessages(nullptr, 1);
  job.CloseMailbox();
}

struct FailureCase {
  const char* name = nullptr;
  enum { kScripted, kRefused, kUnresolvable } pop3 = kScripted;
  std::string pop3_replies{};
  bool hangup = false;                      // the POP3 server closes after its replies
  std::vector<std::string> smtp_replies{};  // one per SMTP connection
  // An expected text ending in "..." matches every text that starts with what precedes it.
  std::vector<Entry> entries{};
  std::string failure_class{};    // empty: no failure
  std::string failure_message{};  // empty: any one message
  int32_t transferred = 0;
  std::vector<std::string> pop3_sent{};  // commands the POP3 server must have received
  std::vector<std::string> pop3_not_sent{};
  std::vector<std::string> smtp_sent{};
  std::vector<std::string> smtp_not_sent{};
  std::string login{};  // the mailbox's stored Login; empty: joe
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

bool Matches(const Entry& expected, const Entry& actual) {
  const std::string& text = expected.text;
  if (expected.type != actual.type || expected.id != actual.id) return false;
  if (text.size() >= 3 && text.compare(text.size() - 3, 3, "...") == 0)
    return actual.text.rfind(text.substr(0, text.size() - 3), 0) == 0;
  return text == actual.text;
}

const std::string kHost = "kestrin-no-such-host.invalid";

const FailureCase kFailureCases[] = {
    {.name = "Pop3ConnectionRefused",
     .pop3 = FailureCase::kRefused,
     // One warning names the server that could not be reached.
     .entries = {{2, kWarningId, "Mailbox 'Home' on 127.0.0.1 port ..."}},
     .failure_class = "ESocketError",
     .failure_message = "Could not connect to 127.0.0.1:..."},
    {.name = "Pop3HostUnresolvable",
     .pop3 = FailureCase::kUnresolvable,
     .entries = {{1, kErrorId,
                  "Error during logging-in to 'joe' on " + kHost + ": Couldn't resolve hostname " +
                      kHost}},
     .failure_class = "ETcpIpError",
     .failure_message = "Couldn't resolve hostname " + kHost},
    {.name = "PasswordRefused",
     .pop3_replies = "+OK ready\r\n+OK user\r\n-ERR [AUTH] invalid password\r\n" + kBye,
     // [AUTH]: the credentials were refused, an error that says so.
     .entries = {{1, kErrorId,
                  "Error during logging-in to 'joe' on 127.0.0.1: The server refused the login of "
                  "mailbox 'Home' (joe on 127.0.0.1): check the account's login and password, its "
                  "OAuth 2.0 sign-in, or whether the server wants TLS (Security). The server "
                  "answered: -ERR [AUTH] invalid password"}},
     .failure_class = "ELoginRefused",
     .failure_message = "The server refused the login of mailbox 'Home' (joe on 127.0.0.1)...",
     .pop3_not_sent = {"LIST"}},
    // A stored login that would end USER early and send DELE 1 of its own: nothing goes, the
    // message stays.
    {.name = "LoginThatWouldBreakItsLine",
     .pop3_replies = kLoggedIn + List(1) + Data("From: ann@example.com\r\n") + Data(kMessage) +
                     "+OK deleted\r\n" + kBye,
     .entries = {{1, kErrorId, "Error during logging-in to 'joe..."}},
     .failure_class = "EUnsafeCommand",
     .failure_message = "USER was not sent to 127.0.0.1:...",
     .pop3_not_sent = {"USER", "DELE", "RETR"},
     .smtp_not_sent = {"MAIL"},
     .login = "joe\r\nDELE 1"},
    {.name = "TopRefusedForOneMessage",
     .pop3_replies = kLoggedIn + List(2) + "-ERR no such header\r\n" +
                     Data("From: ann@example.com\r\nSubject: hi\r\n") + Data(kMessage) +
                     Data(kMessage) + "+OK deleted\r\n+OK deleted\r\n" + kBye,
     .smtp_replies = {kGreeting + kAccepted + kAccepted + kQuitted},  // one session for both
     .transferred = 2,
     .pop3_sent = {"TOP 2 1\r\nTOP 1 1\r\n", "DELE 1\r\n", "DELE 2\r\n"},
     .smtp_sent = {"MAIL FROM: <ann@example.com>\r\n", "MAIL FROM: <>\r\n"}},
    {.name = "RetrCutOff",
     .pop3_replies = kLoggedIn + List(1) + Data("From: ann@example.com\r\n") +
                     "+OK\r\nSubject: hi\r\n\r\nbody li",
     .hangup = true,
     .smtp_replies = {kGreeting},  // the session is opened before the download
     .entries = {{1, kErrorId,
                  "Error during downloading message (1 of 1) from 'joe' on 127.0.0.1: ..."}},
     .failure_class = "EIncompleteReply",
     .pop3_not_sent = {"DELE"}},
    {.name = "SmtpRefusesData",
     .pop3_replies =
         kLoggedIn + List(1) + Data("From: ann@example.com\r\n") + Data(kMessage) + kBye,
     .smtp_replies = {"220 hi\r\n250 hello\r\n250 ok\r\n250 ok\r\n554 5.7.1 no thanks\r\n"
                      "250 reset\r\n" +
                      kQuitted},
     .entries = {{2, kWarningId,
                  "Error during sending message (1 of 1) to dest@example.org using 127.0.0.1: "
                  "5.7.1 no thanks"}},
     .failure_class = "EProtocolError",
     .failure_message = "5.7.1 no thanks",
     .pop3_not_sent = {"DELE"},
     .smtp_sent = {"DATA\r\nRSET\r\n"},
     .smtp_not_sent = {"body line"}},
    {.name = "DeleRefused",
     .pop3_replies = kLoggedIn + List(1) + Data("From: ann@example.com\r\n") + Data(kMessage) +
                     "-ERR cannot delete\r\n" + kBye,
     .smtp_replies = {kAccept},
     .entries = {{2, kWarningId,
                  "Error during deleting message (1 of 1) from 'joe' on 127.0.0.1: "
                  "-ERR cannot delete"}},
     .failure_class = "EProtocolError",
     .failure_message = "-ERR cannot delete",
     .pop3_sent = {"DELE 1\r\n"},
     .smtp_sent = {"\r\nbody line\r\n.\r\n"}},
    {.name = "NoSenderGoesWithTheNullSender",
     .pop3_replies = kLoggedIn + List(1) + Data("X-Mailer: none\r\n") + Data(kMessage) +
                     "+OK deleted\r\n" + kBye,
     .smtp_replies = {kAccept},
     .transferred = 1,
     .pop3_sent = {"DELE 1\r\n"},
     .smtp_sent = {"MAIL FROM: <>\r\n"}},
    {.name = "SenderInCapitals",
     .pop3_replies = kLoggedIn + List(1) + Data("FROM: Ann <ann@example.com>\r\n") +
                     Data(kMessage) + "+OK deleted\r\n" + kBye,
     .smtp_replies = {kAccept},
     .transferred = 1,
     .pop3_sent = {"DELE 1\r\n"},
     .smtp_sent = {"MAIL FROM: <ann@example.com>\r\n"}},
    {.name = "DisplayNameGluedToAddress",
     .pop3_replies = kLoggedIn + List(1) + Data("From: Ann Smith<ann@example.com>\r\n") +
                     Data(kMessage) + "+OK deleted\r\n" + kBye,
     .smtp_replies = {kAccept},
     .transferred = 1,
     .pop3_sent = {"DELE 1\r\n"},
     .smtp_sent = {"MAIL FROM: <ann@example.com>\r\n"}},
};

class JobFailureTest : public TempRootTest, public ::testing::WithParamInterface<FailureCase> {
 protected:
};

TEST_P(JobFailureTest, RecordsAndLogsAsTheFailureDemands) {
  const FailureCase& c = GetParam();
  Script pop3_script = {testing::Send(c.pop3_replies)};
  if (c.hangup) pop3_script.push_back(testing::Hangup());
  // A server that the job cannot reach would wait for its client for ever.
  std::optional<FakeServer> pop3;
  if (c.pop3 == FailureCase::kScripted) pop3.emplace(std::vector<Script>{pop3_script});
  std::vector<Script> smtp_scripts;
  for (const std::string& replies : c.smtp_replies)
    smtp_scripts.push_back({testing::Send(replies)});
  FakeServer smtp(smtp_scripts);

  const std::string pop3_host = c.pop3 == FailureCase::kUnresolvable ? kHost : "127.0.0.1";
  const uint16_t pop3_port = pop3 ? pop3->port() : testing::ClosedPort();
  testing::TestAccounts accounts(kKey, pop3_host, pop3_port, "127.0.0.1", smtp.port());
  if (!c.login.empty()) accounts.mailbox.Login = c.login;
  RunJob(accounts, false);

  const std::vector<Entry> entries = testing::ServiceEntries();
  ASSERT_EQ(entries.size(), c.entries.size()) << ::testing::PrintToString(entries);
  for (std::size_t n = 0; n < entries.size(); ++n)
    EXPECT_TRUE(Matches(c.entries[n], entries[n])) << entries[n] << " is not " << c.entries[n];

  const auto failures = testing::Failures(kKey);
  if (c.failure_class.empty()) {
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
  } else {
    ASSERT_EQ(failures.size(), 1u) << ::testing::PrintToString(failures);
    ASSERT_EQ(failures.begin()->first, c.failure_class);
    const auto& messages = failures.begin()->second;
    ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(messages);
    if (!c.failure_message.empty()) {
      EXPECT_TRUE(Matches({0, 0, c.failure_message}, {0, 0, messages.begin()->first}))
          << messages.begin()->first;
    }
    EXPECT_EQ(messages.begin()->second, 1);
  }

  TActivity activity(kKey);
  const TActivityCounters counters = activity.ReadCounters();
  EXPECT_EQ(counters.SuccessCount, c.transferred);
  EXPECT_EQ(counters.FailureCount, c.failure_class.empty() ? 0 : 1);
  const TActivityState state = activity.ReadState();
  EXPECT_FALSE(state.Active);
  EXPECT_EQ(state.Description, "inactivity");

  if (pop3) pop3->Wait();
  smtp.Wait();
  const std::string pop3_received = pop3 ? pop3->received() : "";
  const std::string smtp_received = smtp.received();
  for (const std::string& text : c.pop3_sent)
    EXPECT_NE(pop3_received.find(text), std::string::npos) << "POP3 server missed " << text;
  for (const std::string& text : c.pop3_not_sent)
    EXPECT_EQ(pop3_received.find(text), std::string::npos) << "POP3 server got " << text;
  for (const std::string& text : c.smtp_sent)
    EXPECT_NE(smtp_received.find(text), std::string::npos) << "SMTP server missed " << text;
  for (const std::string& text : c.smtp_not_sent)
    EXPECT_EQ(smtp_received.find(text), std::string::npos) << "SMTP server got " << text;
  EXPECT_TRUE(testing::TempFiles().empty()) << ::testing::PrintToString(testing::TempFiles());
}

INSTANTIATE_TEST_SUITE_P(Cases, JobFailureTest, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

class JobTest : public TempRootTest {
 protected:
};

// The data the SMTP server received after DATA, up to the final ".".
std::vector<std::string> DataLines(const std::string& received) {
  std::size_t at = received.find("DATA\r\n");
  std::vector<std::string> lines;
  if (at == std::string::npos) return lines;
  at += 6;
  for (;;) {
    const std::size_t end = received.find("\r\n", at);
    if (end == std::string::npos) break;
    std::string line = received.substr(at, end - at);
    at = end + 2;
    if (line == ".") break;
    lines.push_back(line);
  }
  return lines;
}

TEST_F(JobTest, ForwardedMessageStartsWithReceivedLineAndCountsItsSize) {
  FakeServer pop3({{testing::Send(kLoggedIn + List(1) + Data("From: ann@example.com\r\n") +
                                  Data("a\r\nb\r\n") + "+OK deleted\r\n" + kBye)}});
  FakeServer smtp({{testing::Send(kAccept)}});
  testing::TestAccounts accounts(kKey, "127.0.0.1", pop3.port(), "127.0.0.1", smtp.port());
  RunJob(accounts, false);
  smtp.Wait();

  const std::vector<std::string> lines = DataLines(smtp.received());
  ASSERT_EQ(lines.size(), 3u) << smtp.received();
  EXPECT_EQ(lines[1], "a");
  EXPECT_EQ(lines[2], "b");
  const std::string& received = lines[0];
  const uint32_t address = ResolveHost("127.0.0.1");
  const std::string fixed = "Received: from " + AddressToName(address) + " ([127.0.0.1]) by " +
                            LocalHostName() + " (mbox joe) with Orvanta Kestrin/4.0 for " +
                            "<dest@example.org>; ";
  ASSERT_EQ(received.substr(0, fixed.size()), fixed);
  EXPECT_TRUE(
      std::regex_match(received.substr(fixed.size()),
                       std::regex(R"((Sun|Mon|Tue|Wed|Thu|Fri|Sat), [1-9]\d? )"
                                  R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} )"
                                  R"(\d\d:\d\d:\d\d (GMT|[+-]\d{4}))")))
      << received;

  const TActivityCounters counters = TActivity(kKey).ReadCounters();
  EXPECT_EQ(counters.SuccessCount, 1);
  EXPECT_EQ(counters.SuccessSize, static_cast<int32_t>(6 + received.size() + 2));
  EXPECT_TRUE(testing::ServiceEntries().empty());
}

// A mailbox and a destination reached over IPv6 only, named by literals with and without
// brackets: the message arrives, is deleted, and the Received line names the peer as RFC 5321
// writes an IPv6 address literal.
TEST_F(JobTest, AMailboxOverIPv6IsEmptiedAndNamedAsAnIPv6Literal) {
  if (!testing::HasIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
  FakeServer pop3({{testing::Send(kLoggedIn + List(1) + Data("From: ann@example.com\r\n") +
                                  Data("a\r\n") + "+OK deleted\r\n" + kBye)}},
                  testing::Loopback::IPv6);
  FakeServer smtp({{testing::Send(kAccept)}}, testing::Loopback::IPv6);
  testing::TestAccounts accounts(kKey, "::1", pop3.port(), "[::1]", smtp.port());
  RunJob(accounts, false);
  smtp.Wait();
  pop3.Wait();

  const std::vector<std::string> lines = DataLines(smtp.received());
  ASSERT_EQ(lines.size(), 2u) << smtp.received();
  EXPECT_EQ(lines[1], "a");
  const sockaddr_storage peer = ResolveAddresses("::1").at(0);
  const std::string name = AddressToName(peer) == "::1" ? "[IPv6:::1]" : AddressToName(peer);
  const std::string fixed =
      "Received: from " + name + " ([IPv6:::1]) by " + LocalHostName() + " (mbox joe) with ";
  EXPECT_EQ(lines[0].substr(0, fixed.size()), fixed) << lines[0];
  EXPECT_NE(pop3.received().find("DELE 1\r\n"), std::string::npos) << pop3.received();
  EXPECT_EQ(TActivity(kKey).ReadCounters().SuccessCount, 1);
  EXPECT_TRUE(testing::ServiceEntries().empty());
}

// A mailbox whose server name gives a dead address first: the job reaches the server at the
// next address (the dead one's attempt ended by the job's Timeout where it goes unanswered),
// empties the mailbox, and the Received line names the address it reached.
TEST_F(JobTest, AMailboxBehindADeadFirstAddressIsEmptiedFromTheNext) {
  if (!testing::HasIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
  using testing::DeadEnd;
  using testing::Loopback;
  using Clock = std::chrono::steady_clock;
  // Long enough for the sessions to take their course on a loaded machine.
  constexpr int kTimeout = 2;
  // What an attempt the Timeout ends may take beyond it on a loaded machine.
  constexpr double kLateness = 15;
  struct Case {
    const char* name;
    DeadEnd::Kind dead_kind;
    Loopback dead_at;
    const char* reached;
    const char* literal;
  };
  const Case cases[] = {
      {"refused at 127.0.0.1", DeadEnd::Kind::Refusing, Loopback::IPv4, "::1", "IPv6:::1"},
      {"unanswered at ::1", DeadEnd::Kind::Silent, Loopback::IPv6, "127.0.0.1", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ServerBehindDeadEnd pop3 = testing::BehindDeadEnd(
        {{testing::Send(kLoggedIn + List(1) + Data("From: ann@example.com\r\n") + Data("a\r\n") +
                        "+OK deleted\r\n" + kBye)}},
        c.dead_kind, c.dead_at);
    FakeServer smtp({{testing::Send(kAccept)}});
    testing::TestAccounts accounts(kKey, "pop.example.test", pop3.server->port(), "127.0.0.1",
                                   smtp.port());
    const Clock::time_point start = Clock::now();
    std::optional<Clock::time_point> failed_at;
    {
      TMailTransfer job(&testing::kServiceEvents, testing::Settings(kTimeout), accounts.destination,
                        accounts.mailbox);
      auto client = std::make_unique<testing::ResolvedAs<T_Pop3>>();
      client->Literals = {pop3.dead->address(), c.reached};
      client->SetStopRequest(job.POP3->StopRequest());
      client->SetMaxMessageSize(job.POP3->MaxMessageSize());
      client->SetTrace([&](const std::string& s, TTraceLevel) {
        if (!failed_at && s.rfind("Failed to open output socket", 0) == 0) failed_at = Clock::now();
      });
      job.POP3 = std::move(client);
      RunJob(job);
      // Not emptied: the servers' scripts were never played, and waiting for them would hang.
      ASSERT_EQ(job.Forwarded(), 1) << ::testing::PrintToString(testing::ServiceEntries());
      EXPECT_EQ(AddressToText(job.POP3->Peer()), c.reached);
    }
    smtp.Wait();
    pop3.server->Wait();

    const std::vector<std::string> lines = DataLines(smtp.received());
    ASSERT_EQ(lines.size(), 2u) << smtp.received();
    EXPECT_EQ(lines[1], "a");
    const sockaddr_storage reached = ResolveAddresses(c.reached).at(0);
    const std::string fixed = "Received: from " +
                              ReceivedFromName(reached, AddressToName(reached)) + " ([" +
                              c.literal + "]) by " + LocalHostName() + " (mbox joe) with ";
    EXPECT_EQ(lines[0].substr(0, fixed.size()), fixed) << lines[0];
    EXPECT_NE(pop3.server->received().find("DELE 1\r\n"), std::string::npos)
        << pop3.server->received();
    EXPECT_TRUE(testing::ServiceEntries().empty())
        << ::testing::PrintToString(testing::ServiceEntries());
    ASSERT_TRUE(failed_at) << "the dead address was not tried first";
    if (c.dead_kind == DeadEnd::Kind::Silent) {
      const double first = std::chrono::duration<double>(*failed_at - start).count();
      EXPECT_GE(first, kTimeout) << "the dead end was not silent";
      EXPECT_LT(first, kTimeout + kLateness) << "the attempt was not ended by the job's Timeout";
    }
  }
}

// Bytes a server may send in a message, and what the destination must get for them: CR
// dropped wherever it stands, LF alone ending a line, NUL kept, dot-stuffing kept, the
// timeout-prevention lines left out; and a message of several blocks, sent from the file.
TEST_F(JobTest, ForwardedBytesFollowTheLineRulesAcrossBlocks) {
  std::string sent = "From: ann@example.com\r\nSubject: odd\r\n\r\n";
  std::string expected = sent;
  const std::pair<std::string, std::string> kCases[] = {
      {"stray\rCR\r\n", "strayCR\r\n"},
      {"bare LF\n", "bare LF\r\n"},
      {"only CRs\r\r\r\n", "only CRs\r\n"},
      {std::string("nul\0inside\r\n", 13), std::string("nul\0inside\r\n", 13)},
      {"..\r\n", "..\r\n"},
      {"...three\r\n", "...three\r\n"},
      {"X-Qvt-Mail-timeout-prevention-1\r\n", ""},
      {"\r\n", "\r\n"},
      {"trailing  \r\n", "trailing  \r\n"},
  };
  for (const auto& [in, out] : kCases) {
    sent += in;
    expected += out;
  }
  for (int n = 0; n < 4000; ++n) {
    const std::string line = "line " + std::to_string(n) + std::string(70, 'x') + "\r\n";
    sent += line;
    expected += line;
  }
  sent += std::string(100000, 'L') + "\r\n";
  expected += std::string(100000, 'L') + "\r\n";
  FakeServer pop3({{testing::Send(
      kLoggedIn + "+OK\r\n1 " + std::to_string(sent.size()) + "\r\n.\r\n-ERR no unique ids\r\n" +
      Data("From: ann@example.com\r\n") + Data(sent) + "+OK deleted\r\n" + kBye)}});
  FakeServer smtp({{testing::Send(kAccept)}});
  testing::TestAccounts accounts(kKey, "127.0.0.1", pop3.port(), "127.0.0.1", smtp.port());
  RunJob(accounts, false);
  smtp.Wait();
  pop3.Wait();

  const std::string& received = smtp.received();
  const std::size_t data = received.find("DATA\r\n");
  ASSERT_NE(data, std::string::npos) << received.substr(0, 500);
  const std::size_t body = received.find("\r\n", data + 6) + 2;
  const std::size_t end = received.find("\r\n.\r\n", body);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(received.substr(body, end + 2 - body), expected);
  EXPECT_NE(pop3.received().find("DELE 1"), std::string::npos);
  EXPECT_TRUE(testing::TempFiles().empty());
}

TEST_F(JobTest, StatesAreRecordedAsTheJobMoves) {
  // A job whose headers cannot be read still logs out; the record shows where each step failed.
  FakeServer pop3({{testing::Send(kLoggedIn + List(1) + "+OK\r\nFrom: a"), testing::Hangup()}});
  testing::TestAccounts accounts(kKey, "127.0.0.1", pop3.port(), "127.0.0.1", 25);
  {
    TMailTransfer job(&testing::kServiceEvents, testing::Settings(20), accounts.destination,
                      accounts.mailbox);
    EXPECT_EQ(job.State(), TJobState::Idling);
    EXPECT_EQ(TActivity(kKey).ReadState().Description, "idling");
    EXPECT_FALSE(TActivity(kKey).ReadState().Active);
    ASSERT_TRUE(job.OpenMailbox());
    job.ReadHeaders();
    EXPECT_EQ(job.Count(), 0);
    EXPECT_EQ(job.StateText(), "getting headers from 'joe' on 127.0.0.1");
    job.CloseMailbox();
    EXPECT_EQ(job.State(), TJobState::LoggingOut);
    EXPECT_TRUE(TActivity(kKey).ReadState().Active);
    EXPECT_EQ(TActivity(kKey).ReadState().Description, "logging-out from 'joe' on 127.0.0.1");
  }
  EXPECT_EQ(TActivity(kKey).ReadState().Description, "inactivity");
  const std::vector<Entry> entries = testing::ServiceEntries();
  ASSERT_EQ(entries.size(), 1u) << ::testing::PrintToString(entries);
  EXPECT_EQ(entries[0].text.rfind("Error during getting headers from 'joe' on 127.0.0.1: ", 0), 0u)
      << entries[0];
}

// A message's steps that pass quickly need not each reach the record, but one the job stays in
// does: while the destination takes seconds over the end of the data, the record names that step.
TEST_F(JobTest, AStateThatLastsIsRecordedWhileItLasts) {
  FakeServer pop3({{testing::Send(kLoggedIn + List(1) + Data("From: ann@example.com\r\n") +
                                  Data("a\r\n") + "+OK deleted\r\n" + kBye)}});
  Script smtp_session = {testing::Send(kGreeting + "250 sender ok\r\n250 rcpt ok\r\n354 go\r\n")};
  // EHLO, MAIL, RCPT, DATA, the Received line, the message's line and the final dot.
  for (int line = 0; line < 7; ++line) smtp_session.push_back(testing::ExpectStart(""));
  smtp_session.push_back(testing::Delay(3000));
  smtp_session.push_back(testing::Send("250 queued\r\n" + kQuitted));
  FakeServer smtp({smtp_session});
  testing::TestAccounts accounts(kKey, "127.0.0.1", pop3.port(), "127.0.0.1", smtp.port());
  std::thread run([&] { RunJob(accounts, false); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string seen;
  while (seen.rfind("sending message (1 of 1)", 0) != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    seen = TActivity(kKey).ReadState().Description;
  }
  run.join();
  EXPECT_EQ(seen, "sending message (1 of 1) to dest@example.org using 127.0.0.1");
  EXPECT_EQ(TActivity(kKey).ReadCounters().SuccessCount, 1);
  EXPECT_EQ(TActivity(kKey).ReadState().Description, "inactivity");
}

TEST_F(JobTest, ARunStoppedBetweenTwoMessagesDeletesTheForwardedOneAndLogsOut) {
  // Message 2 is asked for while message 1 ends; the run stops before message 2's turn. Its
  // answer is read before DELE 1 and QUIT, message 2 stays in the mailbox.
  FakeServer pop3({{testing::Send(kLoggedIn + List(2) + Data("From: bob@example.com\r\n") +
                                  Data("From: ann@example.com\r\n") + Data(kMessage) +
                                  Data(kMessage) + "+OK deleted\r\n" + kBye)}});
  FakeServer smtp({{testing::Send(kAccept)}});
  testing::TestAccounts accounts(kKey, "127.0.0.1", pop3.port(), "127.0.0.1", smtp.port());
  ASSERT_NO_FATAL_FAILURE(RunFirstMessageOnly(accounts));
  pop3.Wait();
  smtp.Wait();
  EXPECT_NE(pop3.received().find("RETR 1\r\nRETR 2\r\nDELE 1\r\nQUIT\r\n"), std::string::npos)
      << pop3.received();
  EXPECT_EQ(smtp.received().find("MAIL FROM", smtp.received().find("MAIL FROM") + 1),
            std::string::npos);
  const TActivityCounters counters = TActivity(kKey).ReadCounters();
  EXPECT_EQ(counters.SuccessCount, 1);
  EXPECT_EQ(counters.FailureCount, 0);
  EXPECT_TRUE(testing::ServiceEntries().empty())
      << ::testing::PrintToString(testing::ServiceEntries());
  EXPECT_TRUE(testing::TempFiles().empty());
}

TEST_F(JobTest, ALargeMessageIsNotAskedForAheadOnceAStopWasRequested) {
  // Message 1 has an id, so a large message 2 would be asked for while message 1 ends; with a
  // stop requested it is not, which would read it whole for nothing.
  const std::atomic<bool> stop{true};
  FakeServer pop3({{testing::Send(
      kLoggedIn + "+OK\r\n1 100\r\n2 100000\r\n.\r\n+OK\r\n1 uid-a\r\n2 uid-b\r\n.\r\n" +
      "+OK\r\nPIPELINING\r\n.\r\n" + Data("From: bob@example.com\r\n") +
      Data("From: ann@example.com\r\n") + Data(kMessage) + "+OK deleted\r\n" + kBye)}});
  FakeServer smtp({{testing::Send(kAccept)}});
  testing::TestAccounts accounts(kKey, "127.0.0.1", pop3.port(), "127.0.0.1", smtp.port());
  ASSERT_NO_FATAL_FAILURE(RunFirstMessageOnly(accounts, &stop));
  pop3.Wait();
  smtp.Wait();
  EXPECT_NE(pop3.received().find("RETR 1\r\nDELE 1\r\nQUIT\r\n"), std::string::npos)
      << pop3.received();
  EXPECT_EQ(TActivity(kKey).ReadCounters().SuccessCount, 1);
  EXPECT_TRUE(testing::ServiceEntries().empty())
      << ::testing::PrintToString(testing::ServiceEntries());
}

// The from clause of the "Received:" line names the server by its reverse name; without one, by
// its address: an IPv4 address as it always has, an IPv6 address as its literal, since a bare
// IPv6 address is no valid name there.
TEST(ReceivedLineTest, AServerWithoutAReverseNameIsNamedByItsAddressAsTheSyntaxTakesIt) {
  const struct {
    const char* address;
    const char* looked_up;  // what AddressToName gave
    const char* from;       // the line's start
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", "Received: from 127.0.0.1 ([127.0.0.1]) by "},
      {"127.0.0.1", "localhost", "Received: from localhost ([127.0.0.1]) by "},
      {"::1", "::1", "Received: from [IPv6:::1] ([IPv6:::1]) by "},
      {"2001:db8::1", "2001:db8::1", "Received: from [IPv6:2001:db8::1] ([IPv6:2001:db8::1]) by "},
      {"::1", "ip6-localhost", "Received: from ip6-localhost ([IPv6:::1]) by "},
  };
  TPOP3Account mailbox("{m}");
  mailbox.Login = "joe";
  TSMTPAccount destination("{d}");
  destination.EMail = "dest@example.org";
  for (const auto& c : cases) {
    const sockaddr_storage peer = ResolveAddresses(c.address).at(0);
    const TReceivedNames names = {ReceivedFromName(peer, c.looked_up), AddressLiteral(peer),
                                  "relay.example.net"};
    const std::string line = ReceivedLine(names, mailbox, destination);
    EXPECT_EQ(line.substr(0, std::strlen(c.from)), c.from) << c.address << " " << c.looked_up;
    const std::string rest = "relay.example.net (mbox joe) with Orvanta Kestrin/4.0 for ";
    EXPECT_EQ(line.substr(std::strlen(c.from), rest.size()), rest) << line;
  }
}

TEST(SenderOfTest, TakesTheSenderAndSeparatesAGluedAddress) {
  const struct {
    std::string summary;
    std::string sender;
  } cases[] = {
      {"Ann Smith<ann@example.com>\x07Hello", "Ann Smith <ann@example.com>"},
      {"<ann@example.com>\x07Hello", "<ann@example.com>"},
      {"Ann Smith <ann@example.com>", "Ann Smith <ann@example.com>"},
      {"ann@example.com\x07Subject with <angle>", "ann@example.com"},
      {"a<b<c", "a <b<c"},
      {"\x07Subject only", ""},
      {"", ""},
      {"7", "7"},
  };
  for (const auto& c : cases) EXPECT_EQ(SenderOf(c.summary), c.sender) << c.summary;
}

}  // namespace
}  // namespace kestrin
