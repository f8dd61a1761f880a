// kestrin-scramble: prints the stored form of a mailbox's login or password, for setting up a
// mailbox with kestrin-reg before the management window is at hand.
//
//   printf '%s\n' 'the password' | kestrin-scramble      (printf is the shell's own: the
//                                                        text is in no process's command line)
//   kestrin-scramble                                      (on a terminal: asks, without echo)
//
// The text is one line of standard input, without its line feed: a secret given as an argument
// would be in the process list for every local user to see, so the program takes none. On a
// terminal it asks for the text on standard error and turns the terminal's echo off while it is
// typed. Exit code 0; 2 with the usage on standard error when given an argument or when standard
// input ends before a line.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "common/u_Security.h"

namespace {

constexpr const char* kUsage =
    "Usage: kestrin-scramble < TEXT\n"
    "Reads one line of standard input (asking for it, without echo, on a terminal) and prints\n"
    "it in the scrambled form in which a mailbox's Login and Password are stored (a fresh form\n"
    "on every call; every form reads back as the text). The text is never an argument: it\n"
    "would be visible to every user in the process list. From a script:\n"
    "  printf '%s\\n' \"$password\" | kestrin-scramble\n";

// The terminal's echo is off while the object lives and back as it was afterwards.
class TEchoOff {
 public:
  explicit TEchoOff(int fd) : FFd(fd) {
    if (tcgetattr(FFd, &FSaved) != 0) return;
    termios quiet = FSaved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    FActive = tcsetattr(FFd, TCSAFLUSH, &quiet) == 0;
  }
  ~TEchoOff() {
    if (FActive) tcsetattr(FFd, TCSAFLUSH, &FSaved);
  }
  TEchoOff(const TEchoOff&) = delete;
  TEchoOff& operator=(const TEchoOff&) = delete;

 private:
  int FFd;
  termios FSaved{};
  bool FActive = false;
};

// One line of standard input without its line feed; false when the input ends before any byte.
bool ReadLine(std::string& text) { return static_cast<bool>(std::getline(std::cin, text)); }

bool ReadText(std::string& text) {
  if (!isatty(STDIN_FILENO)) return ReadLine(text);
  std::cerr << "Text to scramble (not shown): " << std::flush;
  const TEchoOff quiet(STDIN_FILENO);
  return ReadLine(text);
}

}  // namespace

int main(int argc, char**) {
  std::string text;
  if (argc != 1 || !ReadText(text)) {
    std::cerr << kUsage;
    return 2;
  }
  std::cout << kestrin::TextToHex(kestrin::ScrambleText(text)) << '\n';
  return 0;
}
