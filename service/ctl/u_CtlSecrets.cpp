#include "service/ctl/u_CtlSecrets.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>

#include "platform/scm/unique_fd.h"

namespace kestrin {

namespace {

using platform::UniqueFd;

// Echo off for as long as it lives; the terminal's settings back in the destructor, and on
// SIGINT or SIGTERM before the process ends, so a Ctrl+C at the prompt leaves no silent terminal.
class TNoEcho {
 public:
  explicit TNoEcho(int fd) : FFd(fd) {
    if (tcgetattr(fd, &FSaved) != 0) return;
    FActive = true;
    SavedFd = fd;
    Saved = FSaved;
    std::signal(SIGINT, Restore);
    std::signal(SIGTERM, Restore);
    termios quiet = FSaved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  ~TNoEcho() {
    if (!FActive) return;
    tcsetattr(FFd, TCSAFLUSH, &FSaved);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
  }
  TNoEcho(const TNoEcho&) = delete;
  TNoEcho& operator=(const TNoEcho&) = delete;

 private:
  static void Restore(int signal) {
    tcsetattr(SavedFd, TCSANOW, &Saved);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
  }
  static inline int SavedFd = -1;
  static inline termios Saved{};

  int FFd;
  termios FSaved{};
  bool FActive = false;
};

// One line from fd, its line end dropped; false when the input ended before a line end and
// nothing came.
bool ReadLine(int fd, std::string& line) {
  line.clear();
  char c = 0;
  for (;;) {
    const ssize_t got = read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return !line.empty();
    if (c == '\n') break;
    if (line.size() >= kMaxSecretLine)
      throw ECtlError("The secret is longer than any that can be stored.");
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

UniqueFd OpenTerminal() { return UniqueFd(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)); }

void WriteText(int fd, const std::string& text) {
  const char* at = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t wrote = write(fd, at, left);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    at += wrote;
    left -= static_cast<std::size_t>(wrote);
  }
}

}  // namespace

std::string ReadSecret(const std::string& prompt, bool from_stdin) {
  std::string line;
  if (from_stdin) {
    if (!ReadLine(STDIN_FILENO, line)) throw ECtlError("Standard input ended before the secret.");
    return line;
  }
  const UniqueFd tty = OpenTerminal();
  if (!tty)
    throw ECtlError(
        "No terminal to ask for the secret: give it on standard input with the "
        "option's -stdin form.");
  WriteText(tty.get(), prompt);
  {
    TNoEcho quiet(tty.get());
    if (!ReadLine(tty.get(), line)) throw ECtlError("No secret was typed.");
  }
  return line;
}

bool AskYesNo(const std::string& question) {
  const UniqueFd tty = OpenTerminal();
  if (!tty) return false;
  WriteText(tty.get(), question + " [y/N] ");
  std::string line;
  if (!ReadLine(tty.get(), line)) return false;
  return !line.empty() && (line[0] == 'y' || line[0] == 'Y');
}

}  // namespace kestrin
