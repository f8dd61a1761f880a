#include "tests/service/scheduler/store_fault_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/paths.h"
#include "platform/registry/registry.h"

namespace kestrin::testing {

namespace {

std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

ProgramResult StoreFaultTest::Run(const std::vector<std::string>& argv) {
  // The shell becomes the program (exec), so its exit status is the program's own.
  std::string command = "exec";
  for (const std::string& argument : argv) command += " " + ShellQuoted(argument);
  return RunProgram({"/bin/sh", "-c", command + " 2>&1"});
}

void StoreFaultTest::InstallWithBulk() {
  ASSERT_EQ(Run({KESTRINSVC_PATH, "/install"}).output, "Service installed.\n");
  // Written on a thread of its own, whose connection to the store ends with it.
  std::thread writer([] {
    platform::Registry registry;
    ASSERT_TRUE(registry.OpenKey("Software\\Bulk", true));
    for (int i = 0; i < 300; ++i)
      registry.WriteString("value " + std::to_string(i), std::string(300, 'x'));
  });
  writer.join();
}

void StoreFaultTest::ResetRoot() {
  for (const auto& entry : std::filesystem::directory_iterator(platform::KestrinRoot()))
    std::filesystem::remove_all(entry.path());
}

}  // namespace kestrin::testing
