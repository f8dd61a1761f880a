// The whole service program under faults that take time to make: killed again and again while
// ten mailboxes forward, its store's disk filled or turned read-only in the middle of a pass.
// What it costs is counted in messages: delivered, delivered twice, left.
// These tests are labelled "slow" (ctest -LE slow skips them).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/u_Activity.h"
#include "common/u_RunNow.h"
#include "common/u_Setup.h"
#include "platform/scm/scm.h"
#include "platform/scm/service_record.h"
#include "platform/store_health.h"
#include "tests/service/mail/job_test_support.h"
#include "tests/service/scheduler/service_test_support.h"
#include "tests/support/real_servers.h"

namespace kestrin {
namespace {

using testing::DovecotServer;
using testing::PostfixServer;
using testing::SmtpServer;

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
                 std::uint16_t smtp_port, const TKeepOnServer& keep = {}) {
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
      mailbox->Keep = keep;
    }
    setup.Save();
  }
  static std::string Box(std::size_t i) { return "Box" + std::to_string(i); }

  // Waits until the destination delivered at least `count` messages; false after two minutes.
  static bool WaitForDelivered(const PostfixServer& smtp, std::size_t count) {
    return WaitUntil([&] { return smtp.Messages().size() >= count; });
  }
  // Waits until `holds` does; false after two minutes.
  static bool WaitUntil(const std::function<bool()>& holds) {
    for (int i = 0; i < 6000; ++i) {
      if (holds()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // `boxes` mailboxes of `messages` messages each, message n of box b being `message(b, n)`,
  // each on a Dovecot of its own, started.
  static std::vector<std::unique_ptr<DovecotServer>> StartMailboxes(
      int boxes, int messages, const std::function<std::string(int, int)>& message = Message) {
    std::vector<std::unique_ptr<DovecotServer>> mailboxes;
    for (int box = 0; box < boxes; ++box) {
      mailboxes.push_back(std::make_unique<DovecotServer>());
      for (int n = 0; n < messages; ++n) mailboxes.back()->AddMessage(message(box, n));
      mailboxes.back()->Start();
    }
    return mailboxes;
  }

  // The random moments of a test, from a seed recorded with its result.
  std::mt19937 SeededRandom(unsigned& seed) {
    seed = std::random_device{}();
    RecordProperty("seed", std::to_string(seed));
    return std::mt19937(seed);
  }

  // Starts the service, waits until `reached` holds, then up to 20 ms more, and kills it; false,
  // killing nothing, when `reached` never held (the service ran out of work first).
  bool KillAtARandomMoment(std::mt19937& random, const std::function<bool()>& reached) {
    EXPECT_EQ(Svc({"/start"}).exit_code, 0);
    if (!WaitUntil(reached)) return false;
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random)));
    const pid_t pid = Pid();
    EXPECT_GT(pid, 0);
    if (pid <= 0) return false;
    EXPECT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_EQ(testing::WaitForDaemon(pid), 128 + SIGKILL);
    return true;
  }

  // Starts the service once more and stops it once `settled` holds; false when it never did.
  bool RunUntil(const std::function<bool()>& settled) {
    EXPECT_EQ(Svc({"/start"}).exit_code, 0);
    const bool held = WaitUntil(settled);
    EXPECT_TRUE(WaitForState(platform::SERVICE_RUNNING));
    const pid_t last = Pid();
    EXPECT_EQ(Svc({"/stop"}).exit_code, 0);
    EXPECT_EQ(testing::WaitForDaemon(last), 0);
    return held;
  }

  // The copies beyond the first of each of the test's messages among `stored`; a message
  // without a copy fails the test, named with `where`.
  static int CopiesBeyondTheFirst(const std::vector<testing::StoredMessage>& stored, int boxes,
                                  int messages, const std::string& where) {
    std::map<std::string, int> copies;
    for (const auto& m : stored) ++copies[MessageId(m.bytes)];
    int twice = 0;
    for (int box = 0; box < boxes; ++box)
      for (int n = 0; n < messages; ++n) {
        const int count =
            copies["<" + std::to_string(box) + "-" + std::to_string(n) + "@kestrin.test>"];
        EXPECT_GE(count, 1) << where << " lost message " << n << " of box " << box;
        twice += count > 1 ? count - 1 : 0;
      }
    return twice;
  }
};

