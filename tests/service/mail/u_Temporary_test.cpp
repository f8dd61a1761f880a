#include "service/mail/u_Temporary.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "tests/support/temp_root.h"

namespace kestrin {
namespace {

using testing::TempRootTest;

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

class TemporaryTest : public TempRootTest {
 protected:
  std::string FileIn(const std::string& name) { return GetTempDirectory() + name; }
};

TEST_F(TemporaryTest, FolderIsPrivateAndBelowTheRoot) {
  const std::string folder = GetTempDirectory();
  EXPECT_EQ(folder, root() + "/temp/");
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Writes the lines into a new message file and finishes it.
void Fill(TMessageFile& file, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) file.Add((line + "\r\n").data(), line.size() + 2);
  file.Finish();
}

// Everything the descriptor reads, from its start.
std::string DescriptorBytes(int descriptor) {
  std::string bytes;
  char block[4096];
  ssize_t count;
  for (off_t offset = 0; (count = ::pread(descriptor, block, sizeof block, offset)) > 0;
       offset += count)
    bytes.append(block, static_cast<std::size_t>(count));
  return bytes;
}

TEST_F(TemporaryTest, LinesAreWrittenWithCrLfIntoAPrivateFile) {
  // Lines longer than a block of writing, and enough of them to fill several blocks.
  const std::string long_line(70000, 'x');
  std::vector<std::string> lines = {"Subject: hi",          "",        "..dotted",
                                    std::string("a\0b", 3), long_line, ".."};
  for (int i = 0; i < 3000; ++i) lines.push_back("line " + std::to_string(i));
  const std::string path = FileIn("{key}_0.itf");
  TMessageFile file(path);
  Fill(file, lines);

  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string expected;
  for (const std::string& line : lines) expected += line + "\r\n";
  EXPECT_EQ(FileBytes(path), expected);
  EXPECT_EQ(DescriptorBytes(file.Descriptor()), expected);
  EXPECT_EQ(file.Size(), static_cast<std::int64_t>(expected.size()));
}

TEST_F(TemporaryTest, ACleanedFileHoldsOnlyTheNextMessageAndOneBlockStaysInMemory) {
  TMessageFile file(FileIn("{key}.itf"));
  const std::string large(100000, 'a');
  Fill(file, {large, "long first message"});
  EXPECT_FALSE(file.Held());
  file.Clear();
  Fill(file, {"short"});
  EXPECT_TRUE(file.Held());
  EXPECT_EQ(file.Bytes(), "short\r\n");
  EXPECT_EQ(FileBytes(file.Path()), "") << "a message of one block was written";
  EXPECT_EQ(file.Size(), 7);
  file.Clear();
  Fill(file, {large});
  EXPECT_FALSE(file.Held());
  EXPECT_EQ(FileBytes(file.Path()), large + "\r\n");
  EXPECT_EQ(DescriptorBytes(file.Descriptor()), large + "\r\n");
  EXPECT_EQ(file.Size(), 100002);
}

TEST_F(TemporaryTest, FileIsRemovedOnEveryPath) {
  const std::string path = FileIn("{key}_1.itf");
  {
    TMessageFile file(path);
    Fill(file, {"one"});
    file.Remove();
    EXPECT_FALSE(std::filesystem::exists(path)) << "Remove() leaves the file";
    EXPECT_EQ(file.Descriptor(), -1);
    EXPECT_THROW(Fill(file, {"more"}), std::system_error);
  }
  try {
    TMessageFile file(path);
    file.Add("two\r\n", 5);
    throw std::runtime_error("the download failed half way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "an error while writing leaves the file";
}

TEST_F(TemporaryTest, NeverWritesThroughALinkAndReplacesALeftover) {
  const std::string target = root() + "/victim";
  { std::ofstream(target) << "untouched"; }
  const std::string linked = FileIn("{key}_2.itf");
  ASSERT_EQ(::symlink(target.c_str(), linked.c_str()), 0);
  const std::string leftover = FileIn("{key}_3.itf");
  { std::ofstream(leftover) << "from a run that was killed"; }

  {
    TMessageFile through_link(linked);
    Fill(through_link, {"mail"});
    TMessageFile over_leftover(leftover);
    Fill(over_leftover, {"mail"});
    struct stat st {};
    ASSERT_EQ(::lstat(linked.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link was followed";
    EXPECT_EQ(FileBytes(leftover), "") << "the leftover's bytes were kept";
    EXPECT_EQ(over_leftover.Bytes(), "mail\r\n");
  }
  EXPECT_EQ(FileBytes(target), "untouched");
  EXPECT_TRUE(std::filesystem::is_empty(GetTempDirectory()));
}

TEST_F(TemporaryTest, UnwritableNameRaisesAndLeavesNothing) {
  const std::string path = FileIn("missing-folder/{key}_0.itf");
  EXPECT_THROW(TMessageFile{path}, std::system_error);
  EXPECT_TRUE(std::filesystem::is_empty(GetTempDirectory()));
}

}  // namespace
}  // namespace kestrin
