#include "tests/service/host/program_runner.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>

#include "platform/paths.h"
#include "platform/scm/service_record.h"

namespace kestrin::testing {

namespace {

// How long WaitForDaemon waits for a daemon's keeper to say how it ended.
constexpr auto kDaemonWait = std::chrono::seconds(30);

int ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ProgramResult RunProgram(const std::vector<std::string>& argv, bool as_nobody) {
  std::vector<std::string> command;
  if (as_nobody)
    command = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  command.insert(command.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (std::string& arg : command) args.push_back(arg.data());
  args.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("cannot fork");
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  ProgramResult result;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n > 0) {
      result.output.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = ExitCode(status);
  if (result.exit_code == 127) throw std::runtime_error("cannot run " + argv.at(0));
  return result;
}

void AdoptDaemons() {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) throw std::runtime_error("cannot become a reaper");
}

int WaitForDaemon(pid_t pid) {
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, 0) == pid) return ExitCode(status);
    if (errno != EINTR) break;
  }
  // A daemon that StartService started is the child of its keeper, which writes how it ended
  // into the exit file of its service's run folder.
  const auto deadline = std::chrono::steady_clock::now() + kDaemonWait;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ignored;
    for (const auto& file :
         std::filesystem::directory_iterator(platform::KestrinRoot() + "/run", ignored))
      if (file.path().extension() == ".exit")
        if (const std::optional<int> ended = platform::ReadExitStatus(file.path().string(), pid))
          return ExitCode(*ended);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

std::string ReplaceAddress(const std::string& text) {
  static const std::regex address(" at [0-9A-F]{8}\\.");
  return std::regex_replace(text, address, " at XXXXXXXX.");
}

}  // namespace kestrin::testing
