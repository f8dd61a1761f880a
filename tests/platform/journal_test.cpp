// The event log's copy in the journal: the entry's fields, and every entry of the log arriving
// through libsystemd at a journal socket of the test's own while the store keeps it too.
#include "platform/eventlog/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/eventlog/eventlog.h"
#include "platform/scm/unique_fd.h"
#include "tests/support/temp_root.h"

namespace kestrin::platform {
namespace {

using testing::TempRootTest;

struct FieldsCase {
  const char* label;
  int priority;
  std::string text;
};

class JournalFieldsTest : public ::testing::TestWithParam<FieldsCase> {};

TEST_P(JournalFieldsTest, CarryPriorityIdentifierEventIdAndTheWholeText) {
  const FieldsCase& c = GetParam();
  EXPECT_EQ(JournalFields(c.priority, "KestrinSvc", 0x40020001u, c.text),
            (std::vector<std::string>{"PRIORITY=" + std::to_string(c.priority), "SYSLOG_FACILITY=3",
                                      "SYSLOG_IDENTIFIER=KestrinSvc", "KESTRIN_EVENT_ID=1073872897",
                                      "MESSAGE=" + c.text}));
}

INSTANTIATE_TEST_SUITE_P(Texts, JournalFieldsTest,
                         ::testing::Values(FieldsCase{"OneLine", 6, "Service started."},
                                           FieldsCase{"Empty", 4, ""},
                                           FieldsCase{"LineEnds", 3, "first\r\nsecond\n"},
                                           FieldsCase{"NulByte", 3, std::string("a\0b\n", 4)}),
                         [](const auto& info) { return info.param.label; });

// The fields of one datagram of the journal's native protocol: NAME=value lines, and a value
// that holds a line end as NAME, a line end, its length in 64 bits (little endian), the value.
std::vector<std::string> FieldsOf(const std::string& datagram) {
  std::vector<std::string> fields;
  for (std::size_t at = 0; at < datagram.size();) {
    const std::size_t end = datagram.find_first_of("=\n", at);
    if (end == std::string::npos) break;
    if (datagram[end] == '=') {
      const std::size_t line = datagram.find('\n', end);
      fields.push_back(datagram.substr(at, line - at));
      at = line + 1;
      continue;
    }
    uint64_t size = 0;
    for (int i = 7; i >= 0; --i)
      size = size << 8 | static_cast<unsigned char>(datagram[end + 1 + i]);
    fields.push_back(datagram.substr(at, end - at) + "=" + datagram.substr(end + 9, size));
    at = end + 9 + size + 1;
  }
  return fields;
}

// What a child process received at the journal's socket, or why it could not stand one there.
struct Received {
  int exit_code = -1;
  std::vector<std::string> datagrams;
};

constexpr int kNoNamespace = 3;

// Runs `report` in a child that has a mount namespace of its own with an empty /run, where the
// child binds the journal's socket (/run/systemd/journal/socket, where libsystemd sends); the
// child hands back the datagrams that arrive, up to `count`. Needs root, or user namespaces.
template <class Report>
Received InChildWithJournal(int count, Report report) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWNS) != 0) {
      if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) _exit(kNoNamespace);
      // Mapped onto itself, the user keeps its files (the store) in the new namespace.
      const auto write_file = [](const char* file, const std::string& text) {
        const int fd = open(file, O_WRONLY | O_CLOEXEC);
        const bool written =
            fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0) close(fd);
        return written;
      };
      if (!write_file("/proc/self/setgroups", "deny") ||
          !write_file("/proc/self/uid_map",
                      std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
          !write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
        _exit(kNoNamespace);
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || mkdir("/run/systemd", 0755) != 0 ||
        mkdir("/run/systemd/journal", 0755) != 0)
      _exit(kNoNamespace);
    const UniqueFd journal(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/run/systemd/journal/socket");
    if (bind(journal.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      _exit(kNoNamespace);
    timeval wait{10, 0};
    setsockopt(journal.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    report();
    for (int i = 0; i < count; ++i) {
      char buffer[65536];
      const ssize_t n = recv(journal.get(), buffer, sizeof buffer, 0);
      if (n <= 0) _exit(1);
      const uint32_t size = static_cast<uint32_t>(n);
      if (write(pipe_fds[1], &size, sizeof size) != sizeof size ||
          write(pipe_fds[1], buffer, size) != n)
        _exit(1);
    }
    _exit(0);
  }
  close(pipe_fds[1]);
  Received received;
  for (uint32_t size; read(pipe_fds[0], &size, sizeof size) == sizeof size;) {
    std::string datagram(size, '\0');
    std::size_t got = 0;
    for (ssize_t n; got < size && (n = read(pipe_fds[0], datagram.data() + got, size - got)) > 0;)
      got += static_cast<std::size_t>(n);
    received.datagrams.push_back(datagram);
  }
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  received.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return received;
}

class JournalTest : public TempRootTest {};

TEST_F(JournalTest, EveryEntryReachesTheJournalAndTheStore) {
  const Received received = InChildWithJournal(2, [] {
    const auto source = RegisterEventSource("KestrinSvc");
    if (!source || !source->Report(EVENTLOG_WARNING_TYPE, 0, 7, "Mailbox refused the login.") ||
        !source->Report(EVENTLOG_ERROR_TYPE, 0, 9, "Server ended\nthe session."))
      _exit(2);
  });
  if (received.exit_code == kNoNamespace) {
    if (std::getenv("CI")) FAIL() << "no mount namespace for the journal's socket";
    GTEST_SKIP() << "no mount namespace (needs root or user namespaces) for the journal's socket";
  }
  ASSERT_EQ(received.exit_code, 0);
  ASSERT_EQ(received.datagrams.size(), 2u);
  EXPECT_EQ(FieldsOf(received.datagrams[0]),
            JournalFields(4, "KestrinSvc", 7, "Mailbox refused the login."));
  EXPECT_EQ(FieldsOf(received.datagrams[1]),
            JournalFields(3, "KestrinSvc", 9, "Server ended\nthe session."));
  EXPECT_EQ(ReadEvents().size(), 2u);
}

TEST_F(JournalTest, WithoutAJournalTheEntryIsStoredAndNothingFails) {
  // No socket at the journal's place: the child's /run is empty.
  const Received received = InChildWithJournal(0, [] {
    if (unlink("/run/systemd/journal/socket") != 0) _exit(2);
    if (SendToJournal(6, "KestrinSvc", 1, "text")) _exit(2);
    const auto source = RegisterEventSource("KestrinSvc");
    if (!source || !source->Report(EVENTLOG_INFORMATION_TYPE, 0, 1, "Service started.")) _exit(2);
  });
  if (received.exit_code == kNoNamespace) {
    if (std::getenv("CI")) FAIL() << "no mount namespace for the journal's socket";
    GTEST_SKIP() << "no mount namespace (needs root or user namespaces) for the journal's socket";
  }
  EXPECT_EQ(received.exit_code, 0);
  EXPECT_EQ(ReadEvents().size(), 1u);
}

}  // namespace
}  // namespace kestrin::platform
