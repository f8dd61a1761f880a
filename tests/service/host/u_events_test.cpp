// The fatal-error text and the hook, the latter in a program of its own that it ends.
#include "service/host/u_events.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/eventlog/eventlog.h"
#include "tests/support/temp_root.h"

extern char** environ;

namespace kestrin {
namespace {

using testing::TempRootTest;

TEST(FatalErrorTextTest, FollowsTheEntryFormat) {
  const struct {
    const char* name;
    std::string className, module;
    uintptr_t address;
    std::string message, expected;
  } cases[] = {
      {"message gets its final dot", "EBoom", "KestrinSvc", 0x0040ABCD, "disk on fire",
       "Exception EBoom in module KestrinSvc at 0040ABCD.\ndisk on fire."},
      {"message keeps its own dot", "std::logic_error", "libx.so.1", 0xDEADBEEF, "done.",
       "Exception std::logic_error in module libx.so.1 at DEADBEEF.\ndone."},
      {"empty message stays empty", "int", "KestrinSvc", 0, "",
       "Exception int in module KestrinSvc at 00000000.\n"},
      {"only the low 32 bits of the address", "E", "m", uintptr_t{0x7FFF12345678}, "x",
       "Exception E in module m at 12345678.\nx."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(
        FatalErrorText(c.className, c.module, reinterpret_cast<const void*>(c.address), c.message),
        c.expected)
        << c.name;

  const std::string cut = FatalErrorText("E", "m", nullptr, std::string(2000, 'x'));
  EXPECT_EQ(cut.size(), kMaxFatalErrorText);
  EXPECT_EQ(cut, ("Exception E in module m at 00000000.\n" + std::string(2000, 'x'))
                     .substr(0, kMaxFatalErrorText));
}

class FatalErrorHookTest : public TempRootTest {
 protected:
  struct Run {
    int status = 0;
    uintptr_t failing_function = 0;  // as the helper printed it before failing
  };

  static Run RunHelper(const char* failure) {
    int out[2];
    if (pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {const_cast<char*>(KESTRIN_FATAL_ERROR_HELPER), const_cast<char*>(failure),
                    nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string printed;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) printed.append(buffer, n);
    close(out[0]);
    Run run;
    if (spawned != 0 || waitpid(pid, &run.status, 0) != pid) return {};
    run.failing_function = std::strtoull(printed.c_str(), nullptr, 16);
    return run;
  }
};

TEST_F(FatalErrorHookTest, WritesOneErrorEntryAndEndsWithExitCodeOne) {
  const struct {
    const char* failure;
    std::string className;
    std::string message;  // the second line of the entry
  } cases[] = {
      {"custom", "EBoom", "disk on fire."},
      {"logic", "std::logic_error", "already ends."},
      {"int", "int", ""},
      {"terminate", "std::terminate", "terminate called without an active exception."},
      {"thread", "EBoom", "disk on fire."},
  };
  // How far into the failing function its throw or call may lie.
  constexpr uintptr_t kFunctionReach = 1024;
  const std::string dir = root();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    const std::string place = dir + "/" + c.failure;
    setenv("KESTRIN_ROOT", place.c_str(), 1);
    const Run run = RunHelper(c.failure);
    ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 1);

    const auto entries = platform::ReadEvents();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].source, "KestrinSvc");
    EXPECT_EQ(entries[0].type, platform::EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(entries[0].category, 0);
    EXPECT_EQ(entries[0].event_id, 0u);

    const std::string head = "Exception " + c.className + " in module host_fatal_error_helper at ";
    const std::string& text = entries[0].text;
    ASSERT_TRUE(text.starts_with(head)) << text;
    const std::string hex = text.substr(head.size(), 8);
    EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << text;
    EXPECT_EQ(text, head + hex + ".\n" + c.message);

    // The address names the code that failed, not the hook or the runtime.
    const uint32_t address = static_cast<uint32_t>(std::strtoul(hex.c_str(), nullptr, 16));
    const uint32_t offset = address - static_cast<uint32_t>(run.failing_function);
    EXPECT_LT(offset, kFunctionReach)
        << text << "\nfailing function at " << std::hex << run.failing_function;
  }
  setenv("KESTRIN_ROOT", dir.c_str(), 1);
}

TEST_F(FatalErrorHookTest, CutsALongTextAt1024Characters) {
  const Run run = RunHelper("long");
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 1);
  const auto entries = platform::ReadEvents();
  ASSERT_EQ(entries.size(), 1u);
  const std::string head = "Exception std::runtime_error in module host_fatal_error_helper at ";
  const std::string& text = entries[0].text;
  ASSERT_EQ(text.size(), kMaxFatalErrorText);
  ASSERT_TRUE(text.starts_with(head)) << text;
  const std::size_t xs = kMaxFatalErrorText - head.size() - std::string("01234567.\n").size();
  EXPECT_EQ(text.substr(head.size() + 8), ".\n" + std::string(xs, 'x'));
}

}  // namespace
}  // namespace kestrin
