// The store under faults, met by the real service program and the real tools in a fresh
// KESTRIN_ROOT: a damaged or missing store is named as such by every program, and a running
// service whose store was deleted or damaged is still queried and stopped.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/scm/scm.h"
#include "tests/service/scheduler/store_fault_support.h"

namespace kestrin {
namespace {

using namespace platform;
using testing::ProgramResult;
using testing::StoreFaultTest;

// What happened to the store, and how the programs must name it.
struct Damage {
  const char* name;
  std::function<void()> apply;
  std::string (*named)();  // the words every program must show
};

std::string DamagedWords() { return "store " + RegistryFile() + " is damaged: "; }
std::string MissingWords() { return "store " + RegistryFile() + " does not exist"; }

const Damage kDamages[] = {
    {"TruncatedWithoutItsLog",
     [] {
       std::filesystem::resize_file(RegistryFile(), 8192);
       std::filesystem::remove(RegistryFile() + "-wal");
       std::filesystem::remove(RegistryFile() + "-shm");
     },
     DamagedWords},
    {"NotADatabase",
     [] {
       std::fstream file(RegistryFile(), std::ios::in | std::ios::out | std::ios::binary);
       file.write("not a store, not at all", 23);
     },
     DamagedWords},
    // The store file alone, as someone cleaning up might: its log and index stay.
    {"Deleted", [] { std::filesystem::remove(RegistryFile()); }, MissingWords},
};

// One program's command, its exit code when the store fails it (the console's installation
// commands end with 0 after printing their error), and whether a missing store keeps it from
// its work (an installation makes a new store; no services is what a missing store holds).
struct Command {
  const char* name;
  std::vector<std::string> argv;
  int exit_code;
  bool missing_store_fails;
};

std::vector<Command> Commands() {
  return {
      {"KestrinSvc /start", {KESTRINSVC_PATH, "/start"}, 1, true},
      {"KestrinSvc /stop", {KESTRINSVC_PATH, "/stop"}, 1, true},
      {"KestrinSvc /uninstall", {KESTRINSVC_PATH, "/uninstall"}, 0, true},
      {"KestrinSvc /install", {KESTRINSVC_PATH, "/install"}, 0, false},
      {"kestrin-sc query", {KESTRIN_SC_TOOL, "query", "KestrinSvc"}, 1, true},
      {"kestrin-sc start", {KESTRIN_SC_TOOL, "start", "KestrinSvc"}, 1, true},
      {"kestrin-sc stop", {KESTRIN_SC_TOOL, "stop", "KestrinSvc"}, 1, true},
      {"kestrin-sc list", {KESTRIN_SC_TOOL, "list"}, 1, false},
      {"kestrin-reg query",
       {KESTRIN_REG_TOOL, "query", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\KestrinSvc"},
       1,
       true},
  };
}

void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }

class DamagedStore : public StoreFaultTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedStore, EveryProgramNamesTheStore) {
  const Damage& damage = GetParam();
  for (const Command& command : Commands()) {
    SCOPED_TRACE(command.name);
    ResetRoot();
    InstallWithBulk();
    damage.apply();
    const ProgramResult result = Run(command.argv);
    EXPECT_LT(result.exit_code, 128) << "ended by a signal:\n" << result.output;
    const bool missing = damage.named == MissingWords;
    if (missing && !command.missing_store_fails) continue;
    EXPECT_EQ(result.exit_code, command.exit_code) << result.output;
    EXPECT_NE(result.output.find(damage.named()), std::string::npos)
        << "the output names no " << damage.named() << ":\n"
        << result.output;
    if (!missing) {
      EXPECT_EQ(result.output.find("No service of that name is installed"), std::string::npos)
          << result.output;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Store, DamagedStore, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) {
                           return info.param.name;
                         });

class StoreUnderARunningService : public StoreFaultTest,
                                  public ::testing::WithParamInterface<Damage> {};

TEST_P(StoreUnderARunningService, IsQueriedAndStoppedThroughItsRunFolder) {
  const Damage& damage = GetParam();
  StartRunning();
  const pid_t pid = Pid();
  ASSERT_GT(pid, 0);
  // Writes of another program while the service holds the store: its log keeps their pages
  // (and a damaged file's first page, which would hide the damage, so only without one).
  if (damage.named == MissingWords) WriteBulk();
  damage.apply();

  const ProgramResult query = Run({KESTRIN_SC_TOOL, "query", "KestrinSvc"});
  EXPECT_NE(query.output.find("STATE:           4 RUNNING"), std::string::npos) << query.output;
  EXPECT_NE(query.output.find("PID:             " + std::to_string(pid)), std::string::npos)
      << query.output;
  // What only the registration holds cannot be shown, and the output says why.
  EXPECT_EQ(query.exit_code, 1);
  EXPECT_NE(query.output.find(damage.named()), std::string::npos) << query.output;
  if (damage.named == MissingWords) {
    EXPECT_FALSE(std::filesystem::exists(RegistryFile())) << "a query made a store";
    // A new store beside the logs the running service still holds is a store of its own.
    const ProgramResult add = Run(
        {KESTRIN_REG_TOOL, "add", "HKLM\\Software\\New", "-v", "v", "-t", "REG_SZ", "-d", "fresh"});
    EXPECT_EQ(add.exit_code, 0) << add.output;
    const ProgramResult read = Run({KESTRIN_REG_TOOL, "query", "HKLM\\Software\\New"});
    EXPECT_NE(read.output.find("fresh"), std::string::npos) << read.output;
  }

  const ProgramResult stop = Run({KESTRINSVC_PATH, "/stop"});
  EXPECT_EQ(stop.exit_code, 0) << stop.output;
  EXPECT_NE(stop.output.find("Service stopped."), std::string::npos) << stop.output;
  // A service the stop did not reach is ended by the test, as nothing else could but its pid.
  if (stop.exit_code != 0) kill(pid, SIGKILL);
  EXPECT_LT(testing::WaitForDaemon(pid), 128) << "the service ended by a signal";
}

INSTANTIATE_TEST_SUITE_P(Store, StoreUnderARunningService, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace kestrin
