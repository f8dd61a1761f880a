#include "service/ctl/u_CtlSecrets.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "platform/scm/unique_fd.h"
#include "platform/terminal.h"

namespace kestrin {

namespace {

using platform::UniqueFd;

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
    const platform::EchoOff quiet(tty.get());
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