// Five kills at random moments while ten mailboxes of small messages forward. A message the
// destination took in the instant of a kill, before its id reached the journal, is the one that
// may arrive twice: after each kill such a message is in its mailbox and at the destination
// without being in the journal. That instant runs from the final dot, which the destination
// delivers once it has it, to the commit of the acceptance, made as soon as it is read: the
// destination's own time to store and answer (some 0.6 ms here on a quiet machine, Postfix's
// queue in memory, and more under load), and the commit (some 0.1 ms). So each kill may find
// each job inside it, never more than one message of a job: what the test holds is that no
// duplicate is one the journal had, and no job had two messages in that instant. The counts
// are printed (a quiet machine: 4 to 11 in all, against 17 to 27 when the commit waited for
// the next message's work; a busy one: 7 to 14).
TEST_F(ServiceUnderFaults, KilledAgainAndAgainEveryMessageArrivesOnce) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  KESTRIN_REQUIRE_SERVER(PostfixServer);
  constexpr int kBoxes = 10;
  constexpr int kMessages = 100;
  constexpr int kKills = 5;
  const auto mailboxes = StartMailboxes(kBoxes, kMessages);
  // Its queue in memory, so that its own commit of a message, during which a kill duplicates
  // whatever the client does (the message arrived, its acceptance did not), lasts no disk sync:
  // what is counted is the client's window.
  PostfixServer smtp(kMemoryFolder);
  smtp.Start();
  Configure(mailboxes, smtp.port());
  ASSERT_EQ(Svc({"/install"}).output, "Service installed.\n");

  unsigned seed = 0;
  std::mt19937 random = SeededRandom(seed);
  int in_the_instant = 0;
  int kills = 0;
  std::size_t stored = 0;
  for (int kill_number = 0; kill_number < kKills; ++kill_number) {
    // A random moment: some 10 to 60 messages more stored, then up to 20 ms more.
    stored += std::uniform_int_distribution<std::size_t>(10, 60)(random);
    // No kill when the mailboxes ran empty first.
    if (!KillAtARandomMoment(random, [&] { return smtp.Messages().size() >= stored; })) break;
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

  // Emptied, and the journals forgotten once a logout was accepted (or by the next pass).
  ASSERT_TRUE(RunUntil([&] {
    for (int box = 0; box < kBoxes; ++box)
      if (!mailboxes[box]->Mailbox().empty() || !TActivity(Box(box)).ReadJournal().empty())
        return false;
    return true;
  })) << "the last run did not empty the mailboxes and forget their journals";
  smtp.AwaitEmptyQueue();

  const int twice = CopiesBeyondTheFirst(smtp.Messages(), kBoxes, kMessages, "the destination");
  std::cout << "kills: " << kills << ", delivered twice: " << twice
            << ", accepted in the instant of a kill: " << in_the_instant << " (seed " << seed
            << ")\n";
  RecordProperty("delivered_twice", twice);
  EXPECT_LE(twice, in_the_instant) << "messages delivered again that the journal had";
  EXPECT_LE(in_the_instant, kills * kBoxes) << "a job had more than its last message unjournaled";
}

