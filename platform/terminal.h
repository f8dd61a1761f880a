// The terminal's echo turned off while a secret is typed at a question.
//
// EchoOff(fd): echo off on the terminal fd (line ends still echoed) for as long as the object
//   lives; nothing when fd is no terminal. The destructor puts the terminal's settings back, and
//   so does a SIGINT or SIGTERM that ends the process at the question first: a terminal left
//   silent would hide what the user types next. The signal handlers hold the settings to put
//   back, so one object at a time in a process, on the thread that reads the secret.
#pragma once

#include <termios.h>

namespace kestrin::platform {

class EchoOff {
 public:
  explicit EchoOff(int fd);
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

}  // namespace kestrin::platform
