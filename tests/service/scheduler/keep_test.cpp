// Leave on server across sessions: two passes over one mailbox that keeps what it forwards, the
// first ended in some unlucky place, or the server lying about its ids. For each: what the SMTP
// server received in all, what the POP3 server was asked to delete in each pass, the kept
// messages after each pass and the warnings written. A kept message is sent once and stays; it is
// deleted only when its time has come, when it is too large to keep, or when the mailbox no
// longer keeps mail. And what keeping costs the disk: the kept entries share their syncs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/u_Activity.h"
#include "common/u_Registry.h"
#include "common/u_SetupKeys.h"
#include "platform/eventlog/eventlog.h"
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
using testing::Then;
using testing::Top;
using testing::TwoListed;

constexpr char kKey[] = "{keep}";
using Ids = std::set<std::string>;
constexpr std::int64_t kDay = 24 * 60 * 60;

const std::string kOne = "+OK\r\n1 50\r\n.\r\n";
const std::string kIdA = "+OK\r\n1 uid-A\r\n.\r\n";
const std::string kIdB = "+OK\r\n1 uid-B\r\n.\r\n";
const std::string kIdsAB = "+OK\r\n1 uid-A\r\n2 uid-B\r\n.\r\n";

// Log-in and summary of message 1, whose id the server gives as `uidl`.
Script Listed(const std::string& uidl) { return Then(Login(kOne, uidl), Top(1, "a@x")); }
// The same, then its download.
Script UpToRetr(const std::string& uidl) { return Then(Listed(uidl), Retr(1)); }
// A pass that finds message 1 with id uid-A kept and not due: nothing but the logout.
const Script kLeftAlone = Then(Listed(kIdA), kQuit);
// A pass over an empty mailbox.
const Script kEmpty = Then(Login("+OK\r\n.\r\n", "+OK\r\n.\r\n"), kQuit);

const char kWithoutIds[] = "cannot leave messages on the server";
const char kLeftWithoutIds[] = "gave no unique id for";

struct KeepCase {
  const char* name;
  TKeepOnServer keep;
  // Kept before the first pass: id -> days since it was forwarded.
  std::map<std::string, int> kept_before;
  // In the journal before the first pass: forwarded, their deletion not known to have taken effect.
  Ids journaled_before;
  Script first;
  Script second;
  std::vector<int> smtp_sessions;  // the messages of each SMTP session the two passes open
  int sent;                        // messages the SMTP server received whole, both passes together
  std::vector<std::string> deleted_first;
  std::vector<std::string> deleted_second;
  Ids kept_first;
  Ids kept_second;
  // A warning the first pass writes (empty: none of the two above).
  const char* warning = "";
};

void PrintTo(const KeepCase& c, std::ostream* out) { *out << c.name; }

const TKeepOnServer kKeep{.LeaveOnServer = true};
const TKeepOnServer kKeep30Days{.LeaveOnServer = true, .DeleteAfterDays = 30};

