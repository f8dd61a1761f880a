#include "service/scheduler/u_ReqManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/u_Activity.h"
#include "service/scheduler/u_ReqQueue.h"
#include "tests/service/mail/job_test_support.h"
#include "tests/support/fake_server.h"
#include "tests/support/temp_root.h"

namespace kestrin {
namespace {

using testing::Entry;
using testing::FakeServer;

constexpr uint32_t kInfoId = 0x40020001;

void WaitUntilDone(const TRequestThread& worker) {
  while (!worker.Done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The worker loop's dispatch: reap, then hand queued mailboxes over while there is room.
void Dispatch(TRequestQueue& queue, TRequestManager& manager) {
  for (;;) {
    manager.Reap();
    if (!manager.HasRoom() || queue.Count() == 0) return;
    manager.StartRequest(*queue.Pop());
  }
}

std::vector<std::string> RunningKeys(const TRequestManager& manager) {
  std::vector<std::string> keys;
  for (int n = 0; n < manager.Count(); ++n) keys.push_back(manager.Items(n).POP3Account->Key);
  return keys;
}

// Mailboxes whose POP3 servers greet and then say nothing until the test releases them, so a
// worker runs exactly as long as the test wants.
class ManagerTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    manager_.Settings = testing::Settings(120);
    manager_.Events = &testing::kServiceEvents;
  }
  void TearDown() override {
    servers_.clear();
    for (int n = 0; n < manager_.Count(); ++n) WaitUntilDone(manager_.Items(n));
  }

  TPOP3Account& AddMailbox(const std::string& key) {
    servers_.push_back(std::make_unique<FakeServer>(
        std::vector<testing::Script>{{testing::Send("+OK ready\r\n"), testing::Stall()}}));
    auto accounts = std::make_unique<testing::TestAccounts>(
        key, "127.0.0.1", servers_.back()->port(), "127.0.0.1", testing::ClosedPort());
    accounts_.push_back(std::move(accounts));
    return accounts_.back()->mailbox;
  }
  // Closes the mailbox's server: its worker's login fails and the worker ends.
  void Release(int mailbox) { servers_.at(mailbox).reset(); }

  std::vector<std::unique_ptr<FakeServer>> servers_;
  std::vector<std::unique_ptr<testing::TestAccounts>> accounts_;
  TRequestManager manager_;
};

TEST_F(ManagerTest, TwoSlotsServeFiveMailboxesInQueueOrder) {
  TRequestQueue queue;
  for (int n = 0; n < 5; ++n) queue.Push(&AddMailbox("mailbox-" + std::to_string(n)));
  manager_.MaxThreads = 2;

  Dispatch(queue, manager_);
  EXPECT_EQ(RunningKeys(manager_), (std::vector<std::string>{"mailbox-0", "mailbox-1"}));
  Dispatch(queue, manager_);
  EXPECT_EQ(manager_.Count(), 2);
  EXPECT_FALSE(manager_.HasRoom());

  Release(1);
  WaitUntilDone(manager_.Items(1));
  EXPECT_FALSE(manager_.HasRoom()) << "a finished worker counts until it is reaped";
  Dispatch(queue, manager_);
  EXPECT_EQ(RunningKeys(manager_), (std::vector<std::string>{"mailbox-0", "mailbox-2"}));

  Release(0);
  WaitUntilDone(manager_.Items(0));
  Dispatch(queue, manager_);
  EXPECT_EQ(RunningKeys(manager_), (std::vector<std::string>{"mailbox-2", "mailbox-3"}));

  Release(2);
  Release(3);
  WaitUntilDone(manager_.Items(0));
  WaitUntilDone(manager_.Items(1));
  Dispatch(queue, manager_);
  EXPECT_EQ(RunningKeys(manager_), (std::vector<std::string>{"mailbox-4"}));
  EXPECT_EQ(queue.Count(), 0);
}

TEST_F(ManagerTest, NoSlotsStartsNothingAndTheQueueHoldsEachMailboxOnce) {
  TPOP3Account& mailbox = AddMailbox("mailbox");
  TRequestQueue queue;
  for (const int32_t limit : {0, -1}) {
    manager_.MaxThreads = limit;
    queue.Push(&mailbox);
    queue.Push(&mailbox);
    Dispatch(queue, manager_);
    EXPECT_EQ(manager_.Count(), 0) << "MaxThreads " << limit;
    EXPECT_EQ(queue.Count(), 1) << "MaxThreads " << limit;
  }
}

TEST_F(ManagerTest, RequestsThatMustNotRunAreDropped) {
  manager_.MaxThreads = 10;
  TPOP3Account& busy = AddMailbox("{Mailbox}");
  TPOP3Account& no_destination = AddMailbox("{Other}");
  no_destination.Destination = nullptr;
  TPOP3Account& other_case = AddMailbox("{MAILBOX}");

  manager_.StartRequest(busy);
  manager_.StartRequest(busy);
  EXPECT_EQ(RunningKeys(manager_), (std::vector<std::string>{"{Mailbox}"}))
      << "the same mailbox was started twice";
  manager_.StartRequest(no_destination);
  EXPECT_EQ(manager_.Count(), 1) << "a mailbox without destination got a worker";
  manager_.StartRequest(other_case);
  EXPECT_EQ(RunningKeys(manager_), (std::vector<std::string>{"{Mailbox}"}))
      << "the same key in other letter case got a second worker on the same record";

  Release(0);
  WaitUntilDone(manager_.Items(0));
  busy.Port = servers_.at(1)->port();  // a server that still answers, for the second run
  manager_.StartRequest(busy);
  EXPECT_EQ(RunningKeys(manager_), (std::vector<std::string>{"{Mailbox}", "{Mailbox}"}))
      << "a finished worker does not hold its mailbox back";
}

TEST_F(ManagerTest, WorkerIsDoneWhenItsJobThrows) {
  manager_.MaxThreads = 1;
  // A key too long to name a registry key: the job cannot create its activity record.
  TPOP3Account& mailbox = AddMailbox(std::string(300, 'k'));
  manager_.StartRequest(mailbox);
  ASSERT_EQ(manager_.Count(), 1);
  WaitUntilDone(manager_.Items(0));
  manager_.Reap();
  EXPECT_EQ(manager_.Count(), 0);
  const std::vector<Entry> entries = testing::ServiceEntries();
  ASSERT_EQ(entries.size(), 1u) << "the end of the run is reported";
  EXPECT_EQ(entries[0].type, 1);
  EXPECT_EQ(entries[0].id, 0xC0020002u);
  EXPECT_EQ(entries[0].text.rfind("Error during idling: ", 0), 0u) << entries[0].text;
  EXPECT_TRUE(servers_.at(0)->received().empty()) << "the job ran although it could not record";
}

TEST_F(ManagerTest, WaitForAllReturnsAtOnceWithoutWorkersAndAStuckOneEndsOnceTerminated) {
  manager_.MaxThreads = 2;
  manager_.WaitForAll(60);  // nothing listed: at once
  manager_.StartRequest(AddMailbox("finished"));
  Release(0);
  WaitUntilDone(manager_.Items(0));
  manager_.WaitForAll(60);  // listed but done: at once

  // A worker held by a server that never answers gives up its wait once asked to stop.
  manager_.StartRequest(AddMailbox("stuck"));
  manager_.TerminateAll();
  EXPECT_TRUE(manager_.Items(1).Terminated);
  manager_.WaitForAll(60);  // returns once the worker is done
  EXPECT_FALSE(manager_.AnyRunning());
  EXPECT_TRUE(manager_.Items(1).Done);
  EXPECT_TRUE(testing::Failures("stuck").empty()) << "a stop is no failure";
}

TEST_F(ManagerTest, DestroyingTheManagerLeavesARunningWorkerToFinishAlone) {
  auto manager = std::make_unique<TRequestManager>();
  manager->MaxThreads = 1;
  manager->Settings = testing::Settings(120);
  manager->Events = &testing::kServiceEvents;
  manager->StartRequest(AddMailbox("{abandoned}"));
  manager.reset();  // returns at once although the worker still waits for its server

  Release(0);
  // The job's last act is the record of state 0; the worker then frees itself.
  while (TActivity("{abandoned}").ReadState().Description != "inactivity")
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto failures = testing::Failures("{abandoned}");
  EXPECT_EQ(failures.size(), 1u) << "the abandoned job did not run to its end";
}

// A mailbox of three messages forwarded by one worker, with and without Verbose.
struct VerboseCase {
  const char* name;
  bool verbose;
  std::vector<std::string> texts;
};

void PrintTo(const VerboseCase& c, std::ostream* out) { *out << c.name; }

const VerboseCase kVerboseCases[] = {
    {"VerboseOn",
     true,
     {"Successfull login to mailbox joe on 127.0.0.1.",
      "Mailbox 'joe' on 127.0.0.1 contains 3 message(s).",
      "Transfered message #0 (sender: Ann <ann@example.com>) from mailbox 'joe' on 127.0.0.1 "
      "to dest@example.org.",
      "Deleted message #0 (sender: Ann <ann@example.com>) from maiblox 'joe' on 127.0.0.1.",
      "Transfered message #1 (sender: bob@example.com) from mailbox 'joe' on 127.0.0.1 to "
      "dest@example.org.",
      "Deleted message #1 (sender: bob@example.com) from maiblox 'joe' on 127.0.0.1.",
      "Transfered message #2 (sender: cy@example.com) from mailbox 'joe' on 127.0.0.1 to "
      "dest@example.org.",
      "Deleted message #2 (sender: cy@example.com) from maiblox 'joe' on 127.0.0.1.",
      "Successfull logout from mailbox joe on 127.0.0.1."}},
    {"VerboseOff",
     false,
     {"Transfered 3 message(s) from mailbox 'joe' on 127.0.0.1 to dest@example.org."}},
};

class WorkerEntriesTest : public testing::TempRootTest,
                          public ::testing::WithParamInterface<VerboseCase> {};

TEST_P(WorkerEntriesTest, WritesTheEntriesOfItsMode) {
  std::string pop3 =
      "+OK ready\r\n+OK\r\n+OK\r\n+OK\r\n1 10\r\n2 10\r\n3 10\r\n.\r\n-ERR no UIDL\r\n"
      "-ERR no CAPA\r\n";
  // TOP runs from the last message to the first.
  for (const char* from :
       {"cy@example.com", "bob@example.com\r\nSubject: s", "Ann<ann@example.com>\r\nSubject: s"})
    pop3 += std::string("+OK\r\nFrom: ") + from + "\r\n.\r\n";
  // Each message is asked for while the one before ends, before that one's DELE.
  const std::string message = "+OK\r\nSubject: s\r\n\r\nbody\r\n.\r\n";
  pop3 += message + message + "+OK deleted\r\n" + message + "+OK deleted\r\n+OK deleted\r\n";
  pop3 += "+OK bye\r\n";
  FakeServer pop3_server({{testing::Send(pop3)}});
  // One SMTP session for the three messages.
  std::string smtp = "220 hi\r\n250 hello\r\n";
  for (int n = 0; n < 3; ++n) smtp += "250 ok\r\n250 ok\r\n354 go\r\n250 queued\r\n";
  FakeServer smtp_server({{testing::Send(smtp + "221 bye\r\n")}});
  const testing::TestAccounts accounts("{verbose}", "127.0.0.1", pop3_server.port(), "127.0.0.1",
                                       smtp_server.port());
  {
    TRequestThread worker(accounts.mailbox, accounts.destination, &testing::kServiceEvents,
                          testing::Settings(60, GetParam().verbose));
    WaitUntilDone(worker);
  }
  std::vector<Entry> expected;
  for (const std::string& text : GetParam().texts) expected.push_back({4, kInfoId, text});
  EXPECT_EQ(testing::ServiceEntries(), expected);
  EXPECT_EQ(TActivity("{verbose}").ReadCounters().SuccessCount, 3);
}

INSTANTIATE_TEST_SUITE_P(Modes, WorkerEntriesTest, ::testing::ValuesIn(kVerboseCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrin
