// Workers against servers that set limits: a POP3 server's LOGIN-DELAY and the response codes of
// its refusals, an SMTP server that asks to slow down in the middle of a pass. For each: what was
// delivered and deleted (nothing lost, nothing twice), what the activity record and the event log
// say, and whether the mailbox was logged in at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/u_Activity.h"
#include "platform/date_time.h"
#include "service/mail/u_JobLimits.h"
#include "tests/service/mail/job_test_support.h"
#include "tests/service/scheduler/scripted_sessions.h"
#include "tests/support/fake_server.h"
#include "tests/support/temp_root.h"

namespace kestrin {
namespace {

using namespace std::chrono_literals;
using testing::Accept;
using testing::Commands;
using testing::Dele;
using testing::Entry;
using testing::Expect;
using testing::ExpectStart;
using testing::FakeServer;
using testing::Hangup;
using testing::kQuit;
using testing::Login;
using testing::Retr;
using testing::Script;
using testing::Send;
using testing::Then;
using testing::Top;

constexpr uint16_t kInformation = 4;
constexpr uint16_t kWarning = 2;
constexpr uint16_t kError = 1;
constexpr double kSecondsPerDay = 86400.0;

// Whether `entries` holds one of `type` whose text begins with `start`.
bool HasEntry(const std::vector<Entry>& entries, uint16_t type, const std::string& start) {
  return std::any_of(entries.begin(), entries.end(), [&](const Entry& entry) {
    return entry.type == type && entry.text.rfind(start, 0) == 0;
  });
}

int CountOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

std::string StateOf(const std::string& key) { return TActivity(key).ReadState().Description; }

class ServerLimitsTest : public testing::TempRootTest {};

// Two messages, and a CAPA answer (asked for their summaries) that names a login delay.
Script TwoListedWithDelay(const std::string& delay) {
  return Then(Then(Login("+OK\r\n1 50\r\n2 50\r\n.\r\n"),
                   {Expect("CAPA"),
                    Send("+OK\r\nUSER\r\nPIPELINING\r\nLOGIN-DELAY " + delay + "\r\n.\r\n")}),
              Then(Top(2, "b@x"), Top(1, "a@x")));
}

// The pass after one that met LOGIN-DELAY 3600 does not log in, also in a worker made anew (the
// service restarted): no connection, no failure, and the state says when the next login is.
TEST_F(ServerLimitsTest, ThePassAfterALoginDelayDoesNotLogIn) {
  FakeServer pop3({Then(Then(TwoListedWithDelay("3600"), Then(Retr(1), Retr(2))),
                        Then(Then(Dele(1), Dele(2)), kQuit))});
  FakeServer smtp({Accept({"250 ok\r\n"}, 2)});
  testing::TestAccounts accounts("{delayed}", "127.0.0.1", pop3.port(), "127.0.0.1", smtp.port());
  const platform::TDateTime before = platform::Now();
  testing::RunWorker(accounts, testing::Settings(5));
  pop3.Wait();
  EXPECT_EQ(CountOf(Commands(pop3.received()), "DELE 1"), 1);
  EXPECT_EQ(CountOf(Commands(pop3.received()), "DELE 2"), 1);
  const TLoginRecord record = TActivity("{delayed}").ReadLoginRecord();
  EXPECT_EQ(record.LoginDelay, 3600);
  EXPECT_GE(record.LastLogin, before);

  // The mailbox's server is gone: a login would be a failure.
  accounts.mailbox.Port = testing::ClosedPort();
  const std::size_t entries_before = testing::ServiceEntries().size();
  testing::RunWorker(accounts, testing::Settings(5, true));
  EXPECT_TRUE(testing::Failures("{delayed}").empty())
      << ::testing::PrintToString(testing::Failures("{delayed}"));
  const std::vector<Entry> all = testing::ServiceEntries();
  const std::vector<Entry> entries(all.begin() + static_cast<std::ptrdiff_t>(entries_before),
                                   all.end());
  ASSERT_EQ(entries.size(), 1u) << ::testing::PrintToString(entries);
  EXPECT_TRUE(HasEntry(entries, kInformation,
                       "Mailbox 'Home' (joe on 127.0.0.1) not logged in at this pass: its server "
                       "asks for 3600 seconds between two logins (LOGIN-DELAY); the next login is "
                       "after " +
                           ShownTime(record.LastLogin + 3600 / kSecondsPerDay)))
      << entries[0];
  EXPECT_EQ(StateOf("{delayed}"), "inactivity: next login after " +
                                      ShownTime(record.LastLogin + 3600 / kSecondsPerDay) +
                                      ": its server asks for 3600 seconds between two logins "
                                      "(LOGIN-DELAY)");
}

// Whether a pass logs in, given the delay on record and the time since the last login: the delay
// kept to is at most kMaxLoginDelay, and a last login in the future (a clock set back) does not
// hold the mailbox.
TEST_F(ServerLimitsTest, ALoginDelayIsKeptToUpToItsCap) {
  struct Case {
    int32_t delay;
    double seconds_since_login;
    bool logs_in;
  };
  const Case cases[] = {
      {3600, 10, false},        {3600, 3601, true},      {60, 61, true},
      {999999999, 3590, false}, {999999999, 3610, true}, {3600, -86400, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string key = "{delay-" + std::to_string(++n) + "}";
    SCOPED_TRACE(key + ": a delay of " + std::to_string(c.delay) + " s, " +
                 std::to_string(c.seconds_since_login) + " s after the last login");
    TActivity(key).WriteLoginRecord(
        {.LoginDelay = c.delay,
         .LastLogin = platform::Now() - c.seconds_since_login / kSecondsPerDay});
    // An empty mailbox: its session reads no CAPA answer, so the delay on record stays, counted
    // from this login.
    FakeServer pop3({Then(Login("+OK\r\n.\r\n"), kQuit)});
    const platform::TDateTime before = platform::Now();
    testing::TestAccounts accounts(key, "127.0.0.1",
                                   c.logs_in ? pop3.port() : testing::ClosedPort(), "127.0.0.1",
                                   testing::ClosedPort());
    testing::RunWorker(accounts, testing::Settings(5));
    EXPECT_TRUE(testing::Failures(key).empty()) << ::testing::PrintToString(testing::Failures(key));
    EXPECT_EQ(CountOf(Commands(pop3.received()), "USER joe"), c.logs_in ? 1 : 0);
    const TLoginRecord record = TActivity(key).ReadLoginRecord();
    EXPECT_EQ(record.LoginDelay, c.delay);
    EXPECT_EQ(record.LastLogin >= before, c.logs_in);
  }
}

// Each response code of a refused login, in the event log's text, the record and the state.
TEST_F(ServerLimitsTest, EachResponseCodeOfARefusedLoginIsTreatedAsItSays) {
  struct Case {
    const char* reply;
    uint16_t type;
    std::string entry;          // its start
    std::string failure_class;  // empty: no failure counted
    std::string state;          // its start
  };
  const std::string during = "Error during logging-in to 'joe' on 127.0.0.1: ";
  const std::string mailbox = "mailbox 'Home' (joe on 127.0.0.1)";
  const Case cases[] = {
      {"-ERR [IN-USE] locked by another session", kWarning,
       "Mailbox 'Home' (joe on 127.0.0.1) is in use by another session; it is tried again at the "
       "next pass. The server answered: -ERR [IN-USE] locked by another session",
       "", "inactivity: in use by another session since "},
      {"-ERR [LOGIN-DELAY] too soon", kWarning,
       "Mailbox 'Home' (joe on 127.0.0.1): the server refused the login as too soon after the "
       "last one; it is tried again at the next pass. The server answered: -ERR [LOGIN-DELAY] "
       "too soon",
       "",
       "inactivity: refused as too soon after the last login; it is tried again at the next "
       "pass"},
      {"-ERR [SYS/TEMP] try again later", kWarning,
       during + "The server cannot serve " + mailbox +
           " for now; it is tried again at the next pass. The server answered: -ERR [SYS/TEMP] "
           "try again later",
       "ETemporaryRefusal", "inactivity"},
      {"-ERR [SYS/PERM] account disabled", kError,
       during + "The server refuses " + mailbox +
           " for a reason that does not pass by itself; its provider must mend it. The server "
           "answered: -ERR [SYS/PERM] account disabled",
       "EPermanentRefusal", "inactivity"},
      {"-ERR [AUTH] invalid password", kError,
       during + "The server refused the login of " + mailbox + ": check the account's login",
       "ELoginRefused", "inactivity"},
      {"-ERR invalid password", kWarning, during + "-ERR invalid password", "EProtocolError",
       "inactivity"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const std::string key = "{code-" + std::to_string(++n) + "}";
    FakeServer pop3(
        {{Send("+OK ready\r\n"), Expect("USER joe"), Send("+OK\r\n"), Expect("PASS secret"),
          Send(std::string(c.reply) + "\r\n"), Expect("QUIT"), Send("+OK\r\n")}});
    testing::TestAccounts accounts(key, "127.0.0.1", pop3.port(), "127.0.0.1",
                                   testing::ClosedPort());
    const std::size_t entries_before = testing::ServiceEntries().size();
    testing::RunWorker(accounts, testing::Settings(5));
    pop3.Wait();
    EXPECT_TRUE(pop3.mismatches().empty()) << ::testing::PrintToString(pop3.mismatches());
    const std::vector<Entry> all = testing::ServiceEntries();
    const std::vector<Entry> entries(all.begin() + static_cast<std::ptrdiff_t>(entries_before),
                                     all.end());
    ASSERT_EQ(entries.size(), 1u) << ::testing::PrintToString(entries);
    EXPECT_TRUE(HasEntry(entries, c.type, c.entry)) << entries[0];
    const auto failures = testing::Failures(key);
    const TActivityCounters counters = TActivity(key).ReadCounters();
    if (c.failure_class.empty()) {
      EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
      EXPECT_FALSE(MailboxFailing(counters));
    } else {
      ASSERT_EQ(failures.size(), 1u) << ::testing::PrintToString(failures);
      EXPECT_EQ(failures.begin()->first, c.failure_class);
      EXPECT_TRUE(MailboxFailing(counters));
    }
    EXPECT_EQ(StateOf(key).rfind(c.state, 0), 0u) << StateOf(key);
  }
}

// A mailbox locked by another session, pass after pass: one warning, at the first; no failure at
// all; once a login succeeds, the next lock is news again.
TEST_F(ServerLimitsTest, AMailboxInUseWarnsOnceUntilALoginSucceeds) {
  const Script in_use = {Send("+OK ready\r\n"),
                         Expect("USER joe"),
                         Send("+OK\r\n"),
                         Expect("PASS secret"),
                         Send("-ERR [IN-USE] locked\r\n"),
                         Expect("QUIT"),
                         Send("+OK\r\n")};
  FakeServer pop3({in_use, in_use, Then(Login("+OK\r\n.\r\n"), kQuit), in_use});
  testing::TestAccounts accounts("{in-use}", "127.0.0.1", pop3.port(), "127.0.0.1",
                                 testing::ClosedPort());
  const std::size_t entries_before = testing::ServiceEntries().size();
  for (int pass = 0; pass < 4; ++pass) testing::RunWorker(accounts, testing::Settings(5));
  pop3.Wait();
  const std::vector<Entry> all = testing::ServiceEntries();
  const std::vector<Entry> entries(all.begin() + static_cast<std::ptrdiff_t>(entries_before),
                                   all.end());
  ASSERT_EQ(entries.size(), 2u) << ::testing::PrintToString(entries);
  for (const Entry& entry : entries) {
    EXPECT_EQ(entry.type, kWarning) << entry;
    EXPECT_NE(entry.text.find("is in use by another session"), std::string::npos) << entry;
  }
  EXPECT_TRUE(testing::Failures("{in-use}").empty());
  EXPECT_NE(TActivity("{in-use}").ReadLoginRecord().InUseSince, 0);
}

// An SMTP session that takes message 1 and answers the sender of message 2 with `refusal`, then
// hangs up.
Script AcceptOneThenRefuse(const std::string& refusal) {
  Script session = {Send("220 hi\r\n250 hello\r\n250 ok\r\n250 ok\r\n354 go\r\n")};
  // EHLO, MAIL, RCPT, DATA, then the "Received:" line, three lines of message 1 and its dot.
  for (int line = 0; line < 9; ++line) session.push_back(ExpectStart(""));
  return Then(session,
              {Send("250 queued\r\n"), ExpectStart("MAIL FROM"), Send(refusal + "\r\n"), Hangup()});
}

// A 421 in the middle of a pass: the mailbox that met it keeps message 2 on its server; another
// mailbox with the same destination is not logged in for the rest of the pass, and one with
// another destination still gets its mail.
TEST_F(ServerLimitsTest, ADestinationThatSaysSlowDownIsLeftAloneForThePassAndOthersGoOn) {
  const auto limits = std::make_shared<TServerLimits>(4);
  limits->Backoff.SetInterval(1min);
  limits->Backoff.BeginPass(TServerBackoff::TClock::now());

  FakeServer pop3_a(
      {Then(Then(testing::TwoListed(), Then(Retr(1), Retr(2))), Then(Dele(1), kQuit))});
  FakeServer busy({AcceptOneThenRefuse("421 4.7.0 too many messages, slow down")});
  testing::TestAccounts a("{slow-a}", "127.0.0.1", pop3_a.port(), "127.0.0.1", busy.port());
  testing::RunWorker(a, testing::Settings(5), limits);
  pop3_a.Wait();
  busy.Wait();
  const std::vector<std::string> deleted_a = Commands(pop3_a.received());
  EXPECT_EQ(CountOf(deleted_a, "DELE 1"), 1);
  EXPECT_EQ(CountOf(deleted_a, "DELE 2"), 0) << "message 2 stays on the server";
  EXPECT_EQ(CountOf(Commands(busy.received()), "body 1"), 1);
  EXPECT_EQ(CountOf(Commands(busy.received()), "body 2"), 0);

  // The same destination: the mailbox is not even logged in (its server is gone, the
  // destination's takes no more connections).
  testing::TestAccounts b("{slow-b}", "127.0.0.1", testing::ClosedPort(), "127.0.0.1", busy.port());
  testing::RunWorker(b, testing::Settings(5), limits);
  EXPECT_TRUE(testing::Failures("{slow-b}").empty())
      << ::testing::PrintToString(testing::Failures("{slow-b}"));
  EXPECT_EQ(
      StateOf("{slow-b}")
          .rfind("inactivity: waiting for its destination: the server "
                 "127.0.0.1 port " +
                     std::to_string(busy.port()) + " of its destination 'Relay' asked to slow down",
                 0),
      0u)
      << StateOf("{slow-b}");

  // Another destination takes its mail.
  FakeServer pop3_c({Then(Then(Then(Login("+OK\r\n1 50\r\n.\r\n"), Top(1, "c@x")), Retr(1)),
                          Then(Dele(1), kQuit))});
  FakeServer other({Accept()});
  testing::TestAccounts c("{slow-c}", "127.0.0.1", pop3_c.port(), "127.0.0.1", other.port());
  testing::RunWorker(c, testing::Settings(5), limits);
  pop3_c.Wait();
  other.Wait();
  EXPECT_EQ(CountOf(Commands(other.received()), "body 1"), 1);
  EXPECT_EQ(CountOf(Commands(pop3_c.received()), "DELE 1"), 1);
  EXPECT_TRUE(testing::Failures("{slow-c}").empty());

  const std::vector<Entry> entries = testing::ServiceEntries();
  EXPECT_TRUE(HasEntry(entries, kWarning,
                       "The destination server 127.0.0.1 port " + std::to_string(busy.port()) +
                           " asked to slow down (4.7.0 too many messages, "
                           "slow down): no more sessions to it in this pass"))
      << ::testing::PrintToString(entries);
}

// Where the destination asks to slow down: at its greeting, or at any reply of message 2 after
// it took message 1. Each time the mailbox keeps what was not accepted, and the next mailbox
// with that destination is not logged in in this pass; a temporary refusal that concerns the
// message alone (a full mailbox) leaves the destination open to it.
TEST_F(ServerLimitsTest, EveryReplyThatSaysSlowDownBacksTheDestinationOff) {
  // Message 1 taken whole: EHLO, MAIL, RCPT and DATA answered, its five lines read, accepted.
  const auto first_taken = [](const Script& then) {
    Script session = {Send("220 hi\r\n250 hello\r\n250 ok\r\n250 ok\r\n354 go\r\n")};
    for (int line = 0; line < 9; ++line) session.push_back(ExpectStart(""));
    return Then(Then(session, {Send("250 queued\r\n")}), then);
  };
  Script data_of_message_2 = {ExpectStart("MAIL FROM"), Send("250 ok\r\n"), ExpectStart("RCPT TO"),
                              Send("250 ok\r\n"),       Expect("DATA"),     Send("354 go\r\n")};
  for (int line = 0; line < 5; ++line) data_of_message_2.push_back(ExpectStart(""));
  struct Case {
    const char* name;
    Script smtp;
    bool first_accepted;
    bool backed_off;
  };
  const Case cases[] = {
      {"421 at the greeting", {Send("421 4.7.0 too many connections\r\n"), Hangup()}, false, true},
      {"421 to MAIL FROM",
       first_taken({ExpectStart("MAIL FROM"), Send("421 4.7.0 slow down\r\n"), Hangup()}), true,
       true},
      {"451 4.7.1 to RCPT TO",
       first_taken({ExpectStart("MAIL FROM"), Send("250 ok\r\n"), ExpectStart("RCPT TO"),
                    Send("451 4.7.1 rate limit reached\r\n"), Hangup()}),
       true, true},
      {"451 4.7.0 at the end of the data",
       first_taken(Then(data_of_message_2, {Send("451 4.7.0 slow down\r\n"), Hangup()})), true,
       true},
      {"452 4.2.2 to RCPT TO, a full mailbox",
       first_taken({ExpectStart("MAIL FROM"), Send("250 ok\r\n"), ExpectStart("RCPT TO"),
                    Send("452 4.2.2 mailbox full\r\n"), Hangup()}),
       true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key_a = "{refusal-a" + std::to_string(++n) + "}";
    const std::string key_b = "{refusal-b" + std::to_string(n) + "}";
    const auto limits = std::make_shared<TServerLimits>(4);
    limits->Backoff.BeginPass(TServerBackoff::TClock::now());
    FakeServer pop3({c.first_accepted ? Then(Then(testing::TwoListed(), Then(Retr(1), Retr(2))),
                                             Then(Dele(1), kQuit))
                                      : Then(testing::TwoListed(), kQuit)});
    FakeServer busy({c.smtp});
    testing::TestAccounts a(key_a, "127.0.0.1", pop3.port(), "127.0.0.1", busy.port());
    testing::RunWorker(a, testing::Settings(5), limits);
    pop3.Wait();
    busy.Wait();
    EXPECT_TRUE(pop3.mismatches().empty()) << ::testing::PrintToString(pop3.mismatches());
    const std::vector<std::string> commands = Commands(pop3.received());
    EXPECT_EQ(CountOf(commands, "DELE 1"), c.first_accepted ? 1 : 0);
    EXPECT_EQ(CountOf(commands, "DELE 2"), 0) << "message 2 stays on the server";
    EXPECT_EQ(limits->Backoff.BackedOff("127.0.0.1", busy.port(), TServerBackoff::TClock::now())
                  .has_value(),
              c.backed_off);
    // The next mailbox with that destination: its server is gone, so a login is a failure.
    testing::TestAccounts b(key_b, "127.0.0.1", testing::ClosedPort(), "127.0.0.1", busy.port());
    testing::RunWorker(b, testing::Settings(5), limits);
    EXPECT_EQ(testing::Failures(key_b).empty(), c.backed_off)
        << ::testing::PrintToString(testing::Failures(key_b));
  }
}

}  // namespace
}  // namespace kestrin
