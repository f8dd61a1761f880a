/*
 * Reaches systemd through the environment, the file system, a datagram socket and a child process,
 * keeping no state of its own between calls. TakeNotifySocket supplies the name Notify sends to; a
 * caller must keep it, since a second call finds the variable gone. Failed system calls come back
 * as return values, or are dropped in Notify.
 */
#include "platform/systemd.h"

#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/scm/unique_fd.h"

extern char** environ;

namespace kestrin::platform {

namespace {

constexpr const char* kDefaultRuntimeFolder = "/run/systemd";
constexpr const char* kNotifyVariable = "NOTIFY_SOCKET";
constexpr int kCommandNotRun = 127;

}  // namespace

std::string SystemdRuntimeFolder() {
  const char* folder = std::getenv(kSystemdDirVariable);
  // An unset, empty or relative value falls back to the default.
  return folder && *folder == '/' ? folder : kDefaultRuntimeFolder;
}

bool SystemdRuns() {
  struct stat st {};
  return lstat((SystemdRuntimeFolder() + "/system").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string TakeNotifySocket() {
  const char* value = std::getenv(kNotifyVariable);
  // Copied before unsetenv, which may invalidate the pointer from getenv.
  std::string socket = value ? value : "";
  unsetenv(kNotifyVariable);
  if (socket.size() < 2 || (socket[0] != '/' && socket[0] != '@')) return "";
  return socket;
}

void Notify(const std::string& socket, const std::string& state) noexcept {
  sockaddr_un address{};
  // Strictly shorter than sun_path, so the zeroed address keeps a terminating NUL after a path.
  if (socket.empty() || socket.size() >= sizeof address.sun_path) return;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket.data(), socket.size());
  // An abstract socket's name starts with a NUL byte where the "@" stands.
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  const UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  // Counts only the name's own bytes, because trailing NULs would become part of an abstract name:
  // "@ab" adds 3 to the offset.
  const socklen_t length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size());
  (void)!sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                reinterpret_cast<const sockaddr*>(&address), length);
}

int StartUnit(const std::string& unit) {
  std::string program = "systemctl", verb = "start", name = unit;
  char* argv[] = {program.data(), verb.data(), name.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) return kCommandNotRun;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return kCommandNotRun;
  // A systemctl killed by a signal has no exit status, so it also yields 127.
  return WIFEXITED(status) ? WEXITSTATUS(status) : kCommandNotRun;
}

}  // namespace kestrin::platform
