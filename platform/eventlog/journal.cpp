#include "platform/eventlog/journal.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>

#include <cstring>

#include "platform/scm/unique_fd.h"
#include "platform/systemd.h"

namespace kestrin::platform {

namespace {

// Appends one field; a value holding a line end goes with its length (64 bits, little endian)
// as the native protocol asks, every other one as NAME=value.
void AppendField(std::string& entry, std::string_view name, std::string_view value) {
  entry.append(name);
  if (value.find('\n') == std::string_view::npos) {
    entry += '=';
    entry.append(value);
  } else {
    entry += '\n';
    uint64_t size = value.size();
    for (int i = 0; i < 8; ++i, size >>= 8) entry += static_cast<char>(size & 0xff);
    entry.append(value);
  }
  entry += '\n';
}

}  // namespace

std::string JournalEntry(int priority, std::string_view source, uint32_t event_id,
                         std::string_view text) {
  std::string entry;
  AppendField(entry, "PRIORITY", std::to_string(priority));
  AppendField(entry, "SYSLOG_FACILITY", std::to_string(LOG_DAEMON >> 3));
  AppendField(entry, "SYSLOG_IDENTIFIER", source);
  AppendField(entry, "KESTRIN_EVENT_ID", std::to_string(event_id));
  AppendField(entry, "MESSAGE", text);
  return entry;
}

bool SendToJournal(int priority, std::string_view source, uint32_t event_id,
                   std::string_view text) noexcept {
  try {
    const std::string path = SystemdRuntimeFolder() + "/journal/socket";
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return false;
    const std::string entry = JournalEntry(priority, source, event_id, text);
    return sendto(fd.get(), entry.data(), entry.size(), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
           static_cast<ssize_t>(entry.size());
  } catch (...) {
    return false;
  }
}

}  // namespace kestrin::platform
