// A full disk under the running service and the tools: ext4 with 1 KiB blocks (smaller than the
// memory page the store's shared-memory index is mapped in), filled to its last block. Every
// program says the disk is full, none is ended by a signal, the service stays up and stops when
// asked, and once the disk has room again the store works as before.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/eventlog/eventlog.h"
#include "platform/paths.h"
#include "platform/registry/registry.h"
#include "platform/scm/scm.h"
#include "platform/sqlite_db.h"
#include "tests/service/scheduler/store_fault_support.h"
#include "tests/support/real_servers.h"
#include "tests/support/small_filesystem.h"

namespace kestrin {
namespace {

using namespace platform;
using testing::ProgramResult;
using testing::SmallFileSystem;
using testing::StoreFaultTest;

std::string RunFolderOf(const std::string& service) { return KestrinRoot() + "/run/" + service; }

int64_t FileSize(const std::string& file) {
  struct stat st {};
  return stat(file.c_str(), &st) == 0 ? st.st_size : 0;
}

// KESTRIN_ROOT names a folder on the small file system while the object lives.
class RootOn {
 public:
  explicit RootOn(const std::string& folder) : previous_(std::getenv("KESTRIN_ROOT")) {
    setenv("KESTRIN_ROOT", folder.c_str(), 1);
  }
  ~RootOn() { setenv("KESTRIN_ROOT", previous_.c_str(), 1); }
  RootOn(const RootOn&) = delete;
  RootOn& operator=(const RootOn&) = delete;

 private:
  std::string previous_;
};

// The service's process is gone before the file system is unmounted, whatever the test did.
class KillAtEnd {
 public:
  explicit KillAtEnd(pid_t pid) : pid_(pid) {}
  ~KillAtEnd() {
    if (kill(pid_, 0) == 0) {
      kill(pid_, SIGKILL);
      testing::WaitForDaemon(pid_);
    }
  }
  KillAtEnd(const KillAtEnd&) = delete;
  KillAtEnd& operator=(const KillAtEnd&) = delete;

 private:
  pid_t pid_;
};

struct Step {
  const char* name;
  std::vector<std::string> argv;
  int exit_code;                  // kEither: a success, or a failure that says the disk is full
  std::vector<std::string> says;  // the output holds one of them
};

constexpr int kEither = -1;

class FullDiskTest : public StoreFaultTest {
 protected:
  // Runs each step; each ends as it should, says what it should, and is ended by no signal.
  static void RunSteps(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      const ProgramResult result = Run(step.argv);
      EXPECT_LT(result.exit_code, 128) << step.name << " was ended by a signal";
      if (step.exit_code == kEither && result.exit_code == 0) continue;
      if (step.exit_code != kEither) {
        EXPECT_EQ(result.exit_code, step.exit_code) << step.name << ":\n" << result.output;
      }
      const bool said = std::any_of(step.says.begin(), step.says.end(), [&](const std::string& s) {
        return result.output.find(s) != std::string::npos;
      });
      EXPECT_TRUE(said) << step.name << ":\n" << result.output;
    }
  }

