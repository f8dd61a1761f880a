// The event log's copy in the journal: the native protocol's fields, and every entry of the log
// arriving at a stand-in journal socket (KESTRIN_SYSTEMD_DIR) while the store keeps it too.
#include "platform/eventlog/journal.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/eventlog/eventlog.h"
#include "platform/scm/unique_fd.h"
#include "platform/systemd.h"
#include "tests/support/temp_root.h"

namespace kestrin::platform {
namespace {

using testing::TempRootTest;

// A field whose value holds a line end, as the native protocol frames it.
std::string Framed(const std::string& name, const std::string& value) {
  std::string field = name + '\n';
  uint64_t size = value.size();
  for (int i = 0; i < 8; ++i, size >>= 8) field += static_cast<char>(size & 0xff);
  return field + value + '\n';
}

struct EntryCase {
  const char* label;
  int priority;
  std::string text;
  std::string message_field;
};

class JournalEntryTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(JournalEntryTest, CarriesPriorityIdentifierEventIdAndText) {
  const EntryCase& c = GetParam();
  EXPECT_EQ(JournalEntry(c.priority, "KestrinSvc", 0x40020001u, c.text),
            "PRIORITY=" + std::to_string(c.priority) +
                "\nSYSLOG_FACILITY=3\nSYSLOG_IDENTIFIER=KestrinSvc\nKESTRIN_EVENT_ID=1073872897\n" +
                c.message_field);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, JournalEntryTest,
    ::testing::Values(
        EntryCase{"OneLine", 6, "Service started.", "MESSAGE=Service started.\n"},
        EntryCase{"Empty", 4, "", "MESSAGE=\n"},
        EntryCase{"LineEnds", 3, "first\r\nsecond\n", Framed("MESSAGE", "first\r\nsecond\n")},
        EntryCase{"NulByte", 3, std::string("a\0b\n", 4), Framed("MESSAGE", std::string("a\0b\n", 4))}),
    [](const auto& info) { return info.param.label; });

// A datagram socket standing in for the journal's, in a stand-in systemd runtime folder.
class StandInJournal {
 public:
  explicit StandInJournal(const std::string& folder) {
    std::filesystem::create_directories(folder + "/journal");
    setenv(kSystemdDirVariable, folder.c_str(), 1);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = folder + "/journal/socket";
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    fd_ = UniqueFd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    timeval wait{10, 0};
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~StandInJournal() { unsetenv(kSystemdDirVariable); }

  std::string Receive() {
    char buffer[65536];
    const ssize_t n = recv(fd_.get(), buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }

 private:
  UniqueFd fd_;
};

class JournalTest : public TempRootTest {};

TEST_F(JournalTest, EveryEntryReachesTheJournalAndTheStore) {
  StandInJournal journal(root() + "/systemd");
  const auto source = RegisterEventSource("KestrinSvc");
  ASSERT_TRUE(source);
  ASSERT_TRUE(source->Report(EVENTLOG_WARNING_TYPE, 0, 7, "Mailbox refused the login."));
  ASSERT_TRUE(source->Report(EVENTLOG_ERROR_TYPE, 0, 9, "Server ended the session."));
  EXPECT_EQ(journal.Receive(), JournalEntry(4, "KestrinSvc", 7, "Mailbox refused the login."));
  EXPECT_EQ(journal.Receive(), JournalEntry(3, "KestrinSvc", 9, "Server ended the session."));
  EXPECT_EQ(ReadEvents().size(), 2u);
}

TEST_F(JournalTest, WithoutAJournalTheEntryIsStoredAndNothingFails) {
  setenv(kSystemdDirVariable, (root() + "/no-systemd").c_str(), 1);
  EXPECT_FALSE(SendToJournal(6, "KestrinSvc", 1, "text"));
  const auto source = RegisterEventSource("KestrinSvc");
  ASSERT_TRUE(source);
  EXPECT_TRUE(source->Report(EVENTLOG_INFORMATION_TYPE, 0, 1, "Service started."));
  unsetenv(kSystemdDirVariable);
  EXPECT_EQ(ReadEvents().size(), 1u);
}

}  // namespace
}  // namespace kestrin::platform
