// A worker against servers that lie, stall, hang up or never stop talking. For each: what the
// SMTP server received, what the POP3 server was asked to delete (never a message that was not
// delivered), what the activity record and the event log say, and that the run ended on its own
// within the short Timeout set here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/u_Activity.h"
#include "common/u_Registry.h"
#include "common/u_SetupKeys.h"
#include "tests/service/mail/job_test_support.h"
#include "tests/service/scheduler/scripted_sessions.h"
#include "tests/support/fake_server.h"
#include "tests/support/real_servers.h"
#include "tests/support/temp_root.h"

namespace kestrin {
namespace {

using testing::Accept;
using testing::Commands;
using testing::Delay;
using testing::Dele;
using testing::Entry;
using testing::Expect;
using testing::FakeServer;
using testing::Hangup;
using testing::kPipelining;
using testing::kQuit;
using testing::kTwoListed;
using testing::Login;
using testing::Reset;
using testing::Retr;
using testing::Script;
using testing::Send;
using testing::SendEndless;
using testing::SendEndlessNumbered;
using testing::Stall;
using testing::Then;
using testing::Top;
using testing::Trickle;
using testing::TwoListed;

constexpr char kKey[] = "{hostile}";
constexpr uint16_t kWarning = 2;
constexpr uint16_t kError = 1;

struct HostileCase {
  const char* name;
  Script pop3;
  std::vector<Script> smtp = {};
  std::string recipients = "dest@example.org";
  std::vector<std::string> smtp_commands = {};  // the last commands the SMTP server received
  int sent = 0;  // messages whose data reached the SMTP server whole, accepted or not
  std::vector<std::string> deleted = {};  // DELE commands, in order
  bool quit = true;                       // the session ended with QUIT
  std::string failure_class = {};         // the one class of every failure counted
  int failures = 0;
  int forwarded = 0;                // the activity record's success count
  std::vector<Entry> entries = {};  // "..." in a text stands for any text
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

const std::string kSent =
    "sending message (1 of 1) to dest@example.org, second@example.org "
    "using 127.0.0.1: ";

// The worker's summary of a run that forwarded `count` messages.
Entry Transferred(int count) {
  return {4, 0x40020001,
          "Transfered " + std::to_string(count) +
              " message(s) from mailbox 'joe' on 127.0.0.1 to dest@example.org."};
}

// An SMTP session that takes one message's data whole (four commands and five lines) and
// answers nothing yet.
Script TakeOneMessagesData() {
  Script session = {Send("220 hi\r\n250 hello\r\n250 ok\r\n250 ok\r\n354 go\r\n")};
  for (int line = 0; line < 9; ++line) session.push_back(Expect(""));  // any line
  return session;
}

// An SMTP session that greets, as it is opened before the first download, and takes no message.
const Script kGreetOnly = {Send("220 hi\r\n250 hello\r\n221 bye\r\n")};

// The same, and it hangs up instead of answering the data's end.
Script HangUpAfterTheData() { return Then(TakeOneMessagesData(), {Hangup()}); }

// An SMTP session that accepts one message, then the sender of the next one, whose
// transaction the client then abandons.
Script AcceptOneThenASender() {
  return {
      Send("220 hi\r\n250 hello\r\n250 sender ok\r\n250 ok\r\n354 go\r\n250 queued\r\n"
           "250 sender ok\r\n250 reset\r\n221 bye\r\n")};
}

// Login to one message of 50 bytes and its summary, from a@x.
Script OneListed() { return Then(Login("+OK\r\n1 50\r\n.\r\n"), Top(1, "a@x")); }

// Two messages: message 1 goes, message 2, asked for while message 1 ends, is refused; DELE 1
// and QUIT follow. With the refusal's record.
Script SecondLocked(const std::string& listing = kTwoListed) {
  return Then(Then(Then(TwoListed(listing), Retr(1)),
                   {Expect("RETR 2"), Send("-ERR message 2 is locked\r\n")}),
              Then(Dele(1), kQuit));
}
const Entry kSecondLocked = {kWarning, 0x80020003,
                             "Error during downloading message (2 of 2) from 'joe' on 127.0.0.1: "
                             "-ERR message 2 is locked"};

// The answer to RETR of a message of about 100000 bytes, more than one block of the client's.
Script LargeRetr(int number) {
  std::string lines = "Subject: large " + std::to_string(number) + "\r\n\r\n";
  for (int n = 0; lines.size() < 100000; ++n)
    lines += "RETR " + std::to_string(n) + " and more that looks like a command\r\n";
  return {Expect("RETR " + std::to_string(number)), Send("+OK\r\n" + lines + ".\r\n")};
}

// Three messages with unique ids, message 2 of 100000 bytes: message 2, asked for while message
// 1 ends, is read whole but never sent; message 3 follows; DELE 1 and DELE 3 at the logout.
Script SecondOfThreeReadButNotSent() {
  const Script listed = Then(Then(Login("+OK\r\n1 50\r\n2 100000\r\n3 50\r\n.\r\n",
                                        "+OK\r\n1 uid-a\r\n2 uid-b\r\n3 uid-c\r\n.\r\n"),
                                  kPipelining),
                             Then(Then(Top(3, "c@x"), Top(2, "b@x")), Top(1, "a@x")));
  return Then(Then(listed, Then(Retr(1), LargeRetr(2))),
              Then(Then(Retr(3), Dele(1)), Then(Dele(3), kQuit)));
}

const HostileCase kCases[] = {
    {.name = "TextAfterTheListedSize",
     .pop3 = Then(
         Then(Then(TwoListed("+OK\r\n1 120 uid-a\r\n2 50 uid-b\r\n.\r\n"), Then(Retr(1), Retr(2))),
              Then(Dele(1), Dele(2))),
         kQuit),
     .smtp = {Accept({"250 ok\r\n"}, 2)},
     .sent = 2,
     .deleted = {"DELE 1", "DELE 2"},
     .forwarded = 2,
     .entries = {Transferred(2)}},
    {.name = "AListedSizeOfTwoToTheFortieth",
     .pop3 = Then(
         Then(TwoListed("+OK\r\n1 1099511627776\r\n2 50\r\n.\r\n"), Then(Retr(2), Dele(2))), kQuit),
     .smtp = {Accept()},
     .sent = 1,
     .deleted = {"DELE 2"},
     .failure_class = "ELimitExceeded",
     .failures = 1,
     .forwarded = 1,
     .entries = {{kError, 0xC0020002,
                  "Error during downloading message (1 of 2) from 'joe' on 127.0.0.1: Message 1 "
                  "of joe on 127.0.0.1:...is 1099511627776 bytes, more than the 268435456 bytes "
                  "allowed"},
                 Transferred(1)}},
    {.name = "RetrWithoutItsFinalDot",
     .pop3 =
         Then(TwoListed(), {Expect("RETR 1"), Send("+OK\r\nSubject: s1\r\n\r\nbody"), Hangup()}),
     .smtp = {kGreetOnly},
     .quit = false,
     .failure_class = "EIncompleteReply",
     .failures = 1,
     .entries = {{kError, 0xC0020002,
                  "Error during downloading message (1 of 2) from 'joe' on "
                  "127.0.0.1: Connection ended before the end of the reply "
                  "to RETR from 127.0.0.1:..."}}},
    {.name = "AStallAtDeleThenTheServerCatchesUp",
     // DELE 1 goes while message 2 ends; the late "+OK" and what follows are never read as an
     // answer. Message 2 is delivered but, the session having ended, not deleted.
     .pop3 = Then(Then(TwoListed(), Then(Retr(1), Retr(2))),
                  {Expect("DELE 1"), Delay(3000), Send("+OK\r\n"),
                   Send("+OK\r\nSubject: s1\r\n\r\nbody 1\r\n.\r\n")}),
     .smtp = {Accept({"250 ok\r\n"}, 2)},
     .sent = 2,
     .deleted = {"DELE 1"},
     .quit = false,
     .failure_class = "ETimeoutError",
     .failures = 1,
     .entries = {{kError, 0xC0020002,
                  "Error during deleting message (1 of 2) from 'joe' on "
                  "127.0.0.1: Timed out after 1 s waiting for the reply to "
                  "DELE from 127.0.0.1:..."},
                 Transferred(2)}},
    {.name = "ResetBetweenTwoMessages",
     // Reset once message 2 was asked for, while message 1 ends, which the destination then
     // accepts: no command of the job fails, yet the session ended before its QUIT, so that
     // message 1, delivered, stays in the mailbox. A failure, not a quiet end.
     .pop3 = Then(Then(TwoListed(), Retr(1)), {Expect("RETR 2"), Reset()}),
     .smtp = {Then(TakeOneMessagesData(),
                   {Delay(300), Send("250 queued\r\n"), Expect("QUIT"), Send("221 bye\r\n")})},
     .sent = 1,
     .quit = false,
     .failure_class = "EConnectionEnded",
     .failures = 1,
     .entries = {Transferred(1),
                 {kError, 0xC0020002,
                  "Error during logging-out from 'joe' on 127.0.0.1: The connection to "
                  "127.0.0.1:... ended before its logout (QUIT) was answered"}}},
    {.name = "TheMessageAskedForAheadRefused",
     // Asked for while message 1 ended; its refusal is message 2's, reported at its turn.
     .pop3 = SecondLocked(),
     .smtp = {AcceptOneThenASender()},
     .smtp_commands = {"MAIL FROM: <b@x>", "RSET", "QUIT"},
     .sent = 1,
     .deleted = {"DELE 1"},
     .failure_class = "EProtocolError",
     .failures = 1,
     .forwarded = 1,
     .entries = {kSecondLocked, Transferred(1)}},
    {.name = "ALargeMessageRefusedOnceItsEnvelopeWent",
     // Too large to be held, message 2 is asked for once the SMTP server took its envelope;
     // refused then, its transaction is cut off before any data (the connection dropped).
     .pop3 = Then(Then(TwoListed("+OK\r\n1 50\r\n2 100000\r\n.\r\n"), Then(Retr(1), Dele(1))),
                  Then({Expect("RETR 2"), Send("-ERR message 2 is locked\r\n")}, kQuit)),
     .smtp = {{Send("220 hi\r\n250 hello\r\n250 sender ok\r\n250 ok\r\n354 go\r\n"
                    "250 queued\r\n250 sender ok\r\n250 ok\r\n354 go\r\n")}},
     .smtp_commands = {".", "MAIL FROM: <b@x>", "RCPT TO: <dest@example.org>", "DATA"},
     .sent = 1,
     .deleted = {"DELE 1"},
     .failure_class = "EProtocolError",
     .failures = 1,
     .forwarded = 1,
     .entries = {kSecondLocked, Transferred(1)}},
    {.name = "TheSmtpServerStallsAtTheSenderOfALargeMessageAskedForAhead",
     // Message 1 has an id, so message 2, too large to be held, was asked for while message 1
     // ended. The wait for its sender's answer runs out; its bytes are read and dropped, and
     // message 3 goes over a new session.
     .pop3 = SecondOfThreeReadButNotSent(),
     .smtp = {Then(TakeOneMessagesData(),
                   {Send("250 queued\r\n"), Expect("MAIL FROM: <b@x>"), Stall()}),
              Accept()},
     .sent = 2,
     .deleted = {"DELE 1", "DELE 3"},
     .failure_class = "ETimeoutError",
     .failures = 1,
     .forwarded = 2,
     .entries = {{kError, 0xC0020002,
                  "Error during sending message (2 of 3) to dest@example.org using 127.0.0.1: "
                  "Timed out after 1 s waiting for the reply to MAIL from 127.0.0.1:..."},
                 Transferred(2)}},
    {.name = "ALargeMessageAskedForAheadWhoseSenderIsRefused",
     // Its bytes, asked for while message 1 ended, are read and dropped; message 3 gets the
     // answer to its own RETR. Message 2 stays.
     .pop3 = SecondOfThreeReadButNotSent(),
     .smtp = {{Send("220 hi\r\n250 hello\r\n250 sender ok\r\n250 ok\r\n354 go\r\n250 queued\r\n"
                    "550 not you\r\n550 no bounces either\r\n"
                    "250 sender ok\r\n250 ok\r\n354 go\r\n250 queued\r\n221 bye\r\n")}},
     .sent = 2,
     .deleted = {"DELE 1", "DELE 3"},
     .failure_class = "EProtocolError",
     .failures = 1,
     .forwarded = 2,
     .entries = {{kWarning, 0x80020003,
                  "Error during sending message (2 of 3) to dest@example.org using 127.0.0.1: "
                  "no bounces either"},
                 Transferred(2)}},
    {.name = "TheMessageAskedForAheadNeverComes",
     // The session ends before DELE 1: message 1 stays, known by its id as forwarded.
     .pop3 = Then(TwoListed(kTwoListed, "+OK\r\n1 uid-a\r\n2 uid-b\r\n.\r\n"),
                  Then(Retr(1), {Expect("RETR 2"), Stall()})),
     .smtp = {AcceptOneThenASender()},
     .smtp_commands = {"MAIL FROM: <b@x>", "RSET", "QUIT"},
     .sent = 1,
     .quit = false,
     .failure_class = "ETimeoutError",
     .failures = 1,
     .forwarded = 1,
     .entries = {{kError, 0xC0020002,
                  "Error during downloading message (2 of 2) from 'joe' on "
                  "127.0.0.1: Timed out after 1 s waiting for the reply to "
                  "RETR from 127.0.0.1:..."},
                 Transferred(1)}},
    {.name = "TheSmtpServerHangsUpAtTheDataEnd",
     // Message 2 was asked for while message 1 ended: it is still read, and goes over a new
     // session; message 1, never answered, stays in the mailbox.
     .pop3 = Then(Then(TwoListed(), Then(Retr(1), Retr(2))), Then(Dele(2), kQuit)),
     .smtp = {HangUpAfterTheData(), Accept()},
     .sent = 2,
     .deleted = {"DELE 2"},
     .failure_class = "EConnectionEnded",
     .failures = 1,
     .forwarded = 1,
     .entries = {{kError, 0xC0020002,
                  "Error during sending message (1 of 2) to dest@example.org using 127.0.0.1: "
                  "Connection ended while waiting for the reply to the end of the message data "
                  "from 127.0.0.1:..."},
                 Transferred(1)}},
    {.name = "TheSmtpServerHangsUpAtTheDataEndAndThenAtOnce",
     // Message 2, asked for while message 1 ended, meets a session that ends before its
     // greeting: its answer is still read, so message 3 gets the answer to its own RETR.
     .pop3 = Then(Then(Then(Login("+OK\r\n1 50\r\n2 50\r\n3 50\r\n.\r\n"), kPipelining),
                       Then(Then(Top(3, "c@x"), Top(2, "b@x")), Top(1, "a@x"))),
                  Then(Then(Then(Retr(1), Retr(2)), Retr(3)), Then(Dele(3), kQuit))),
     .smtp = {HangUpAfterTheData(), {Hangup()}, Accept()},
     .sent = 2,
     .deleted = {"DELE 3"},
     .failure_class = "EConnectionEnded",
     .failures = 2,
     .forwarded = 1,
     .entries = {{kError, 0xC0020002,
                  "Error during sending message (1 of 3) to dest@example.org using 127.0.0.1: "
                  "Connection ended while waiting for the reply to the end of the message data "
                  "from 127.0.0.1:..."},
                 {kError, 0xC0020002,
                  "Error during sending message (2 of 3) to dest@example.org using 127.0.0.1: "
                  "Connection ended while waiting for 127.0.0.1:..."},
                 Transferred(1)}},
    {.name = "TheMessageAskedForAheadRefusedOnceItsEnvelopeWentAhead",
     // The SMTP server offers PIPELINING and accepted DATA for message 2 before its download
     // failed: the connection is dropped rather than ending a message that is not there.
     .pop3 = SecondLocked(),
     .smtp = {{Send("220 hi\r\n250-hello\r\n250 PIPELINING\r\n250 sender ok\r\n250 ok\r\n"
                    "354 go\r\n250 queued\r\n250 sender ok\r\n250 ok\r\n354 go\r\n")}},
     .smtp_commands = {"MAIL FROM: <b@x>", "RCPT TO: <dest@example.org>", "DATA"},
     .sent = 1,
     .deleted = {"DELE 1"},
     .failure_class = "EProtocolError",
     .failures = 1,
     .forwarded = 1,
     .entries = {kSecondLocked, Transferred(1)}},
    {.name = "APipeliningServerAcceptsDataForNoRecipient",
     .pop3 = Then(OneListed(), Then(Retr(1), kQuit)),
     .smtp = {{Send("220 hi\r\n250-hello\r\n250 PIPELINING\r\n250 sender ok\r\n"
                    "550 no such user\r\n354 go\r\n")}},
     .smtp_commands = {"MAIL FROM: <a@x>", "RCPT TO: <dest@example.org>", "DATA"},
     .failure_class = "EProtocolError",
     .failures = 1,
     .entries = {{kWarning, 0x80020003,
                  "Error during sending message (1 of 1) to dest@example.org using 127.0.0.1: "
                  "no such user"}}},
    {.name = "APipeliningServerStallsAfterTheSender",
     .pop3 = Then(OneListed(), Then(Retr(1), kQuit)),
     .smtp = {{Send("220 hi\r\n250-hello\r\n250 PIPELINING\r\n250 sender ok\r\n"), Stall()}},
     .smtp_commands = {"MAIL FROM: <a@x>", "RCPT TO: <dest@example.org>", "DATA"},
     .failure_class = "ETimeoutError",
     .failures = 1,
     .entries = {{kError, 0xC0020002,
                  "Error during sending message (1 of 1) to dest@example.org using 127.0.0.1: "
                  "Timed out after 1 s waiting for the reply to RCPT from 127.0.0.1:..."}}},
    {.name = "TheNextSenderRefused",
     // Message 2 was read while its sender was checked; the refusal, also of the null sender
     // tried next, keeps it, message 1 is deleted at the logout.
     .pop3 = Then(Then(TwoListed(), Then(Retr(1), Retr(2))), Then(Dele(1), kQuit)),
     .smtp = {{Send("220 hi\r\n250 hello\r\n250 sender ok\r\n250 ok\r\n354 go\r\n250 queued\r\n"
                    "550 not you\r\n550 no bounces either\r\n221 bye\r\n")}},
     .smtp_commands = {"MAIL FROM: <b@x>", "MAIL FROM: <>", "QUIT"},
     .sent = 1,
     .deleted = {"DELE 1"},
     .failure_class = "EProtocolError",
     .failures = 1,
     .forwarded = 1,
     .entries = {{kWarning, 0x80020003,
                  "Error during sending message (2 of 2) to dest@example.org using 127.0.0.1: "
                  "no bounces either"},
                 Transferred(1)}},
    {.name = "TheSmtpServerHangsUpAtTheNextSender",
     // It accepted message 1 and hangs up once MAIL FROM for message 2 came.
     .pop3 = Then(Then(TwoListed(), Then(Retr(1), Retr(2))), Then(Dele(1), kQuit)),
     .smtp = {Then(TakeOneMessagesData(),
                   {Send("250 queued\r\n"), Expect("MAIL FROM: <b@x>"), Hangup()})},
     .sent = 1,
     .deleted = {"DELE 1"},
     .failure_class = "EConnectionEnded",
     .failures = 1,
     .forwarded = 1,
     .entries = {{kError, 0xC0020002,
                  "Error during sending message (2 of 2) to dest@example.org using 127.0.0.1: "
                  "Connection ended while waiting for the reply to MAIL from 127.0.0.1:..."},
                 Transferred(1)}},
    {.name = "QuitRefusedAfterTheLastDele",
     // The last message's DELE goes at the logout, before QUIT, whose refusal is the logout's.
     .pop3 = Then(OneListed(),
                  Then(Then(Retr(1), Dele(1)), {Expect("QUIT"), Send("-ERR cannot commit\r\n")})),
     .smtp = {Accept()},
     .sent = 1,
     .deleted = {"DELE 1"},
     .failure_class = "EProtocolError",
     .failures = 1,
     .forwarded = 1,
     .entries = {Transferred(1),
                 {kWarning, 0x80020003,
                  "Error during logging-out from 'joe' on 127.0.0.1: -ERR cannot commit"}}},
    {.name = "AnEndlessGreeting",
     .pop3 = {SendEndless("+OK greetings and more greetings ")},
     .quit = false,
     .failure_class = "ELimitExceeded",
     .failures = 1,
     .entries = {{kError, 0xC0020002,
                  "Error during logging-in to 'joe' on 127.0.0.1: A line "
                  "longer than 65536 bytes in 127.0.0.1:..."}}},
    {.name = "AnEndlessStatusLine",
     .pop3 = Then(Login("+OK\r\n1 50\r\n.\r\n"),
                  {Expect("TOP 1 1"), SendEndless("+OK and on and on ")}),
     .quit = false,
     .failure_class = "ELimitExceeded",
     .failures = 1,
     .entries = {{kError, 0xC0020002,
                  "Error during getting headers from 'joe' on 127.0.0.1: A "
                  "line longer than 65536 bytes in the reply to TOP from "
                  "127.0.0.1:..."}}},
    {.name = "EndlessCapabilities",
     // Cut once it holds more than any server names, not when the reply's time runs out.
     .pop3 = Then(Login("+OK\r\n1 50\r\n2 50\r\n.\r\n"),
                  {Expect("CAPA"), Send("+OK\r\n"), SendEndless("SASL PLAIN\r\n")}),
     .quit = false,
     .failure_class = "ELimitExceeded",
     .failures = 1,
     .entries = {{kError, 0xC0020002,
                  "Error during getting headers from 'joe' on 127.0.0.1: "
                  "The answer to CAPA from 127.0.0.1:...holds more than 256 "
                  "lines"}}},
    {.name = "EndlessDistinctUniqueIds",
     // One message listed, then "1 uid-1", "1 uid-2", ... without end: each distinct id used to
     // be kept until the reply's time ran out (3.5 GB in 20 s). Cut after one line for the
     // message and the slack; the session ends before anything is downloaded or deleted.
     .pop3 = Then(Login("+OK\r\n1 50\r\n.\r\n", "+OK\r\n"), {SendEndlessNumbered("1 uid-#\r\n")}),
     .quit = false,
     .failure_class = "ELimitExceeded",
     .failures = 1,
     .entries = {{kError, 0xC0020002,
                  "Error during logging-in to 'joe' on 127.0.0.1: The answer "
                  "to UIDL from 127.0.0.1:...holds more than 17 lines for 1 "
                  "listed message(s)"}}},
    {.name = "AnEndlessEhloAnswer",
     // Nothing is downloaded for a destination whose session could not be opened.
     .pop3 = Then(OneListed(), kQuit),
     .smtp = {{Send("220 hi\r\n"), SendEndless("250-SIZE 1000000\r\n")}},
     .failure_class = "ELimitExceeded",
     .failures = 1,
     .entries = {{kError, 0xC0020002,
                  "Error during sending message (1 of 1) to dest@example.org using 127.0.0.1: A "
                  "reply of more than 256 lines in the reply to EHLO from 127.0.0.1:..."}}},
    {.name = "AFailedResetEndsTheSession",
     // Message 1's recipient refused for now, and the RSET that abandons it refused too: the
     // session is in a state nobody knows, so message 2 goes over a new one.
     .pop3 = Then(Then(TwoListed(), Then(Retr(1), Retr(2))), Then(Dele(2), kQuit)),
     .smtp = {{Send("220 hi\r\n250 hello\r\n250 sender ok\r\n450 try later\r\n"
                    "500 what reset\r\n")},
              Accept()},
     .sent = 1,
     .deleted = {"DELE 2"},
     .failure_class = "EProtocolError",
     .failures = 1,
     .forwarded = 1,
     .entries = {{kWarning, 0x80020003,
                  "Error during sending message (1 of 2) to dest@example.org using 127.0.0.1: "
                  "try later"},
                 Transferred(1)}},
    {.name = "AnEndlessRetr",
     .pop3 = Then(OneListed(),
                  {Expect("RETR 1"), Send("+OK\r\nSubject: s\r\n\r\n"), SendEndless("data ")}),
     .smtp = {kGreetOnly},
     .quit = false,
     .failure_class = "ELimitExceeded",
     .failures = 1,
     .entries = {{kError, 0xC0020002,
                  "Error during downloading message (1 of 1) from 'joe' on "
                  "127.0.0.1: Message 1 of joe on 127.0.0.1:...grew beyond "
                  "the 65636 bytes allowed"}}},
    {.name = "EndlessLinesWithinAnAnnouncedSize",
     .pop3 =
         Then(OneListed(), {Expect("RETR 1"), Send("+OK\r\n"), SendEndless("Subject: more\r\n")}),
     .smtp = {kGreetOnly},
     .quit = false,
     .failure_class = "ELimitExceeded",
     .failures = 1,
     .entries = {{kError, 0xC0020002,
                  "Error during downloading message (1 of 1) from 'joe' on "
                  "127.0.0.1: Message 1 of joe on 127.0.0.1:...grew beyond "
                  "the 65636 bytes allowed"}}},
    {.name = "OneBytePerSecond",
     .pop3 = {Trickle("+OK ready and slow\r\n", 400)},
     .quit = false,
     .failure_class = "ETimeoutError",
     .failures = 1,
     .entries = {{kError, 0xC0020002,
                  "Error during logging-in to 'joe' on 127.0.0.1: Timed out "
                  "after 1 s waiting for 127.0.0.1:..."}}},
    {.name = "ASecondRecipientRefusedForGood",
     .pop3 = Then(Then(OneListed(), Then(Retr(1), Dele(1))), kQuit),
     .smtp = {Accept({"250 ok\r\n", "550 5.1.1 no such user\r\n"})},
     .recipients = "dest@example.org, second@example.org",
     .sent = 1,
     .deleted = {"DELE 1"},
     .failure_class = "EProtocolError",
     .failures = 1,
     .forwarded = 1,
     .entries = {{kWarning, 0x80020003,
                  "Error during " + kSent +
                      "Recipient <second@example.org> refused: 550 5.1.1 no such user"},
                 {4, 0x40020001,
                  "Transfered 1 message(s) from mailbox 'joe' on 127.0.0.1 to "
                  "dest@example.org, second@example.org."}}},
    {.name = "ASecondRecipientRefusedForNow",
     .pop3 = Then(Then(OneListed(), Retr(1)), kQuit),
     .smtp = {{Send("220 hi\r\n250 hello\r\n250 sender ok\r\n250 ok\r\n450 try later\r\n"
                    "250 reset\r\n221 bye\r\n")}},
     .recipients = "dest@example.org, second@example.org",
     .smtp_commands = {"RCPT TO: <second@example.org>", "RSET", "QUIT"},
     .failure_class = "EProtocolError",
     .failures = 1,
     .entries = {{kWarning, 0x80020003, "Error during " + kSent + "try later"}}},
    {.name = "AnSmtpReplyOf20000Characters",
     .pop3 = Then(Then(OneListed(), Retr(1)), kQuit),
     .smtp = {{Send("220 hi\r\n250 hello\r\n250 sender ok\r\n250 ok\r\n354 go\r\n554 " +
                    std::string(20000, 'r') + "\r\n221 bye\r\n")}},
     .sent = 1,
     .failure_class = "EProtocolError",
     .failures = 1,
     .entries = {{kWarning, 0x80020003,
                  "Error during sending message (1 of 1) to dest@example.org using 127.0.0.1: "
                  "rrrr..."}}},
};

bool Matches(const Entry& expected, const Entry& actual) {
  if (expected.type != actual.type || expected.id != actual.id) return false;
  const std::string& text = expected.text;
  std::size_t from = 0;  // in the actual text
  std::size_t piece = 0;
  for (bool first = true;; first = false) {
    const std::size_t gap = text.find("...", piece);
    const std::string part = text.substr(piece, gap - piece);
    if (gap == std::string::npos) {
      // The last piece ends the text.
      return actual.text.size() >= from + part.size() &&
             actual.text.compare(actual.text.size() - part.size(), part.size(), part) == 0 &&
             (!first || actual.text == part);
    }
    const std::size_t found = actual.text.find(part, from);
    if (found == std::string::npos || (first && found != 0)) return false;
    from = found + part.size();
    piece = gap + 3;
  }
}

class HostileServerTest : public testing::TempRootTest,
                          public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileServerTest, NothingUndeliveredIsDeletedAndTheRunEndsWithinItsBounds) {
  const HostileCase& c = GetParam();
  FakeServer pop3({c.pop3});
  FakeServer smtp(c.smtp);
  testing::TestAccounts accounts(kKey, "127.0.0.1", pop3.port(), "127.0.0.1", smtp.port());
  accounts.destination.EMail = c.recipients;
  // The Timeout of 1 s bounds every wait: the run ends by itself.
  ASSERT_NO_FATAL_FAILURE(testing::RunWorker(accounts, testing::Settings(1)));
  pop3.Wait();
  smtp.Wait();

  const std::string smtp_received = smtp.received();
  int sent = 0;
  for (std::size_t at = 0; (at = smtp_received.find("\r\n.\r\n", at)) != std::string::npos; ++at)
    ++sent;
  EXPECT_EQ(sent, c.sent) << smtp_received.substr(0, 400);
  if (!c.smtp_commands.empty()) {
    const std::vector<std::string> commands = Commands(smtp_received);
    ASSERT_GE(commands.size(), c.smtp_commands.size());
    EXPECT_EQ(std::vector<std::string>(commands.end() - c.smtp_commands.size(), commands.end()),
              c.smtp_commands);
  }

  std::vector<std::string> deleted;
  bool quit = false;
  for (const std::string& command : Commands(pop3.received())) {
    if (command.rfind("DELE ", 0) == 0) deleted.push_back(command);
    quit = quit || command == "QUIT";
  }
  EXPECT_EQ(deleted, c.deleted);
  EXPECT_EQ(quit, c.quit);

  const auto failures = testing::Failures(kKey);
  int counted = 0;
  for (const auto& [class_name, messages] : failures) {
    EXPECT_EQ(class_name, c.failure_class);
    for (const auto& [message, count] : messages) counted += count;
  }
  EXPECT_EQ(counted, c.failures) << ::testing::PrintToString(failures);
  EXPECT_EQ(TActivity(kKey).ReadCounters().SuccessCount, c.forwarded);

  const std::vector<Entry> entries = testing::ServiceEntries();
  ASSERT_EQ(entries.size(), c.entries.size()) << ::testing::PrintToString(entries);
  for (std::size_t n = 0; n < entries.size(); ++n)
    EXPECT_TRUE(Matches(c.entries[n], entries[n]))
        << entries[n].text.substr(0, 300) << "\n is not \n"
        << c.entries[n].text;
  EXPECT_TRUE(testing::TempFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(Servers, HostileServerTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A message too large to be held passes on to the destination as it arrives. The mailbox's
// server hangs up in the middle of it: the destination's transaction is cut off before the end
// of its data, so it delivers nothing; nothing is deleted, and the next pass delivers the
// message whole, once.
TEST(StreamedMessage, CutInItsDownloadIsNeitherDeliveredNorDeletedAndGoesWholeNextPass) {
  KESTRIN_REQUIRE_SERVER(testing::SmtpServer);
  const testing::TempRoot root;
  std::string message = "From: a@x\r\nSubject: large\r\n\r\n";
  for (int n = 0; message.size() < 400000; ++n)
    message += "line " + std::to_string(n) + std::string(70, 'x') + "\r\n";
  const std::string listing = "+OK\r\n1 " + std::to_string(message.size()) + "\r\n.\r\n";
  const Script header = Then(Login(listing), Top(1, "a@x"));
  FakeServer pop3(
      {Then(header, {Expect("RETR 1"), Send("+OK\r\n" + message.substr(0, 250000)), Hangup()}),
       Then(Then(header, {Expect("RETR 1"), Send("+OK\r\n" + message + ".\r\n")}),
            Then(Dele(1), kQuit))});
  testing::SmtpServer smtp;
  smtp.Start(false);
  testing::TestAccounts accounts(kKey, "127.0.0.1", pop3.port(), "127.0.0.1", smtp.port());

  ASSERT_NO_FATAL_FAILURE(testing::RunWorker(accounts, testing::Settings(5)));
  ASSERT_TRUE(smtp.AwaitSessionsEnded());
  EXPECT_TRUE(smtp.Messages().empty()) << "a transaction without its end delivered something";
  EXPECT_EQ(pop3.received().find("DELE"), std::string::npos);
  EXPECT_EQ(testing::Failures(kKey).count("EIncompleteReply"), 1u)
      << ::testing::PrintToString(testing::Failures(kKey));

  ASSERT_NO_FATAL_FAILURE(testing::RunWorker(accounts, testing::Settings(5)));
  pop3.Wait();
  const std::vector<testing::StoredMessage> stored = smtp.Messages();
  ASSERT_EQ(stored.size(), 1u);
  const std::string& delivered = stored[0].bytes;
  EXPECT_EQ(delivered.rfind("Received: ", 0), 0u);
  EXPECT_EQ(delivered.substr(delivered.find("\r\n") + 2), message);
  EXPECT_EQ(Commands(pop3.received()).back(), "QUIT");
  EXPECT_NE(pop3.received().find("DELE 1\r\n"), std::string::npos);
  EXPECT_EQ(TActivity(kKey).ReadCounters().SuccessCount, 1);
}

// A destination that refuses every message for now, naming a new ticket each time: the texts
// differ, and each used to become a value of its own under the mailbox's failure record (408 in
// 20 s, growing every pass). Over two passes of 60 messages the record holds at most
// kMaxFailureTexts values, the latest tickets among them, and still counts all 120 failures. The
// refusal names no rate (4.3.0), so that each message is tried; one that asks to slow down ends
// the run at the first (server_limits_test.cpp).
TEST(FailureRecord, ADestinationThatNamesEveryRefusalAnewDoesNotMakeTheRecordGrow) {
  const testing::TempRoot root;
  constexpr int kMessages = 60;
  std::string listing = "+OK\r\n";
  for (int n = 1; n <= kMessages; ++n) listing += std::to_string(n) + " 50\r\n";
  listing += ".\r\n";
  Script pass = Then(Login(listing), kPipelining);
  for (int n = kMessages; n >= 1; --n) pass = Then(pass, Top(n, "a@x"));
  for (int n = 1; n <= kMessages; ++n) pass = Then(pass, Retr(n));
  pass = Then(pass, kQuit);
  FakeServer pop3({pass, pass});
  std::vector<Script> refusals;
  for (int run = 0; run < 2; ++run) {
    std::string replies = "220 hi\r\n250 hello\r\n";
    for (int n = 1; n <= kMessages; ++n)
      replies +=
          "451 4.3.0 busy, try later (ticket " + std::to_string(run * kMessages + n) + ")\r\n";
    refusals.push_back({Send(replies + "221 bye\r\n")});
  }
  FakeServer smtp(refusals);
  testing::TestAccounts accounts(kKey, "127.0.0.1", pop3.port(), "127.0.0.1", smtp.port());
  for (int run = 0; run < 2; ++run)
    ASSERT_NO_FATAL_FAILURE(testing::RunWorker(accounts, testing::Settings(5)));
  pop3.Wait();
  smtp.Wait();
  EXPECT_TRUE(pop3.mismatches().empty()) << ::testing::PrintToString(pop3.mismatches());

  const auto failures = testing::Failures(kKey);
  std::size_t values = 0;
  int counted = 0;
  for (const auto& [class_name, messages] : failures)
    for (const auto& [message, count] : messages) {
      ++values;
      counted += count;
    }
  EXPECT_LE(values, kMaxFailureTexts) << ::testing::PrintToString(failures);
  EXPECT_EQ(counted, 2 * kMessages);
  EXPECT_EQ(TActivity(kKey).ReadCounters().FailureCount, 2 * kMessages);
  ASSERT_EQ(failures.count("EProtocolError"), 1u);
  EXPECT_EQ(failures.at("EProtocolError").count("4.3.0 busy, try later (ticket 120)"), 1u);
  EXPECT_EQ(failures.at("EProtocolError").count("4.3.0 busy, try later (ticket 1)"), 0u);
}

}  // namespace
}  // namespace kestrin