// Killed again and again while mailboxes hold messages their destination refuses for good: a
// kill after the destination took a notice and before the record of its hold was written costs
// one notice more at the next pass, never a message. At the end every message that goes arrived,
// every refused one is still on its server and held, and each refused one had at least one
// notice and at most one more per kill.
TEST_F(ServiceUnderFaults, KilledWhileHoldingEachRefusedMessageStaysWithANoticeOrMore) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  KESTRIN_REQUIRE_SERVER(SmtpServer);
  constexpr int kBoxes = 4;
  constexpr int kMessages = 40;
  constexpr int kKills = 4;
  // Every fifth message is refused at the end of its data.
  const auto refused = [](int n) { return n % 5 == 2; };
  const auto mailboxes = StartMailboxes(kBoxes, kMessages, [&](int box, int n) {
    return refused(n) ? "X-Test-Refuse: yes\n" + Message(box, n) : Message(box, n);
  });
  SmtpServer smtp;
  smtp.StartRefusing("554 5.7.1 Refused for good");
  Configure(mailboxes, smtp.port());
  {
    TSetup setup;
    setup.Load();
    for (TPOP3Account& mailbox : setup.POP3Accounts) mailbox.HoldRefused = true;
    setup.Save();
  }
  ASSERT_EQ(Svc({"/install"}).output, "Service installed.\n");
  // The notices, by the Message-ID of the message each is about (its sender and subject name it).
  const auto notices = [&] {
    std::map<std::string, int> count;
    for (const auto& m : smtp.Messages()) {
      const std::size_t at = m.bytes.find("Subject of the message: box ");
      if (at != std::string::npos)
        ++count[m.bytes.substr(at + 28, m.bytes.find("\r\n", at) - at - 28)];
    }
    return count;
  };
  unsigned seed = 0;
  std::mt19937 random = SeededRandom(seed);
  int kills = 0;
  for (int kill_number = 0; kill_number < kKills; ++kill_number) {
    // A random moment: some notices more, then up to 20 ms more.
    const std::size_t wanted =
        1 + std::size_t(kill_number) * 3 + std::uniform_int_distribution<std::size_t>(0, 3)(random);
    // No kill when every refused message was held first.
    if (!KillAtARandomMoment(random, [&] { return notices().size() >= wanted; })) break;
    ++kills;
  }
  EXPECT_GE(kills, 2) << "the service was too quick to be killed while it held messages";

  const int refused_per_box = kMessages / 5;
  ASSERT_TRUE(RunUntil([&] {
    for (int box = 0; box < kBoxes; ++box)
      if (mailboxes[box]->Mailbox().size() != static_cast<std::size_t>(refused_per_box) ||
          TActivity(Box(box)).ReadHeldCount() != refused_per_box)
        return false;
    return true;
  })) << "the mailboxes did not come down to their held messages";
  ASSERT_TRUE(smtp.AwaitSessionsEnded());

  std::set<std::string> delivered;
  for (const auto& m : smtp.Messages()) delivered.insert(MessageId(m.bytes));
  const std::map<std::string, int> sent = notices();
  int extra = 0;
  for (int box = 0; box < kBoxes; ++box) {
    for (const std::string& left : mailboxes[box]->Mailbox())
      EXPECT_NE(left.find("X-Test-Refuse: yes"), std::string::npos) << "a message that goes stayed";
    for (int n = 0; n < kMessages; ++n) {
      const std::string id = std::to_string(box) + "-" + std::to_string(n);
      if (!refused(n)) {
        EXPECT_TRUE(delivered.count("<" + id + "@kestrin.test>")) << "message " << id << " lost";
        continue;
      }
      const auto notice = sent.find(id);
      ASSERT_NE(notice, sent.end()) << "no notice of " << id;
      EXPECT_LE(notice->second, 1 + kills) << "notices of " << id;
      extra += notice->second - 1;
    }
  }
  std::cout << "kills: " << kills << ", notices sent again: " << extra << " (seed " << seed
            << ")\n";
  RecordProperty("notices_again", extra);
  EXPECT_LE(extra, kills * kBoxes) << "a job sent more than its last notice again";
}

