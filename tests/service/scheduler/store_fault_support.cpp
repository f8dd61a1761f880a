/*
 * Runs built programs through a shell that merges their two output streams, and prepares the store
 * for fault tests. The bulk values travel through a temporary file and the import tool, started by
 * the same Run that the tests use.
 */
#include "tests/service/scheduler/store_fault_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/paths.h"

namespace kestrin::testing {

namespace {

// A quote inside the text closes the string, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'. Backslashes in registry paths pass unchanged.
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
  WriteBulk();
}

void StoreFaultTest::WriteBulk() {
  // By another program, as an administrator's import: this process keeps no connection.
  const std::string file = std::filesystem::temp_directory_path() / "kestrin-bulk-XXXXXX";
  std::string name = file;
  // mkstemp replaces the X's in place, so `name` then holds the real path.
  const int fd = mkstemp(name.data());
  ASSERT_GE(fd, 0);
  close(fd);
  {
    // The enclosing block closes the stream, which flushes the file before the import reads it.
    std::ofstream bulk(name);
    bulk << "[HKLM\\Software\\Bulk]\n";
    for (int i = 0; i < 300; ++i)
      bulk << "\"value " << i << "\"=\"" << std::string(300, 'x') << "\"\n";
  }
  const ProgramResult imported = Run({KESTRIN_REG_TOOL, "import", name});
  std::filesystem::remove(name);
  ASSERT_EQ(imported.exit_code, 0) << imported.output;
}

void StoreFaultTest::ResetRoot() {
  for (const auto& entry : std::filesystem::directory_iterator(platform::KestrinRoot()))
    std::filesystem::remove_all(entry.path());
}

}  // namespace kestrin::testing
