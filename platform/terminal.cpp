/*
 * Silences a terminal's echo for an object's lifetime, sharing the saved settings with a signal
 * handler through file-level variables.
 */
#include "platform/terminal.h"

#include <unistd.h>

#include <csignal>

namespace kestrin::platform {

namespace {

int restore_fd = -1;
termios restore_settings{};

void RestoreAndEnd(int signal) {
  tcsetattr(restore_fd, TCSANOW, &restore_settings);
  // With the default action back, the raised signal ends the process as if never caught.
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

}  // namespace

EchoOff::EchoOff(int fd) : fd_(fd) {
  if (tcgetattr(fd_, &saved_) != 0) return;
  // Filled before the handlers are installed, since a signal may arrive at once.
  restore_fd = fd_;
  restore_settings = saved_;
  std::signal(SIGINT, RestoreAndEnd);
  std::signal(SIGTERM, RestoreAndEnd);
  termios quiet = saved_;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  active_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  if (active_) return;
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
}

EchoOff::~EchoOff() {
  if (!active_) return;
  tcsetattr(fd_, TCSAFLUSH, &saved_);
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
}

}  // namespace kestrin::platform