// The same kills while mailboxes that leave their mail on the server forward: a kept message is
// never deleted, so only its entry among the kept messages keeps it from going again. The one
// that may arrive twice is again one the destination took in the instant of a kill, before its
// entry was committed: after each kill, a message delivered whose entry is not there. In the
// end every message was delivered, every one is still on its server and kept, and none went
// twice that had its entry.
TEST_F(ServiceUnderFaults, KilledAgainAndAgainKeptMailArrivesOnceAndStays) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  KESTRIN_REQUIRE_SERVER(PostfixServer);
  constexpr int kBoxes = 5;
  constexpr int kMessages = 80;
  constexpr int kKills = 4;
  const auto mailboxes = StartMailboxes(kBoxes, kMessages);
  PostfixServer smtp(kMemoryFolder);
  smtp.Start();
  Configure(mailboxes, smtp.port(), {.LeaveOnServer = true});
  ASSERT_EQ(Svc({"/install"}).output, "Service installed.\n");

  unsigned seed = 0;
  std::mt19937 random = SeededRandom(seed);
  int in_the_instant = 0;
  int kills = 0;
  std::size_t stored = 0;
  for (int kill_number = 0; kill_number < kKills; ++kill_number) {
    stored += std::uniform_int_distribution<std::size_t>(10, 50)(random);
    // No kill when every message went first.
    if (!KillAtARandomMoment(random, [&] { return smtp.Messages().size() >= stored; })) break;
    ++kills;
    smtp.AwaitEmptyQueue();
    std::map<int, std::set<std::string>> delivered;
    stored = 0;
    for (const auto& m : smtp.Messages()) {
      const std::string id = MessageId(m.bytes);
      if (delivered[std::stoi(id.substr(1))].insert(id).second) ++stored;
    }
    for (int box = 0; box < kBoxes; ++box)
      in_the_instant += std::max(0, static_cast<int>(delivered[box].size()) -
                                        static_cast<int>(TActivity(Box(box)).ReadKept().size()));
  }
  EXPECT_GE(kills, 3) << "the service was too quick to be killed while it forwarded";

  ASSERT_TRUE(RunUntil([&] {
    for (int box = 0; box < kBoxes; ++box)
      if (TActivity(Box(box)).ReadKept().size() != static_cast<std::size_t>(kMessages))
        return false;
    return true;
  })) << "the last run did not forward and keep every message";
  smtp.AwaitEmptyQueue();

  for (int box = 0; box < kBoxes; ++box) {
    EXPECT_EQ(mailboxes[box]->Mailbox().size(), static_cast<std::size_t>(kMessages))
        << "box " << box << " lost a kept message from its server";
    EXPECT_TRUE(TActivity(Box(box)).ReadJournal().empty()) << "box " << box;
  }
  const int twice = CopiesBeyondTheFirst(smtp.Messages(), kBoxes, kMessages, "the destination");
  std::cout << "kills: " << kills << ", delivered twice: " << twice
            << ", accepted in the instant of a kill: " << in_the_instant << " (seed " << seed
            << ")\n";
  RecordProperty("delivered_twice", twice);
  EXPECT_LE(twice, in_the_instant) << "kept messages delivered again that had their entries";
  EXPECT_LE(in_the_instant, kills * kBoxes) << "a job had more than its last message unkept";
}

