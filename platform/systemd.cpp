/*
 * Reaches systemd three ways: by looking at its runtime folder, through libsystemd's notification
 * calls, and by running systemctl as a child process. No state is kept between calls; each one
 * reads the environment afresh.
 */
#include "platform/systemd.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

extern char** environ;

namespace kestrin::platform {

namespace {

constexpr const char* kDefaultRuntimeFolder = "/run/systemd";
constexpr int kCommandNotRun = 127;

}  // namespace

std::string SystemdRuntimeFolder() {
  const char* folder = std::getenv(kSystemdDirVariable);
  // An unset, empty or relative override falls back to the default.
  return folder && *folder == '/' ? folder : kDefaultRuntimeFolder;
}

bool SystemdRuns() {
  struct stat st {};
  return lstat((SystemdRuntimeFolder() + "/system").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void Notify(const std::string& state) noexcept { sd_notify(0, state.c_str()); }

std::chrono::microseconds WatchdogInterval() noexcept {
  uint64_t usec = 0;
  // Zero means no watchdog and a negative result an error; both give zero here. The first argument
  // 0 leaves the variables set for later calls.
  if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds{0};
  return std::chrono::microseconds{static_cast<int64_t>(usec / 3)};
}

void NotifyWatchdog() noexcept { sd_notify(0, "WATCHDOG=1"); }

int StartUnit(const std::string& unit) {
  std::string program = "systemctl", verb = "start", name = unit;
  char* argv[] = {program.data(), verb.data(), name.data(), nullptr};
  std::vector<char*> environment;
  for (char** variable = environ; *variable; ++variable) {
    const std::string_view text(*variable);
    const bool ours = text.starts_with("NOTIFY_SOCKET=") || text.starts_with("WATCHDOG_USEC=") ||
                      text.starts_with("WATCHDOG_PID=");
    if (!ours) environment.push_back(*variable);
  }
  environment.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environment.data()) != 0)
    return kCommandNotRun;
  int status = 0;
  // A signal may interrupt the wait; retrying keeps the child from being left unreaped.
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return kCommandNotRun;
  // A systemctl ended by a signal has no exit status, so it gives 127 too.
  return WIFEXITED(status) ? WEXITSTATUS(status) : kCommandNotRun;
}

}  // namespace kestrin::platform
