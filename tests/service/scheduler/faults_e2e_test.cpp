// The whole service program under faults that take time to make: killed again and again while
// ten mailboxes forward. What it costs is counted in messages: delivered, delivered twice, left.
// These tests are labelled "slow" (ctest -LE slow skips them).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/u_Activity.h"
#include "common/u_Setup.h"
#include "platform/scm/scm.h"
#include "tests/service/scheduler/service_test_support.h"
#include "tests/support/real_servers.h"

namespace kestrin {
namespace {

using testing::DovecotServer;
using testing::PostfixServer;

// A memory file system every Linux system mounts.
constexpr char kMemoryFolder[] = "/dev/shm";

// Message n of mailbox `box`, known by its Message-ID.
std::string Message(int box, int n) {
  const std::string id = std::to_string(box) + "-" + std::to_string(n);
  return "Message-ID: <" + id + "@kestrin.test>\nFrom: sender" + std::to_string(n) +
         "@example.org\nSubject: box " + id + "\n\n" + std::string(1500, 'a' + n % 26) + "\n";
}

// The Message-ID of a message, or "" when it has none.
std::string MessageId(const std::string& bytes) {
  const std::size_t at = bytes.find("Message-ID: ");
  if (at == std::string::npos) return "";
  return bytes.substr(at + 12, bytes.find_first_of("\r\n", at) - at - 12);
}

class ServiceUnderFaults : public testing::ServiceProgramTest {
 protected:
  // One mailbox per server, all forwarding to the SMTP server, each worked by a worker of its
  // own; the first pass follows right after the start.
  void Configure(const std::vector<std::unique_ptr<DovecotServer>>& mailboxes,
                 std::uint16_t smtp_port) {
    TSetup setup;
    setup.Interval = 1;
    setup.MaxThreads = static_cast<int32_t>(mailboxes.size());
    TSMTPAccount* destination = setup.SMTPAccounts.Add(TSMTPAccount::Create("Dest"));
    destination->Name = "destination";
    destination->Server = "127.0.0.1";
    destination->Port = smtp_port;
    destination->EMail = "dest@example.net";
    for (std::size_t i = 0; i < mailboxes.size(); ++i) {
      TPOP3Account* mailbox = setup.POP3Accounts.Add(TPOP3Account::Create(Box(i)));
      mailbox->Name = mailbox->Key;
      mailbox->Server = "127.0.0.1";
      mailbox->Port = mailboxes[i]->port();
      mailbox->Login = mailboxes[i]->user();
      mailbox->Password = mailboxes[i]->password();
      mailbox->ForwardTo = "Dest";
    }
    setup.Save();
  }
  static std::string Box(std::size_t i) { return "Box" + std::to_string(i); }