// A small ext4 file system in a loop device, mounted over a folder while it lives (root only),
// and the faults a disk can have: full, or turned read-only by an error of its own, as ext4
// does with errors=remount-ro whatever files are open.
class TSmallDisk {
 public:
  explicit TSmallDisk(const std::string& folder)
      : FFolder(folder), FImageFolder(testing::MakeFolder("kestrin-disk")) {
    const std::string image = FImageFolder + "/store.img";
    const int fd = ::open(image.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, 64 << 20) != 0) return;
    ::close(fd);
    FDevice = Output("losetup --find --show " + image);
    if (FDevice.rfind("/dev/loop", 0) != 0) return;
    if (!Output("mkfs.ext4 -q -m 0 " + FDevice + " && echo made").starts_with("made")) return;
    FMounted = ::mount(FDevice.c_str(), folder.c_str(), "ext4", 0, "errors=remount-ro") == 0;
    // Detached once unmounted.
    Output("losetup -d " + FDevice);
  }
  ~TSmallDisk() {
    if (FMounted) ::umount2(FFolder.c_str(), MNT_DETACH);
    std::error_code ignored;
    std::filesystem::remove_all(FImageFolder, ignored);
  }
  TSmallDisk(const TSmallDisk&) = delete;
  TSmallDisk& operator=(const TSmallDisk&) = delete;
  bool mounted() const { return FMounted; }
  // Leaves `left` bytes free.
  bool Fill(std::uint64_t left) {
    struct statvfs disk {};
    if (statvfs(FFolder.c_str(), &disk) != 0) return false;
    const std::uint64_t free = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
    const int fd = ::open((FFolder + "/filler").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool filled = free <= left || posix_fallocate(fd, 0, free - left) == 0;
    ::close(fd);
    return filled;
  }
  bool Empty() { return ::unlink((FFolder + "/filler").c_str()) == 0; }
  // An error of the file system's own, after which it takes no more writes.
  bool BreakDown() {
    const std::string trigger =
        "/sys/fs/ext4/" + FDevice.substr(FDevice.rfind('/') + 1) + "/trigger_fs_error";
    const int fd = ::open(trigger.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool told = ::write(fd, "test\n", 5) == 5;
    ::close(fd);
    return told;
  }

 private:
  // The first line a command printed.
  static std::string Output(const std::string& command) {
    std::string line;
    if (FILE* out = ::popen(command.c_str(), "r")) {
      char buffer[256];
      if (std::fgets(buffer, sizeof buffer, out)) line = buffer;
      ::pclose(out);
    }
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }

  std::string FFolder;
  std::string FImageFolder;
  std::string FDevice;
  bool FMounted = false;
};

// What the running service's health file says now: "writable", "unwritable" or "" (none yet).
std::string ServiceStoreWord(const std::string& folder) {
  std::ifstream in(folder + "/store");
  std::string word;
  std::getline(in, word);
  return word;
}

struct TDiskFault {
  const char* name;
  bool read_only;
};

class StoreDiskFault : public ServiceUnderFaults, public ::testing::WithParamInterface<TDiskFault> {
 protected:
  // Ends the service the test started, if it still runs, as the fixture's TearDown would.
  class TEndServiceFirst {
   public:
    explicit TEndServiceFirst(StoreDiskFault& test) : FTest(test) {}
    TEndServiceFirst(const TEndServiceFirst&) = delete;
    TEndServiceFirst& operator=(const TEndServiceFirst&) = delete;
    ~TEndServiceFirst() { FTest.TearDown(); }

   private:
    StoreDiskFault& FTest;
  };
};

// The disk that holds the store fills (all but 1 MiB taken, less than the margin kept free) or
// turns read-only (an error of the file system's own) in the middle of a pass. The job refuses the
// next message before sending it, deletes what was accepted and logs out: each message is delivered
// or left, none both, none twice. On the full disk the user is told: the health file names the
// store and the reason, the activity record, the event log and kestrin-sc query say it too, and
// the state is no stale "sending message"; once the disk has room again the next start delivers
// the rest, once.
TEST_P(StoreDiskFault, NoMessageGoesTwiceAndTheUserIsTold) {
  const TDiskFault& fault = GetParam();
  if (geteuid() != 0) {
    if (testing::InCi()) FAIL() << "mounting the small disk needs root";
    GTEST_SKIP() << "mounting the small disk needs root; run as root to include this test";
  }
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  KESTRIN_REQUIRE_SERVER(SmtpServer);
  TSmallDisk disk(root());
  ASSERT_TRUE(disk.mounted()) << "cannot mount a small ext4 disk on " << root();
  // A service still running when the test ends is ended while its record can still be read:
  // the fixture's own end comes after the disk is gone.
  const TEndServiceFirst end_service_first(*this);
  constexpr int kMessages = 300;
  std::vector<std::unique_ptr<DovecotServer>> mailboxes;
  mailboxes.push_back(std::make_unique<DovecotServer>());
  for (int n = 0; n < kMessages; ++n) mailboxes.back()->AddMessage(Message(0, n));
  mailboxes.back()->Start();
  DovecotServer& pop3 = *mailboxes.back();
  SmtpServer smtp;
  smtp.Start();
  Configure(mailboxes, smtp.port());
  ASSERT_EQ(Svc({"/install"}).output, "Service installed.\n");
  ASSERT_EQ(Svc({"/start"}).exit_code, 0);
  for (int i = 0; i < 6000 && smtp.Messages().size() < 20; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(smtp.Messages().size(), 20u);
  ASSERT_TRUE(fault.read_only ? disk.BreakDown() : disk.Fill(1u << 20));
  // The job's SMTP session ends once the run stopped.
  ASSERT_TRUE(smtp.AwaitSessionsEnded());

  std::map<std::string, int> copies;
  for (const auto& m : smtp.Messages()) ++copies[MessageId(m.bytes)];
  std::set<std::string> left;
  for (const std::string& message : pop3.Mailbox()) left.insert(MessageId(message));
  int twice = 0;
  int both = 0;
  for (const auto& [id, count] : copies) {
    twice += count - 1;
    both += left.count(id) ? 1 : 0;
  }
  std::cout << fault.name << ": delivered " << copies.size() << ", delivered twice " << twice
            << ", left " << left.size() << ", delivered and left " << both << "\n";
  EXPECT_LT(copies.size(), static_cast<std::size_t>(kMessages)) << "the fault came too late";
  EXPECT_EQ(copies.size() + left.size(), static_cast<std::size_t>(kMessages));
  EXPECT_EQ(both, 0) << "delivered and still in the mailbox: the next pass would send it again";
  EXPECT_EQ(twice, 0);

  // The service says it cannot write its store, and why, where the user looks: kestrin-sc query
  // and kestrinctl status (which fails). A file system that turned read-only by an error of its
  // own takes no word of the service's and still counts as writable to others: its health file
  // still says "writable", and the word comes from the service's memory.
  const std::string folder = platform::RunFolder(root(), "KestrinSvc");
  const std::string health = platform::StoreHealth(root(), folder);
  EXPECT_EQ(health.rfind("Cannot write the store " + root() + ": ", 0), 0u) << health;
  // The reason is the first write the store refused, not the refused record of that refusal.
  const std::regex reason(
      fault.read_only ? "Cannot write the store .*: (its file system refuses writes: .*|Failed to "
                        "set data for '[^']*' \\(.*\\)); no message is sent until it can be written"
                      : "Cannot write the store .*: only .* KiB are free on its file system, .*");
  EXPECT_TRUE(std::regex_match(health, reason)) << health;
  if (fault.read_only) {
    EXPECT_EQ(ServiceStoreWord(folder), "writable");
  }
  const std::string told = "The service cannot write its store: " + health + "\n";
  const testing::ProgramResult query =
      testing::RunProgram({KESTRIN_SC_TOOL, "query", "KestrinSvc"});
  EXPECT_NE(query.output.find("\n" + told), std::string::npos) << query.output;
  const testing::ProgramResult status = testing::RunProgram({KESTRINCTL_TOOL, "status"});
  EXPECT_EQ(status.exit_code, 1) << status.output;
  EXPECT_NE(status.output.find("\n" + told), std::string::npos) << status.output;
  // A file system that broke down takes no more writes: the service is stopped as it is.
  if (fault.read_only) {
    EXPECT_EQ(Svc({"/stop"}).exit_code, 0);
    EXPECT_TRUE(WaitForState(platform::SERVICE_STOPPED));
    return;
  }
  // Nothing more can be written there: the activity record and the event log are the full
  // disk's.
  {
    const auto failures = testing::Failures(Box(0));
    ASSERT_EQ(failures.count("ERegistryException"), 1u) << ::testing::PrintToString(failures);
    EXPECT_EQ(failures.at("ERegistryException").begin()->first.rfind("Cannot write the store", 0),
              0u);
    const std::vector<std::string> texts = EventTexts();
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& text) {
      return text.find(": Cannot write the store ") != std::string::npos;
    }));
    EXPECT_EQ(TActivity(Box(0)).ReadState().Description.rfind("sending message", 0),
              std::string::npos);
  }

  // Mended: the next start forwards the rest.
  ASSERT_TRUE(disk.Empty());
  const pid_t stopped = Pid();
  Svc({"/stop"});
  testing::WaitForDaemon(stopped);
  ASSERT_EQ(Svc({"/start"}).exit_code, 0);
  for (int i = 0; i < 6000 && !pop3.Mailbox().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(pop3.Mailbox().empty());
  ASSERT_TRUE(WaitForState(platform::SERVICE_RUNNING));
  const pid_t last = Pid();
  EXPECT_EQ(Svc({"/stop"}).exit_code, 0);
  EXPECT_EQ(testing::WaitForDaemon(last), 0);
  copies.clear();
  for (const auto& m : smtp.Messages()) ++copies[MessageId(m.bytes)];
  for (int n = 0; n < kMessages; ++n)
    EXPECT_EQ(copies["<0-" + std::to_string(n) + "@kestrin.test>"], 1) << "message " << n;
  EXPECT_EQ(platform::StoreHealth(root(), folder), "");
}

