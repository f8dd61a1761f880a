// Exactly once across sessions: two passes over one mailbox, the first ended in some unlucky
// place. For each: what the SMTP server received in all, what the POP3 server was asked to
// delete in each pass, and the journal after each pass. With unique ids nothing is sent twice
// and nothing is left behind; without them the plain rule holds (sent again).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/u_Activity.h"
#include "service/mail/u_Mail.h"
#include "tests/service/mail/job_test_support.h"
#include "tests/service/scheduler/scripted_sessions.h"
#include "tests/support/fake_server.h"
#include "tests/support/sync_counter.h"
#include "tests/support/temp_root.h"

namespace kestrin {
namespace {

using testing::Accept;
using testing::Dele;
using testing::Expect;
using testing::FakeServer;
using testing::Hangup;
using testing::kPipelining;
using testing::kQuit;
using testing::kTwoListed;
using testing::Login;
using testing::Retr;
using testing::Script;
using testing::Send;
using testing::Stall;
using testing::Then;
using testing::Top;
using testing::TwoListed;

constexpr char kKey[] = "{journal}";
using Ids = std::set<std::string>;

const std::string kOne = "+OK\r\n1 50\r\n.\r\n";
const std::string kIdA = "+OK\r\n1 uid-A\r\n.\r\n";
const std::string kIdsAB = "+OK\r\n1 uid-A\r\n2 uid-B\r\n.\r\n";

// Log-in, summary and download of message 1, whose id the server gives as `uidl`.
Script UpToRetr(const std::string& uidl) {
  return Then(Then(Login(kOne, uidl), Top(1, "a@x")), Retr(1));
}

// A second pass that finds message 1 with id uid-A still there: deleted, not sent again.
const Script kDeletedWithoutSending =
    Then(Then(Then(Login(kOne, kIdA), Top(1, "a@x")), Dele(1)), kQuit);

// A message of some 100 KB, too large to be held: it passes on as it arrives.
const std::string kLargeListed = "+OK\r\n1 50\r\n2 100000\r\n.\r\n";
std::string LargeMessage() {
  std::string message = "From: b@x\r\n\r\n";
  while (message.size() < 100000) message += std::string(78, 'x') + "\r\n";
  return message;
}

struct JournalCase {
  const char* name;
  Script first;
  Script second;
  std::vector<int> smtp_sessions;  // the messages of each SMTP session the two passes open
  int sent;                        // messages the SMTP server received whole, both passes together
  std::vector<std::string> deleted_first;
  std::vector<std::string> deleted_second;
  Ids journal_first;
  Ids journal_second;
  int forwarded;  // the activity record's count
};

void PrintTo(const JournalCase& c, std::ostream* out) { *out << c.name; }

const JournalCase kCases[] = {
    {.name = "CutAfterTheAcceptanceBeforeDele",
     .first = Then(UpToRetr(kIdA), {Hangup()}),
     .second = kDeletedWithoutSending,
     .smtp_sessions = {1},
     .sent = 1,
     .deleted_first = {},
     .deleted_second = {"DELE 1"},
     .journal_first = {"uid-A"},
     .journal_second = {},
     .forwarded = 1},
    {.name = "CutAfterDeleBeforeItsReply",
     .first = Then(UpToRetr(kIdA), {Expect("DELE 1"), Hangup()}),
     .second = kDeletedWithoutSending,
     .smtp_sessions = {1},
     .sent = 1,
     .deleted_first = {"DELE 1"},
     .deleted_second = {"DELE 1"},
     .journal_first = {"uid-A"},
     .journal_second = {},
     .forwarded = 1},
    {.name = "ADeleRefusedAmongTheDeletionsThatWaited",
     // With ids both DELE go together at the logout; the refused one leaves its message in the
     // journal, and the next pass deletes it without sending it again.
     .first = Then(Then(TwoListed(kTwoListed, kIdsAB), Then(Retr(1), Retr(2))),
                   Then(Then(Dele(1), {Expect("DELE 2"), Send("-ERR cannot\r\n")}), kQuit)),
     .second =
         Then(Then(Then(Login(kOne, "+OK\r\n1 uid-B\r\n.\r\n"), Top(1, "b@x")), Dele(1)), kQuit),
     .smtp_sessions = {2},
     .sent = 2,
     .deleted_first = {"DELE 1", "DELE 2"},
     .deleted_second = {"DELE 1"},
     .journal_first = {"uid-B"},
     .journal_second = {},
     .forwarded = 2},
    {.name = "QuitRefused",
     .first = Then(Then(UpToRetr(kIdA), Dele(1)), {Expect("QUIT"), Send("-ERR cannot commit\r\n")}),
     .second = kDeletedWithoutSending,
     .smtp_sessions = {1},
     .sent = 1,
     .deleted_first = {"DELE 1"},
     .deleted_second = {"DELE 1"},
     .journal_first = {"uid-A"},
     .journal_second = {},
     .forwarded = 1},
    {.name = "QuitNeverAnsweredAndTheServerDeletedAfterAll",
     .first = Then(Then(UpToRetr(kIdA), Dele(1)), {Expect("QUIT"), Stall()}),
     // The id is no longer listed: it leaves the journal; the new message goes as usual.
     .second = Then(
         Then(Then(Then(Login(kOne, "+OK\r\n1 uid-B\r\n.\r\n"), Top(1, "b@x")), Retr(1)), Dele(1)),
         kQuit),
     .smtp_sessions = {1, 1},
     .sent = 2,
     .deleted_first = {"DELE 1"},
     .deleted_second = {"DELE 1"},
     .journal_first = {"uid-A"},
     .journal_second = {},
     .forwarded = 2},
    {.name = "ServerWithoutUniqueIds",
     .first = Then(UpToRetr("-ERR not supported\r\n"), {Hangup()}),
     .second = Then(Then(Then(Then(Login(kOne), Top(1, "a@x")), Retr(1)), Dele(1)), kQuit),
     .smtp_sessions = {1, 1},
     .sent = 2,
     .deleted_first = {},
     .deleted_second = {"DELE 1"},
     .journal_first = {},
     .journal_second = {},
     .forwarded = 1},
    {.name = "TheSameIdListedAgainAfterAnAcceptedQuit",
     // The server said the message was gone: an id it lists again belongs to a new message.
     .first = Then(Then(UpToRetr(kIdA), Dele(1)), kQuit),
     .second = Then(Then(Then(Then(Login(kOne, kIdA), Top(1, "a@x")), Retr(1)), Dele(1)), kQuit),
     .smtp_sessions = {1, 1},
     .sent = 2,
     .deleted_first = {"DELE 1"},
     .deleted_second = {"DELE 1"},
     .journal_first = {},
     .journal_second = {},
     .forwarded = 2},
    {.name = "CutWhileTheNextMessageIsAskedFor",
     // Message 2 is asked for while message 1 ends; the cut comes before DELE 1.
     .first = Then(TwoListed(kTwoListed, kIdsAB), Then(Retr(1), {Expect("RETR 2"), Hangup()})),
     .second =
         Then(Then(TwoListed(kTwoListed, kIdsAB), Then(Dele(1), Retr(2))), Then(Dele(2), kQuit)),
     .smtp_sessions = {1, 1},
     .sent = 2,
     .deleted_first = {},
     .deleted_second = {"DELE 1", "DELE 2"},
     .journal_first = {"uid-A"},
     .journal_second = {},
     .forwarded = 2},
    {.name = "CutInsideALargeMessageBeforeTheOneBeforeItWasDeleted",
     // Message 1's DELE waits for message 2's end, which never comes: the journal knows
     // message 1, so the next pass deletes it without sending it again.
     .first = Then(Then(TwoListed(kLargeListed, kIdsAB), Retr(1)),
                   {Expect("RETR 2"), Send("+OK\r\n" + LargeMessage().substr(0, 60000)), Hangup()}),
     .second = Then(Then(TwoListed(kLargeListed, kIdsAB), Dele(1)),
                    Then({Expect("RETR 2"), Send("+OK\r\n" + LargeMessage() + ".\r\n")},
                         Then(Dele(2), kQuit))),
     .smtp_sessions = {2, 1},
     .sent = 2,
     .deleted_first = {},
     .deleted_second = {"DELE 1", "DELE 2"},
     .journal_first = {"uid-A"},
     .journal_second = {},
     .forwarded = 2},
    {.name = "OneIdGivenToTwoMessages",
     // Neither message may stand for the other: both go as without ids.
     .first = Then(Then(Then(TwoListed(kTwoListed, "+OK\r\n1 same\r\n2 same\r\n.\r\n"),
                             Then(Retr(1), Retr(2))),
                        Then(Dele(1), Dele(2))),
                   kQuit),
     .second = Then(Login("+OK\r\n.\r\n"), kQuit),
     .smtp_sessions = {2},
     .sent = 2,
     .deleted_first = {"DELE 1", "DELE 2"},
     .deleted_second = {},
     .journal_first = {},
     .journal_second = {},
     .forwarded = 2},
};

std::vector<std::string> Deleted(const FakeServer& server) {
  std::vector<std::string> deleted;
  for (const std::string& command : testing::Commands(server.received()))
    if (command.rfind("DELE ", 0) == 0) deleted.push_back(command);
  return deleted;
}

class JournalTest : public testing::TempRootTest,
                    public ::testing::WithParamInterface<JournalCase> {};

TEST_P(JournalTest, NothingIsSentTwiceAndNothingLeftBehind) {
  const JournalCase& c = GetParam();
  std::vector<Script> smtp_sessions;
  for (int messages : c.smtp_sessions) smtp_sessions.push_back(Accept({"250 ok\r\n"}, messages));
  FakeServer smtp(smtp_sessions);
  TActivity journal(kKey);

  FakeServer first({c.first});
  testing::TestAccounts accounts(kKey, "127.0.0.1", first.port(), "127.0.0.1", smtp.port());
  ASSERT_NO_FATAL_FAILURE(testing::RunWorker(accounts, testing::Settings(1)));
  first.Wait();
  EXPECT_EQ(Deleted(first), c.deleted_first) << "first pass";
  EXPECT_EQ(journal.ReadJournal(), c.journal_first) << "after the first pass";

  FakeServer second({c.second});
  accounts.mailbox.Port = second.port();
  ASSERT_NO_FATAL_FAILURE(testing::RunWorker(accounts, testing::Settings(1)));
  second.Wait();
  EXPECT_TRUE(second.mismatches().empty()) << second.mismatches().front();
  EXPECT_EQ(Deleted(second), c.deleted_second) << "second pass";
  EXPECT_EQ(journal.ReadJournal(), c.journal_second) << "after the second pass";

  smtp.Wait();
  const std::string received = smtp.received();
  int sent = 0;
  for (std::size_t at = 0; (at = received.find("\r\n.\r\n", at)) != std::string::npos; ++at) ++sent;
  EXPECT_EQ(sent, c.sent);
  EXPECT_EQ(journal.ReadCounters().SuccessCount, c.forwarded);
}

INSTANTIATE_TEST_SUITE_P(Passes, JournalTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A pass over `count` messages that all go through: each is asked for while the one before
// ends. Without ids each is deleted while the one after ends (the last before QUIT); with ids
// the deletions wait until kDeleteBatch do, and the rest go before QUIT.
Script WholePass(int count, bool ids) {
  std::string listing = "+OK\r\n";
  std::string uidl = "+OK\r\n";
  for (int n = 1; n <= count; ++n) {
    listing += std::to_string(n) + " 50\r\n";
    uidl += std::to_string(n) + " uid-" + std::to_string(n) + "\r\n";
  }
  Script pass = Login(listing + ".\r\n", ids ? uidl + ".\r\n" : "-ERR not supported\r\n");
  if (count > 1) pass = Then(pass, kPipelining);
  for (int n = count; n >= 1; --n) pass = Then(pass, Top(n, "a@x"));
  pass = Then(pass, Retr(1));
  int deleted = 0;
  for (int n = 2; n <= count; ++n) {
    // While message n - 1 ends: the deletions due of messages 1 .. n - 2, then RETR n.
    const int waiting = n - 2 - deleted;
    if (waiting > 0 && (!ids || waiting >= static_cast<int>(kDeleteBatch)))
      while (deleted < n - 2) pass = Then(pass, Dele(++deleted));
    pass = Then(pass, Retr(n));
  }
  while (deleted < count) pass = Then(pass, Dele(++deleted));
  return Then(pass, kQuit);
}

// The syncs of the store in one pass of `session`, whose `count` messages all go through.
int SyncsOf(const Script& session, int count) {
  FakeServer pop3({session});
  FakeServer smtp({Accept({"250 ok\r\n"}, count)});
  const testing::TestAccounts accounts(kKey, "127.0.0.1", pop3.port(), "127.0.0.1", smtp.port());
  testing::SyncCounter counter;  // the worker's thread opens its connection through it
  testing::RunWorker(accounts, testing::Settings(1));
  pop3.Wait();
  EXPECT_TRUE(pop3.mismatches().empty()) << pop3.mismatches().front();
  return counter.syncs();
}

int SyncsOfAPass(int count, bool ids) { return SyncsOf(WholePass(count, ids), count); }

class JournalSyncTest : public testing::TempRootTest, public ::testing::WithParamInterface<bool> {};

// Without ids a message costs one sync of the store, its count at its DELE. With ids one sync
// makes the journal entries of every message whose DELE waits durable before those DELE go,
// kDeleteBatch at a time. A pass costs the same few more whatever its size.
TEST_P(JournalSyncTest, EveryDeletionFollowsTheSyncOfItsJournalEntry) {
  const bool ids = GetParam();
  TActivity journal(kKey);
  journal.ReadCounters();  // the store stays open here: a worker's connection closes unsynced
  SyncsOfAPass(1, ids);    // the first pass makes the mailbox's records
  const int one = SyncsOfAPass(1, ids);
  const int five = SyncsOfAPass(5, ids);
  const int twenty = SyncsOfAPass(20, ids);
  EXPECT_EQ(five - one, ids ? 0 : 4) << "one message: " << one << " syncs, five: " << five;
  EXPECT_EQ(twenty - one, ids ? 1 : 19) << "one message: " << one << " syncs, twenty: " << twenty;
  EXPECT_EQ(journal.ReadCounters().SuccessCount, 27);
  EXPECT_TRUE(journal.ReadJournal().empty());
}

// A message too large to be held may take long to arrive: the acceptance before it is synced
// before its download, not only before its DELE.
TEST_F(JournalSyncTest, ALargeMessageIsDownloadedOnlyOnceTheAcceptancesBeforeItAreDurable) {
  TActivity journal(kKey);
  journal.ReadCounters();
  SyncsOfAPass(1, true);
  const int one = SyncsOfAPass(1, true);
  const int with_a_large_one =
      SyncsOf(Then(Then(TwoListed(kLargeListed, kIdsAB), Retr(1)),
                   Then({Expect("RETR 2"), Send("+OK\r\n" + LargeMessage() + ".\r\n")},
                        Then(Then(Dele(1), Dele(2)), kQuit))),
              2);
  EXPECT_EQ(with_a_large_one - one, 1);
}

INSTANTIATE_TEST_SUITE_P(Ids, JournalSyncTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithIds" : "WithoutIds"; });

}  // namespace
}  // namespace kestrin