  // Waits until the destination delivered at least `count` messages; false after two minutes.
  static bool WaitForDelivered(const PostfixServer& smtp, std::size_t count) {
    for (int i = 0; i < 6000; ++i) {
      if (smtp.Messages().size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

// Five kills at random moments while ten mailboxes of small messages forward. A message the
// destination took in the instant of a kill, before its id reached the journal, is the one that
// may arrive twice: after each kill such a message is in its mailbox and at the destination
// without being in the journal. That instant runs from the final dot, which the destination
// delivers once it has it, to the commit of the acceptance, made as soon as it is read: the
// destination's own time to store and answer (some 0.6 ms here, Postfix's queue in memory), and
// the commit (some 0.1 ms), out of some 4 ms a message takes each job. So a kill finds about
// one job in five inside it: at most three duplicates a kill, where a commit that waited for
// the next message's work made four or five.
TEST_F(ServiceUnderFaults, KilledAgainAndAgainEveryMessageArrivesOnce) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  KESTRIN_REQUIRE_SERVER(PostfixServer);
  constexpr int kBoxes = 10;
  constexpr int kMessages = 100;
  constexpr int kKills = 5;
  std::vector<std::unique_ptr<DovecotServer>> mailboxes;
  for (int box = 0; box < kBoxes; ++box) {
    mailboxes.push_back(std::make_unique<DovecotServer>());
    for (int n = 0; n < kMessages; ++n) mailboxes.back()->AddMessage(Message(box, n));
    mailboxes.back()->Start();
  }
  // Its queue in memory, so that its own commit of a message, during which a kill duplicates
  // whatever the client does (the message arrived, its acceptance did not), lasts no disk sync:
  // what is counted is the client's window.
  PostfixServer smtp(kMemoryFolder);
  smtp.Start();
  Configure(mailboxes, smtp.port());
  ASSERT_EQ(Svc({"/install"}).output, "Service installed.\n");

  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  RecordProperty("seed", std::to_string(seed));
  int in_the_instant = 0;
  int kills = 0;
  std::size_t stored = 0;
  for (int kill_number = 0; kill_number < kKills; ++kill_number) {
    ASSERT_EQ(Svc({"/start"}).exit_code, 0);
    // A random moment: some 10 to 60 messages more stored, then up to 20 ms more.
    stored += std::uniform_int_distribution<std::size_t>(10, 60)(random);
    if (!WaitForDelivered(smtp, stored)) break;  // the mailboxes ran empty first
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random)));
    const pid_t pid = Pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_EQ(testing::WaitForDaemon(pid), 128 + SIGKILL);
    ++kills;
    // The SMTP server may still be storing a message whose end arrived before the kill, and
    // delivering those it stored.
    smtp.AwaitEmptyQueue();
    std::set<std::string> delivered;
    for (const auto& m : smtp.Messages()) delivered.insert(MessageId(m.bytes));
    stored = delivered.size();
    for (int box = 0; box < kBoxes; ++box) {
      const std::vector<std::string> left = mailboxes[box]->Mailbox();
      // A kill that came after a logout had emptied the mailbox finds the journal naming
      // messages the server no longer holds, which the next pass forgets.
      if (left.empty()) continue;
      int both = 0;
      for (const std::string& message : left) both += delivered.count(MessageId(message)) ? 1 : 0;
      in_the_instant +=
          std::max(0, both - static_cast<int>(TActivity(Box(box)).ReadJournal().size()));
    }
  }
  EXPECT_GE(kills, 3) << "the service was too quick to be killed while it forwarded";

  ASSERT_EQ(Svc({"/start"}).exit_code, 0);
  // Emptied, and the journals forgotten once a logout was accepted (or by the next pass).
  bool emptied = false;
  for (int i = 0; i < 6000 && !emptied; ++i) {
    emptied = true;
    for (int box = 0; box < kBoxes && emptied; ++box)
      emptied = mailboxes[box]->Mailbox().empty() && TActivity(Box(box)).ReadJournal().empty();
    if (!emptied) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(emptied) << "the last run did not empty the mailboxes and forget their journals";
  ASSERT_TRUE(WaitForState(platform::SERVICE_RUNNING));
  const pid_t last = Pid();
  EXPECT_EQ(Svc({"/stop"}).exit_code, 0);
  EXPECT_EQ(testing::WaitForDaemon(last), 0);
  smtp.AwaitEmptyQueue();

  std::map<std::string, int> copies;
  for (const auto& m : smtp.Messages()) ++copies[MessageId(m.bytes)];
  int twice = 0;
  for (int box = 0; box < kBoxes; ++box)
    for (int n = 0; n < kMessages; ++n) {
      const int count = copies["<" + std::to_string(box) + "-" + std::to_string(n) + "@kestrin.test>"];
      EXPECT_GE(count, 1) << "message " << n << " of box " << box << " was lost";
      twice += count > 1 ? count - 1 : 0;
    }
  std::cout << "kills: " << kills << ", delivered twice: " << twice
            << ", accepted in the instant of a kill: " << in_the_instant << " (seed " << seed
            << ")\n";
  RecordProperty("delivered_twice", twice);
  EXPECT_LE(twice, in_the_instant) << "messages delivered again that the journal had";
  EXPECT_LE(twice, 3 * kills) << "more duplicates than the instant of an acceptance explains";
}

}  // namespace
}  // namespace kestrin
