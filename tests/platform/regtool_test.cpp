// kestrin-reg as an administrator uses it: the built program against a real store.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "tests/support/temp_root.h"

namespace kestrin::platform {
namespace {

struct Result {
  int exit_code;
  std::string output;
};

Result RunTool(const std::string& arguments) {
  const std::string command = std::string(KESTRIN_REG_TOOL) + " " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {-1, "cannot run " + command};
  std::string output;
  std::array<char, 4096> buffer;
  while (std::size_t got = fread(buffer.data(), 1, buffer.size(), pipe))
    output.append(buffer.data(), got);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

class RegToolTest : public testing::TempRootTest {};

TEST_F(RegToolTest, AddQueryAndDeleteEveryType) {
  const char* key = "'HKLM\\Software\\Orvanta\\Kestrin\\Setup'";
  struct Case {
    const char* name;
    const char* type;
    const char* data;
    const char* shown;
  };
  const Case cases[] = {
      {"Interval", "REG_DWORD", "5", "Interval    REG_DWORD    0x00000005 (5)"},
      {"Server", "REG_SZ", "pop.example.net", "Server    REG_SZ    pop.example.net"},
      {"Path", "REG_EXPAND_SZ", "%HOME%", "Path    REG_EXPAND_SZ    %HOME%"},
      {"Blob", "REG_BINARY", "01ff", "Blob    REG_BINARY    01 FF"},
      // 2024-01-01 12:00 local time, as the system stores date-times
      {"When", "REG_BINARY", "00000000901DE640", "[2024-01-01 12:00:00.000]"},
      // 0.9996 s after that noon: the nearest millisecond is the first of the next second
      {"Late", "REG_BINARY", "4C431800901DE640", "[2024-01-01 12:00:01.000]"},
      // eight bytes that are no number hold no date
      {"NoDate", "REG_BINARY", "FFFFFFFFFFFFFFFF", "FF FF FF FF FF FF FF FF  [?]"},
  };
  for (const Case& c : cases) {
    Result added =
        RunTool(std::string("add ") + key + " -v " + c.name + " -t " + c.type + " -d " + c.data);
    ASSERT_EQ(added.exit_code, 0) << c.name << ": " << added.output;
  }
  Result query = RunTool(std::string("query ") + key);
  ASSERT_EQ(query.exit_code, 0) << query.output;
  for (const Case& c : cases)
    EXPECT_NE(query.output.find(c.shown), std::string::npos) << c.shown << "\n" << query.output;

  EXPECT_EQ(RunTool(std::string("delete ") + key + " -v Blob").exit_code, 0);
  EXPECT_EQ(RunTool(std::string("query ") + key).output.find("Blob"), std::string::npos);
  EXPECT_EQ(RunTool("delete 'HKLM\\Software\\Orvanta'").exit_code, 0);
  EXPECT_NE(RunTool(std::string("query ") + key).exit_code, 0);
}

TEST_F(RegToolTest, ExportAndImportKeepEveryByte) {
  const std::string odd("\0quote\"back\\slash\xff", 19);
  {
    Registry registry;
    ASSERT_TRUE(registry.OpenKey("Software\\A\\B", true));
    registry.WriteString("Name", "with \"quotes\" and \\ backslash");
    registry.WriteInteger("Negative", -1);
    registry.WriteValue("Odd", REG_SZ, odd);
    registry.WriteBinaryData("Empty", "");
    ASSERT_TRUE(registry.OpenKey("Software\\A\\C", true));
    registry.WriteString("", "default value");
  }
  const std::string file = root() + "/export.txt";
  ASSERT_EQ(RunTool("export 'HKLM\\Software\\A' " + file).exit_code, 0);
  ASSERT_EQ(RunTool("delete 'HKLM\\Software\\A'").exit_code, 0);
  Result imported = RunTool("import " + file);
  ASSERT_EQ(imported.exit_code, 0) << imported.output;

  Registry registry;
  ASSERT_TRUE(registry.OpenKeyReadOnly("Software\\A\\B"));
  EXPECT_EQ(registry.GetValueNames(),
            (std::vector<std::string>{"Name", "Negative", "Odd", "Empty"}));
  EXPECT_EQ(registry.ReadValue("Name")->data,
            std::string("with \"quotes\" and \\ backslash\0", 30));
  EXPECT_EQ(registry.ReadValue("Negative")->data, std::string("\xff\xff\xff\xff", 4));
  EXPECT_EQ(registry.ReadValue("Odd")->type, REG_SZ);
  EXPECT_EQ(registry.ReadValue("Odd")->data, odd);
  EXPECT_EQ(registry.ReadValue("Empty")->data, "");
  ASSERT_TRUE(registry.OpenKeyReadOnly("Software\\A\\C"));
  EXPECT_EQ(registry.ReadValue("")->data, std::string("default value\0", 14));
}

// An export holds the scrambled mailbox passwords: its file is private whatever the umask, also
// when it replaces a file that others could read, and a key that cannot be read makes none.
TEST_F(RegToolTest, ExportFilesArePrivateToTheirOwner) {
  {
    Registry registry;
    ASSERT_TRUE(registry.OpenKey("Software\\A", true));
    registry.WriteString("Password", "scrambled");
  }
  const Result shown = RunTool("export 'HKLM\\Software\\A'");
  ASSERT_EQ(shown.exit_code, 0) << shown.output;
  const mode_t umask_before = umask(0);
  const struct {
    const char* name;
    bool exists;  // made beforehand, mode 0666, with other content
  } cases[] = {{"new.txt", false}, {"readable-by-all.txt", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = root() + "/" + c.name;
    if (c.exists) std::ofstream(file) << "an older, longer export that others could read\n";
    ASSERT_EQ(RunTool("export 'HKLM\\Software\\A' " + file).exit_code, 0);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), shown.output);
  }
  const std::string missing = root() + "/missing.txt";
  EXPECT_NE(RunTool("export 'HKLM\\Software\\Missing' " + missing).exit_code, 0);
  EXPECT_NE(access(missing.c_str(), F_OK), 0) << "a failed export left a file";
  umask(umask_before);
}

// The names in a folder, for finding files an export left behind.
std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string FileText(const std::string& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An export is a new private file renamed into place: a file another user made keeps its bytes
// (a second name for it shows them), and the name ends up as the export, a regular file of ours.
// A name that is a symbolic link (whether it leads to a file or nowhere) or not a regular file is
// refused: the link and what it leads to stay as they were, and nothing is left in the folder.
TEST_F(RegToolTest, ExportReplacesAFileNeverWritesThroughAName) {
  {
    Registry registry;
    ASSERT_TRUE(registry.OpenKey("Software\\A", true));
    registry.WriteString("Password", "scrambled");
  }
  const Result shown = RunTool("export 'HKLM\\Software\\A'");
  ASSERT_EQ(shown.exit_code, 0) << shown.output;
  constexpr uid_t kOtherUser = 4242;
  constexpr char kBefore[] = "what was there before\n";
  enum class Before { Nothing, OtherUsersFile, LinkToFile, DanglingLink, Fifo, Folder };
  const struct {
    const char* name;
    Before before;
    bool exported;
  } cases[] = {{"new", Before::Nothing, true},
               {"file of another user", Before::OtherUsersFile, true},
               {"link to a file", Before::LinkToFile, false},
               {"link to nothing", Before::DanglingLink, false},
               {"named pipe", Before::Fifo, false},
               {"folder", Before::Folder, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = root() + "/" + c.name;
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    const std::string file = folder + "/export.txt";
    const std::string target = root() + "/" + c.name + " target";  // outside the folder
    // A second name for what the file name held before: it must keep its bytes.
    const std::string before = folder + "/before";
    switch (c.before) {
      case Before::Nothing:
        break;
      case Before::OtherUsersFile:
        if (geteuid() != 0) {  // only root can give a file away; CI runs the tests as root
          std::cerr << "skipped: " << c.name << " (needs root)\n";
          continue;
        }
        std::ofstream(file) << kBefore;
        ASSERT_EQ(chown(file.c_str(), kOtherUser, kOtherUser), 0);
        ASSERT_EQ(chmod(file.c_str(), 0666), 0);
        ASSERT_EQ(link(file.c_str(), before.c_str()), 0);
        break;
      case Before::LinkToFile:
        std::ofstream(target) << kBefore;
        ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
        break;
      case Before::DanglingLink:
        ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
        break;
      case Before::Fifo:
        ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
        break;
      case Before::Folder:
        ASSERT_TRUE(std::filesystem::create_directory(file));
        break;
    }
    struct stat was {};
    const bool existed = lstat(file.c_str(), &was) == 0;
    const Result result = RunTool("export 'HKLM\\Software\\A' '" + file + "'");
    std::vector<std::string> expected{"export.txt"};
    if (c.before == Before::OtherUsersFile) expected.insert(expected.begin(), "before");
    EXPECT_EQ(FolderNames(folder), expected) << "the export left a file behind";
    struct stat st {};
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    if (!c.exported) {
      EXPECT_NE(result.exit_code, 0);
      EXPECT_NE(result.output.find("cannot export to " + file), std::string::npos) << result.output;
      ASSERT_TRUE(existed);
      EXPECT_EQ(st.st_ino, was.st_ino) << "the name was replaced";
      EXPECT_EQ(st.st_mode, was.st_mode);
      if (c.before == Before::LinkToFile) {
        EXPECT_EQ(FileText(target), kBefore);
      }
      if (c.before == Before::DanglingLink) {
        EXPECT_NE(access(target.c_str(), F_OK), 0) << "the link was followed";
      }
      continue;
    }
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(FileText(file), shown.output);
    if (c.before == Before::OtherUsersFile) {
      EXPECT_EQ(FileText(before), kBefore);
      struct stat old {};
      ASSERT_EQ(stat(before.c_str(), &old), 0);
      EXPECT_EQ(old.st_uid, kOtherUser);
      EXPECT_NE(old.st_ino, st.st_ino);
    }
  }
}

// "add -d -" takes the data from standard input (less the line feed that ends it), so a secret
// never stands on the command line; a text that is only "-" comes in the same way.
TEST_F(RegToolTest, AddTakesTheDataFromStandardInput) {
  const std::string long_secret(3000, 's');
  const struct {
    const char* label;
    std::string input;
    const char* type;
    std::string stored;  // the value's bytes afterwards
  } cases[] = {
      {"a line", "secret text\n", "REG_SZ", std::string("secret text\0", 12)},
      {"without a line feed", "no line feed", "REG_SZ", std::string("no line feed\0", 13)},
      {"only the last line feed goes", "two\n\n", "REG_SZ", std::string("two\n\0", 5)},
      {"a dash", "-\n", "REG_SZ", std::string("-\0", 2)},
      {"a long text", long_secret + "\n", "REG_SZ", long_secret + '\0'},
      {"a number", "42\n", "REG_DWORD", std::string("\x2a\0\0\0", 4)},
  };
  const std::string input = root() + "/input";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::ofstream(input, std::ios::binary | std::ios::trunc) << c.input;
    const Result added =
        RunTool("add 'HKLM\\Software\\A' -v Value -t " + std::string(c.type) + " -d - < " + input);
    ASSERT_EQ(added.exit_code, 0) << added.output;
    Registry registry;
    ASSERT_TRUE(registry.OpenKeyReadOnly("Software\\A"));
    EXPECT_EQ(registry.ReadValue("Value")->data, c.stored);
  }
}

// What would be stored as something else, or take the memory, is refused and nothing is stored:
// a REG_DWORD past 32 bits (4294967297 was stored as 1), standard input without end.
TEST_F(RegToolTest, DataThatCannotBeStoredAsGivenIsRefused) {
  const struct {
    const char* arguments;
    const char* says;
  } cases[] = {
      {"-t REG_DWORD -d 4294967297", "not a number that a REG_DWORD holds: 4294967297"},
      {"-t REG_DWORD -d -2147483649", "not a number that a REG_DWORD holds: -2147483649"},
      {"-t REG_DWORD -d 12abc", "not a number that a REG_DWORD holds: 12abc"},
      {"-t REG_SZ -d - < /dev/zero", "longer than 1048576 bytes; nothing was stored"},
  };
  for (const auto& c : cases) {
    const Result result = RunTool(std::string("add 'HKLM\\Software\\A' -v Value ") + c.arguments);
    EXPECT_NE(result.exit_code, 0) << c.arguments;
    EXPECT_NE(result.output.find(c.says), std::string::npos) << c.arguments << "\n"
                                                             << result.output;
    Registry registry;
    EXPECT_FALSE(registry.OpenKeyReadOnly("Software\\A") && registry.ReadValue("Value"))
        << c.arguments;
  }
  EXPECT_EQ(RunTool("add 'HKLM\\Software\\A' -v Value -t REG_DWORD -d 0xFFFFFFFF").exit_code, 0);
  Registry registry;
  ASSERT_TRUE(registry.OpenKeyReadOnly("Software\\A"));
  EXPECT_EQ(registry.ReadValue("Value")->data, std::string("\xff\xff\xff\xff", 4));
}

TEST_F(RegToolTest, BadInputIsRefusedWithAMessage) {
  for (const char* arguments : {"", "query 'HKXX\\Software'", "add 'HKLM\\K' -t REG_SZ",
                                "bogus 'HKLM\\K'", "add 'HKLM\\K' -v x -t REG_BINARY -d xyz"}) {
    Result result = RunTool(arguments);
    EXPECT_NE(result.exit_code, 0) << arguments;
    EXPECT_FALSE(result.output.empty()) << arguments;
  }
}

}  // namespace
}  // namespace kestrin::platform