const KeepCase kCases[] = {
    {.name = "KeptOnceAndLeftAlone",
     .keep = kKeep,
     .first = Then(UpToRetr(kIdA), kQuit),
     .second = kLeftAlone,
     .smtp_sessions = {1},
     .sent = 1,
     .kept_first = {"uid-A"},
     .kept_second = {"uid-A"}},
    {.name = "ConnectionDroppedAfterTheAcceptance",
     .keep = kKeep,
     .first = Then(UpToRetr(kIdA), {Hangup()}),
     .second = kLeftAlone,
     .smtp_sessions = {1},
     .sent = 1,
     .kept_first = {"uid-A"},
     .kept_second = {"uid-A"}},
    {.name = "AKeptIdNoLongerListedIsForgotten",
     .keep = kKeep,
     .first = Then(UpToRetr(kIdA), kQuit),
     .second = Then(Then(Listed(kIdB), Retr(1)), kQuit),
     .smtp_sessions = {1, 1},
     .sent = 2,
     .kept_first = {"uid-A"},
     .kept_second = {"uid-B"}},
    {.name = "DeletedOnceItsDaysHavePassed",
     .keep = kKeep30Days,
     .kept_before = {{"uid-A", 31}},
     .first = Then(Then(Listed(kIdA), Dele(1)), kQuit),
     .second = kEmpty,
     .sent = 0,
     .deleted_first = {"DELE 1"},
     .kept_first = {},
     .kept_second = {}},
    {.name = "LeftWhileItsDaysHaveNotPassed",
     .keep = kKeep30Days,
     .kept_before = {{"uid-A", 29}},
     .first = kLeftAlone,
     .second = kLeftAlone,
     .sent = 0,
     .kept_first = {"uid-A"},
     .kept_second = {"uid-A"}},
    {.name = "ItsDeletionCutBeforeTheLogoutIsTriedAgain",
     // The server may not have carried the DELE out: the entry stays, the message is not sent.
     .keep = kKeep30Days,
     .kept_before = {{"uid-A", 40}},
     .first = Then(Listed(kIdA), {Expect("DELE 1"), Hangup()}),
     .second = Then(Then(Listed(kIdA), Dele(1)), kQuit),
     .sent = 0,
     .deleted_first = {"DELE 1"},
     .deleted_second = {"DELE 1"},
     .kept_first = {"uid-A"},
     .kept_second = {}},
    {.name = "TheIdOfADeletedKeptMessageListedAgainIsANewMessage",
     .keep = kKeep30Days,
     .kept_before = {{"uid-A", 31}},
     .first = Then(Then(Listed(kIdA), Dele(1)), kQuit),
     .second = Then(UpToRetr(kIdA), kQuit),
     .smtp_sessions = {1},
     .sent = 1,
     .deleted_first = {"DELE 1"},
     .kept_first = {},
     .kept_second = {"uid-A"}},
    {.name = "ALargerMessageIsDeletedAndTheOtherKept",
     .keep = {.LeaveOnServer = true, .DeleteLargerThan = 4},
     .first =
         Then(Then(TwoListed("+OK\r\n1 50\r\n2 5000\r\n.\r\n", kIdsAB), Then(Retr(1), Retr(2))),
              Then(Dele(2), kQuit)),
     .second = kLeftAlone,
     .smtp_sessions = {2},
     .sent = 2,
     .deleted_first = {"DELE 2"},
     .kept_first = {"uid-A"},
     .kept_second = {"uid-A"}},
    {.name = "AKeptMessageIsDeletedOnceTheMailboxNoLongerKeepsMail",
     .keep = {},
     .kept_before = {{"uid-A", 1}},
     .first = Then(Then(Listed(kIdA), Dele(1)), kQuit),
     .second = kEmpty,
     .sent = 0,
     .deleted_first = {"DELE 1"},
     .kept_first = {},
     .kept_second = {}},
    {.name = "AServerWithoutIdsIsEmptiedWithAWarning",
     .keep = kKeep,
     .first = Then(Then(Then(Login(kOne), Top(1, "a@x")), Retr(1)), Then(Dele(1), kQuit)),
     .second = Then(Login("+OK\r\n.\r\n"), kQuit),
     .smtp_sessions = {1},
     .sent = 1,
     .deleted_first = {"DELE 1"},
     .kept_first = {},
     .kept_second = {},
     .warning = kWithoutIds},
    {.name = "AKeptIdListedTwice",
     // The client drops an id given to two messages; either may be the kept one.
     .keep = kKeep,
     .kept_before = {{"uid-A", 1}},
     .first = Then(TwoListed(kTwoListed, "+OK\r\n1 uid-A\r\n2 uid-A\r\n.\r\n"), kQuit),
     .second = Then(TwoListed(kTwoListed, kIdsAB), Then(Retr(2), kQuit)),
     .smtp_sessions = {1},
     .sent = 1,
     .kept_first = {"uid-A"},
     .kept_second = {"uid-A", "uid-B"},
     .warning = kLeftWithoutIds},
    {.name = "AJournaledIdListedTwice",
     // A mailbox that deletes what it forwards: the message whose deletion did not take effect
     // may be either of the two, so neither goes until the ids are whole again.
     .journaled_before = {"uid-A"},
     .first = Then(TwoListed(kTwoListed, "+OK\r\n1 uid-A\r\n2 uid-A\r\n.\r\n"), kQuit),
     .second =
         Then(Then(TwoListed(kTwoListed, kIdsAB), Then(Dele(1), Retr(2))), Then(Dele(2), kQuit)),
     .smtp_sessions = {1},
     .sent = 1,
     .deleted_second = {"DELE 1", "DELE 2"},
     .warning = kLeftWithoutIds},
    {.name = "UidlAnsweredInPart",
     .keep = kKeep,
     .kept_before = {{"uid-A", 1}},
     .first = Then(TwoListed(kTwoListed, "+OK\r\n1 uid-A\r\n.\r\n"), kQuit),
     .second = Then(TwoListed(kTwoListed, kIdsAB), Then(Retr(2), kQuit)),
     .smtp_sessions = {1},
     .sent = 1,
     .kept_first = {"uid-A"},
     .kept_second = {"uid-A", "uid-B"},
     .warning = kLeftWithoutIds},
};