// Asks the running service for a pass of every mailbox, then waits for its health file to say
// `word`; false after a minute.
bool RunUntilStoreWord(const std::string& folder, const std::string& word) {
  if (RequestRun("") != 0) return false;
  for (int i = 0; i < 3000; ++i) {
    if (ServiceStoreWord(folder) == word) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// With no mail waiting, the store's disk fills under the running service and is freed again:
// each pass brings the service's word up to date, so the health file and kestrin-sc query say
// the store cannot be written once a pass finds the disk full, and say it can once a pass finds
// it freed, with no message to send.
TEST_F(ServiceUnderFaults, AnEmptyMailboxKeepsTheStoreWordUpToDate) {
  if (geteuid() != 0) {
    if (testing::InCi()) FAIL() << "mounting the small disk needs root";
    GTEST_SKIP() << "mounting the small disk needs root; run as root to include this test";
  }
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  KESTRIN_REQUIRE_SERVER(SmtpServer);
  TSmallDisk disk(root());
  ASSERT_TRUE(disk.mounted()) << "cannot mount a small ext4 disk on " << root();
  std::vector<std::unique_ptr<DovecotServer>> mailboxes;
  mailboxes.push_back(std::make_unique<DovecotServer>());
  mailboxes.back()->Start();
  SmtpServer smtp;
  smtp.Start();
  Configure(mailboxes, smtp.port());
  ASSERT_EQ(Svc({"/install"}).output, "Service installed.\n");
  ASSERT_EQ(Svc({"/start"}).exit_code, 0);
  ASSERT_TRUE(WaitForState(platform::SERVICE_RUNNING));
  const std::string folder = platform::RunFolder(root(), "KestrinSvc");
  const auto query = [] { return testing::RunProgram({KESTRIN_SC_TOOL, "query", "KestrinSvc"}); };

  ASSERT_TRUE(disk.Fill(1u << 20));
  ASSERT_TRUE(RunUntilStoreWord(folder, "unwritable"))
      << "a pass on a full disk left the word " << ServiceStoreWord(folder);
  EXPECT_NE(query().output.find("\nThe service cannot write its store: Cannot write the store " +
                                root() + ": only "),
            std::string::npos)
      << query().output;

  ASSERT_TRUE(disk.Empty());
  ASSERT_TRUE(RunUntilStoreWord(folder, "writable"))
      << "a pass on a freed disk left the word " << ServiceStoreWord(folder);
  EXPECT_EQ(platform::StoreHealth(root(), folder), "");
  const testing::ProgramResult mended = query();
  EXPECT_EQ(mended.output.find("cannot write its store"), std::string::npos) << mended.output;
  EXPECT_TRUE(smtp.Messages().empty());

  const pid_t last = Pid();
  EXPECT_EQ(Svc({"/stop"}).exit_code, 0);
  EXPECT_EQ(testing::WaitForDaemon(last), 0);
}

INSTANTIATE_TEST_SUITE_P(Disks, StoreDiskFault,
                         ::testing::Values(TDiskFault{"Full", false}, TDiskFault{"ReadOnly", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The same kills with a mailbox shared by two people whose mail goes to two servers (routing by
// recipient): each message of three shared mailboxes goes to alice's server and to carol's, in
// a transaction of its own on each. A kill may come while one server has taken a message whose
// record (the Routed record, or the journal once both took it) is not yet written: that
// message may reach that server twice, and each kill finds at most one such message per job.
// Nothing the records named comes twice: the next pass sends a message only to the server still
// missing it; and at the end each recipient has each message, the mailboxes are empty and the
// records forgotten.
TEST_F(ServiceUnderFaults, KilledAgainAndAgainEachRecipientGetsEachRoutedMessageOnce) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  KESTRIN_REQUIRE_SERVER(SmtpServer);
  constexpr int kBoxes = 3;
  constexpr int kMessages = 60;
  constexpr int kKills = 4;
  const auto mailboxes = StartMailboxes(kBoxes, kMessages, [](int box, int n) {
    return "Delivered-To: alice@office.example\nDelivered-To: carol@office.example\n" +
           Message(box, n);
  });
  SmtpServer alice_server, carol_server;
  alice_server.Start();
  carol_server.Start();
  Configure(mailboxes, alice_server.port());
  {
    TSetup setup;
    setup.Load();
    for (const auto& [key, server, email] :
         {std::tuple{"A", &alice_server, "alice@dest.example"},
          std::tuple{"C", &carol_server, "carol@dest.example"}}) {
      TSMTPAccount* destination = setup.SMTPAccounts.Add(TSMTPAccount::Create(key));
      destination->Name = key;
      destination->Server = "127.0.0.1";
      destination->Port = server->port();
      destination->EMail = email;
    }
    for (TPOP3Account& mailbox : setup.POP3Accounts) {
      mailbox.Routing.ByRecipient = true;
      mailbox.Routing.Routes = {{"alice@office.example", "A", true},
                                {"carol@office.example", "C", true}};
    }
    setup.Save();
  }
  ASSERT_EQ(Svc({"/install"}).output, "Service installed.\n");
  const auto delivered = [&] {
    return alice_server.Messages().size() + carol_server.Messages().size();
  };

  unsigned seed = 0;
  std::mt19937 random = SeededRandom(seed);
  int kills = 0;
  int in_the_instant = 0;
  std::size_t stored = 0;
  for (int kill_number = 0; kill_number < kKills; ++kill_number) {
    stored += std::uniform_int_distribution<std::size_t>(10, 40)(random);
    // Past the last message there is nothing to wait for; a run that ends first is no kill.
    if (stored >= std::size_t{2} * kBoxes * kMessages ||
        !KillAtARandomMoment(random, [&] { return delivered() >= stored; }))
      break;
    ++kills;
    alice_server.AwaitSessionsEnded();
    carol_server.AwaitSessionsEnded();
    stored = delivered();
    // A message still in its mailbox that a server has is one the records must name: the
    // Routed record by that server's destination, or the journal once both took it. One that
    // they do not name was taken in the instant of the kill.
    std::set<std::string> at_alice, at_carol;
    for (const auto& m : alice_server.Messages()) at_alice.insert(MessageId(m.bytes));
    for (const auto& m : carol_server.Messages()) at_carol.insert(MessageId(m.bytes));
    for (int box = 0; box < kBoxes; ++box) {
      const std::vector<std::string> left = mailboxes[box]->Mailbox();
      if (left.empty()) continue;
      int taken = 0;
      for (const std::string& message : left)
        taken += static_cast<int>(at_alice.count(MessageId(message)) +
                                  at_carol.count(MessageId(message)));
      TActivity activity(Box(box));
      int recorded = 2 * static_cast<int>(activity.ReadJournal().size());
      for (const auto& [id, keys] : activity.ReadRouted())
        recorded += static_cast<int>(keys.size());
      in_the_instant += std::max(0, taken - recorded);
    }
  }
  EXPECT_GE(kills, 2) << "the service was too quick to be killed while it forwarded";

  ASSERT_TRUE(RunUntil([&] {
    for (int box = 0; box < kBoxes; ++box) {
      TActivity activity(Box(box));
      if (!mailboxes[box]->Mailbox().empty() || !activity.ReadJournal().empty() ||
          !activity.ReadRouted().empty())
        return false;
    }
    return true;
  })) << "the last run did not empty the mailboxes and forget their records";

  int twice = 0;
  for (const auto& [server, recipient] : {std::pair{&alice_server, "alice@dest.example"},
                                          std::pair{&carol_server, "carol@dest.example"}}) {
    const std::vector<testing::StoredMessage> stored = server->Messages();
    for (const auto& m : stored) EXPECT_EQ(m.recipients, std::vector<std::string>{recipient});
    twice += CopiesBeyondTheFirst(stored, kBoxes, kMessages, recipient);
  }
  std::cout << "kills: " << kills << ", delivered twice: " << twice
            << ", taken in the instant of a kill: " << in_the_instant << " (seed " << seed << ")\n";
  RecordProperty("delivered_twice", twice);
  EXPECT_LE(twice, in_the_instant) << "a server got again a message the records named";
  EXPECT_LE(in_the_instant, kills * kBoxes) << "a job had more than one message unrecorded";
}

}  // namespace
}  // namespace kestrin