  // The store as a soak leaves it, written on a thread whose connection ends with it.
  static void Soak() {
    std::thread([] {
      Registry registry;
      ASSERT_TRUE(registry.OpenKey("Software\\Soak", true));
      for (int i = 0; i < 2000; ++i)
        registry.WriteString("value " + std::to_string(i), std::string(500, 'x'));
    }).join();
  }
};

// SQLite's words for the store, and the system's for a file of the service's run folder.
const std::vector<std::string> kFull = {"database or disk is full", "The disk has no space left."};

TEST_F(FullDiskTest, EveryProgramSaysSoAndNoneIsEndedByASignal) {
  if (const std::string missing = SmallFileSystem::Missing(); !missing.empty()) {
    if (testing::InCi()) FAIL() << missing;
    GTEST_SKIP() << missing;
  }
  SmallFileSystem disk(8 * 1024);
  const RootOn on_disk(disk.path() + "/kestrin");

  // A crash left the store's log with its pages: the next program to open the store builds its
  // shared-memory index again, on a disk without a block to spare.
  StartRunning();
  const pid_t crashed = Pid();
  ASSERT_GT(crashed, 0);
  Soak();
  kill(crashed, SIGKILL);
  testing::WaitForDaemon(crashed);
  disk.Fill();
  RunSteps({
      {"the service queried", {KESTRIN_SC_TOOL, "query", "KestrinSvc"}, kEither, kFull},
      {"a key read", {KESTRIN_REG_TOOL, "query", "HKLM\\Software\\Soak"}, kEither, kFull},
      // The console command only launches the service, which may or may not find room.
      {"the service started", {KESTRINSVC_PATH, "/start"}, kEither, kFull},
  });
  // A service the command launched on the full disk ends, or runs once there is room again;
  // either way no signal ends it.
  if (const pid_t launched = Pid(); launched > 0) {
    disk.Free();
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING) || WaitForState(SERVICE_STOPPED));
    if (State() == SERVICE_STOPPED) {
      EXPECT_LT(testing::WaitForDaemon(launched), 128);
    }
  }
  disk.Free();
  if (State() != SERVICE_RUNNING) {
    ASSERT_EQ(Run({KESTRINSVC_PATH, "/start"}).exit_code, 0);
  }
  ASSERT_TRUE(WaitForState(SERVICE_RUNNING));

  // The disk fills under the running service.
  const pid_t pid = Pid();
  ASSERT_GT(pid, 0);
  const KillAtEnd kill_at_end(pid);
  Soak();
  // The keeper of the service's process says how it ended in a file beside the run folder, made
  // anew under a temporary name: that name holds a block the keeper's write takes over, so the
  // test learns how the service ended on the full disk too.
  std::ofstream(RunFolderOf("KestrinSvc") + ".exit.new") << std::string(1024, ' ');
  disk.Fill();
  // More values than the disk holds: the log's own space, reused, cannot take them all.
  const std::string import = root() + "/more.reg";
  {
    std::ofstream file(import);
    file << "[HKLM\\Software\\More]\n";
    for (int i = 0; i < 4000; ++i)
      file << "\"value " << i << "\"=\"" << std::string(500, 'y') << "\"\n";
  }
  RunSteps({
      {"values imported", {KESTRIN_REG_TOOL, "import", import}, 1, kFull},
      {"the service queried", {KESTRIN_SC_TOOL, "query", "KestrinSvc"}, 0, {"4 RUNNING"}},
      {"the store's state queried",
       {KESTRIN_SC_TOOL, "query", "KestrinSvc"},
       0,
       {"\nThe service cannot write its store: only "}},
      {"the services listed", {KESTRIN_SC_TOOL, "list"}, 0, {"RUNNING"}},
      {"a second start", {KESTRINSVC_PATH, "/start"}, 0, {"Service is not stop."}},
      {"a second install", {KESTRINSVC_PATH, "/install"}, 0, {"Service install error"}},
  });
  EXPECT_EQ(kill(pid, 0), 0) << "the service died on the full disk";
  RunSteps({{"the service stopped", {KESTRINSVC_PATH, "/stop"}, 0, {"Service stopped."}}});
  const int ended = testing::WaitForDaemon(pid);
  EXPECT_GE(ended, 0) << "how the service ended is not known";
  EXPECT_LT(ended, 128) << "the service ended by a signal";

  disk.Free();
  RunSteps(
      {{"a value added",
        {KESTRIN_REG_TOOL, "add", "HKLM\\Software\\More", "-v", "v", "-t", "REG_SZ", "-d", "x"},
        0,
        {""}}});
  for (const std::string& file : {RegistryFile(), EventLogFile()})
    EXPECT_LE(FileSize(file + "-wal"), SqliteDb::kWalSizeLimit) << file;
}

}  // namespace
}  // namespace kestrin
