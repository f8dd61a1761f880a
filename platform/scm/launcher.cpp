#include "platform/scm/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace kestrin::platform {

namespace {

[[noreturn]] void Raise(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Reads exactly `size` bytes before the deadline; false on end of data, an error or the deadline.
bool ReadWithin(int fd, void* data, std::size_t size,
                std::chrono::steady_clock::time_point deadline) {
  char* bytes = static_cast<char*>(data);
  while (size > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    pollfd entry{fd, POLLIN, 0};
    const int ready = poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      if (ready == 0) errno = ETIMEDOUT;
      return false;
    }
    const ssize_t count = read(fd, bytes, size);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      if (count == 0) errno = EPIPE;
      return false;
    }
    bytes += count;
    size -= static_cast<std::size_t>(count);
  }
  return true;
}

// Runs in the daemon, between fork and exec: only async-signal-safe calls.
[[noreturn]] void RunDaemon(int go, int report, const char* program, char* const argv[],
                            char* const envp[]) {
  char signal_to_go = 0;
  ssize_t count;
  do count = read(go, &signal_to_go, 1);
  while (count < 0 && errno == EINTR);
  if (count != 1) _exit(127);
  const int null = open("/dev/null", O_RDWR);
  if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) {
    const int error = errno;
    (void)!write(report, &error, sizeof error);
    _exit(127);
  }
  if (null > 2) close(null);
  if (chdir("/") != 0) {
    const int error = errno;
    (void)!write(report, &error, sizeof error);
    _exit(127);
  }
  // The program starts with default signal handling, whatever its starter had blocked.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) signal(sig, SIG_DFL);
  execve(program, argv, envp);
  const int error = errno;
  (void)!write(report, &error, sizeof error);
  _exit(127);
}

// Writes value in decimal at text[at]; returns the length after it. Async-signal-safe.
std::size_t AppendDecimal(char* text, std::size_t at, long value) {
  char digits[24];
  std::size_t count = 0;
  unsigned long rest =
      value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  do digits[count++] = static_cast<char>('0' + rest % 10);
  while ((rest /= 10) != 0);
  if (value < 0) text[at++] = '-';
  while (count > 0) text[at++] = digits[--count];
  return at;
}

// Runs in the keeper, between fork and exit: only async-signal-safe calls. Waits for the
// daemon and leaves "<pid> <wait status>\n" in exit_file (through next_file, renamed over it).
[[noreturn]] void KeepExitStatus(pid_t daemon, const char* exit_file, const char* next_file) {
  const int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
  }
  // Nothing of the starter stays open in a process that lives as long as the service.
  close_range(3, ~0U, 0);
  signal(SIGCHLD, SIG_DFL);
  int status = 0;
  while (waitpid(daemon, &status, 0) < 0)
    if (errno != EINTR) _exit(1);
  char text[32];
  std::size_t length = AppendDecimal(text, 0, daemon);
  text[length++] = ' ';
  length = AppendDecimal(text, length, status);
  text[length++] = '\n';
  const int fd = open(next_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) _exit(1);
  const bool written = write(fd, text, length) == static_cast<ssize_t>(length);
  close(fd);
  if (!written || rename(next_file, exit_file) != 0) _exit(1);
  _exit(0);
}

}  // namespace

pid_t DetachedLaunch::Spawn(const std::string& program, const std::vector<std::string>& environment,
                            const std::string& exit_file) {
  const std::string next_file = exit_file + ".new";
  // Everything the daemon needs is built before fork: after it only async-signal-safe calls.
  std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  int go_pipe[2];
  int report_pipe[2];
  // A socket pair rather than a pipe, so that telling a daemon that died to go raises no SIGPIPE.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, go_pipe) != 0)
    Raise("cannot create a socket pair");
  UniqueFd go_read(go_pipe[0]);
  go_ = UniqueFd(go_pipe[1]);
  if (pipe2(report_pipe, O_CLOEXEC) != 0) Raise("cannot create a pipe");
  report_ = UniqueFd(report_pipe[0]);
  UniqueFd report_write(report_pipe[1]);

  const pid_t child = fork();
  if (child < 0) Raise("cannot fork");
  if (child == 0) {
    setsid();
    // The keeper: its parent ends at once, so init adopts it; the daemon is its child.
    const pid_t keeper = fork();
    if (keeper != 0) _exit(keeper < 0 ? 1 : 0);
    const pid_t daemon = fork();
    if (daemon == 0) {
      close(go_pipe[1]);
      close(report_pipe[0]);
      RunDaemon(go_read.get(), report_write.get(), program.c_str(), argv.data(), envp.data());
    }
    if (daemon < 0) _exit(1);
    (void)!write(report_write.get(), &daemon, sizeof daemon);
    KeepExitStatus(daemon, exit_file.c_str(), next_file.c_str());
  }
  go_read.reset();
  report_write.reset();
  int child_status = 0;
  while (waitpid(child, &child_status, 0) < 0 && errno == EINTR) {
  }
  pid_t daemon = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  if (!ReadWithin(report_.get(), &daemon, sizeof daemon, deadline)) Raise("cannot start a daemon");
  return daemon;
}

int DetachedLaunch::Release() {
  const char signal_to_go = 'g';
  if (send(go_.get(), &signal_to_go, 1, MSG_NOSIGNAL) != 1) return errno;
  go_.reset();
  // A successful exec closes the daemon's end of the report pipe: end of data, no errno.
  int error = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  if (ReadWithin(report_.get(), &error, sizeof error, deadline)) return error;
  return errno == EPIPE ? 0 : errno;
}

}  // namespace kestrin::platform