std::vector<std::string> Deleted(const FakeServer& server) {
  std::vector<std::string> deleted;
  for (const std::string& command : testing::Commands(server.received()))
    if (command.rfind("DELE ", 0) == 0) deleted.push_back(command);
  return deleted;
}

Ids KeptIds(TActivity& record) {
  Ids ids;
  for (const auto& [id, at] : record.ReadKept()) ids.insert(id);
  return ids;
}

// The warnings written so far whose text holds `text`.
int WarningsWith(const std::string& text) {
  int found = 0;
  for (const testing::Entry& entry : testing::ServiceEntries())
    if (entry.type == platform::EVENTLOG_WARNING_TYPE && entry.text.find(text) != std::string::npos)
      ++found;
  return found;
}

class KeepTest : public testing::TempRootTest, public ::testing::WithParamInterface<KeepCase> {
 protected:
  // A message kept `days` ago, as an earlier pass would have left it.
  static void KeptBefore(const std::string& id, int days) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    TSafeRegistry registry;
    ASSERT_TRUE(registry.OpenKey(std::string(kActivityKey) + "\\" + kKey + "\\" + kKeptKey, true));
    registry.WriteString(JournalName(id), KeptEntry(now - days * kDay, id));
  }
};

TEST_P(KeepTest, AKeptMessageIsSentOnceAndDeletedOnlyWhenDue) {
  const KeepCase& c = GetParam();
  for (const auto& [id, days] : c.kept_before) ASSERT_NO_FATAL_FAILURE(KeptBefore(id, days));
  std::vector<Script> smtp_sessions;
  for (int messages : c.smtp_sessions) smtp_sessions.push_back(Accept({"250 ok\r\n"}, messages));
  FakeServer smtp(smtp_sessions);
  TActivity record(kKey);
  for (const std::string& id : c.journaled_before) record.RecordForwarded(50, id);

  FakeServer first({c.first});
  testing::TestAccounts accounts(kKey, "127.0.0.1", first.port(), "127.0.0.1", smtp.port());
  accounts.mailbox.Keep = c.keep;
  ASSERT_NO_FATAL_FAILURE(testing::RunWorker(accounts, testing::Settings(1)));
  first.Wait();
  EXPECT_TRUE(first.mismatches().empty()) << first.mismatches().front();
  EXPECT_EQ(Deleted(first), c.deleted_first) << "first pass";
  EXPECT_EQ(KeptIds(record), c.kept_first) << "after the first pass";
  for (const char* warning : {kWithoutIds, kLeftWithoutIds})
    EXPECT_EQ(WarningsWith(warning), std::string(c.warning) == warning ? 1 : 0) << warning;

  FakeServer second({c.second});
  accounts.mailbox.Port = second.port();
  ASSERT_NO_FATAL_FAILURE(testing::RunWorker(accounts, testing::Settings(1)));
  second.Wait();
  EXPECT_TRUE(second.mismatches().empty()) << second.mismatches().front();
  EXPECT_EQ(Deleted(second), c.deleted_second) << "second pass";
  EXPECT_EQ(KeptIds(record), c.kept_second) << "after the second pass";

  smtp.Wait();
  const std::string received = smtp.received();
  int sent = 0;
  for (std::size_t at = 0; (at = received.find("\r\n.\r\n", at)) != std::string::npos; ++at) ++sent;
  EXPECT_EQ(sent, c.sent);
  // A journaled message was counted when it was forwarded, before the first pass.
  EXPECT_EQ(record.ReadCounters().SuccessCount,
            c.sent + static_cast<int>(c.journaled_before.size()));
  // Nothing kept waits for a DELE in the journal.
  EXPECT_TRUE(record.ReadJournal().empty());
}

INSTANTIATE_TEST_SUITE_P(Passes, KeepTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A pass over `count` messages listed with the ids "<prefix>-1" on, each forwarded and kept:
// each asked for while the one before ends, none deleted.
Script KeptPass(int count, const std::string& prefix) {
  std::string listing = "+OK\r\n";
  std::string uidl = "+OK\r\n";
  for (int n = 1; n <= count; ++n) {
    listing += std::to_string(n) + " 50\r\n";
    uidl += std::to_string(n) + " " + prefix + "-" + std::to_string(n) + "\r\n";
  }
  Script pass = Login(listing + ".\r\n", uidl + ".\r\n");
  if (count > 1) pass = Then(pass, kPipelining);
  for (int n = count; n >= 1; --n) pass = Then(pass, Top(n, "a@x"));
  for (int n = 1; n <= count; ++n) pass = Then(pass, Retr(n));
  return Then(pass, kQuit);
}

// The syncs of the store in one pass of `session`, which forwards `forwarded` messages.
int SyncsOf(const Script& session, int forwarded) {
  FakeServer pop3({session});
  std::vector<Script> smtp_sessions;
  if (forwarded > 0) smtp_sessions.push_back(Accept({"250 ok\r\n"}, forwarded));
  FakeServer smtp(smtp_sessions);
  testing::TestAccounts accounts(kKey, "127.0.0.1", pop3.port(), "127.0.0.1", smtp.port());
  accounts.mailbox.Keep = kKeep;
  testing::SyncCounter counter;  // the worker's thread opens its connection through it
  testing::RunWorker(accounts, testing::Settings(1));
  pop3.Wait();
  EXPECT_TRUE(pop3.mismatches().empty()) << pop3.mismatches().front();
  return counter.syncs();
}

class KeepSyncTest : public testing::TempRootTest {};

// The entries of kept messages are durable by the end of their pass (a power loss after it
// brings none back), and share their syncs: a pass that keeps twenty costs few more than one
// that keeps one.
TEST_F(KeepSyncTest, KeptEntriesAreSyncedByTheEndOfThePassAndShareTheirSyncs) {
  TActivity record(kKey);
  record.ReadCounters();  // the store stays open here: a worker's connection closes unsynced
  SyncsOf(KeptPass(1, "first"), 1);  // the first pass makes the mailbox's records
  const int nothing_new =
      SyncsOf(Then(Then(Login(kOne, "+OK\r\n1 first-1\r\n.\r\n"), Top(1, "a@x")), kQuit), 0);
  const int one = SyncsOf(KeptPass(1, "one"), 1);
  const int twenty = SyncsOf(KeptPass(20, "twenty"), 20);
  EXPECT_GE(one - nothing_new, 1) << "the kept entry was never synced";
  EXPECT_LE(twenty - one, 2) << "none: " << nothing_new << " syncs, one: " << one
                             << ", twenty: " << twenty;
  // Each pass's whole listing no longer names the messages kept before it.
  EXPECT_EQ(record.ReadKept().size(), 20u);
  EXPECT_EQ(record.ReadCounters().SuccessCount, 22);
}

}  // namespace
}  // namespace kestrin
