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
// typed. The form holds the text whole at any length (a refresh token runs past a thousand
// bytes), as the stored values are read. Exit code 0; 1 with a message when the text is longer
// than kMaxText, or fills a terminal's line (kTerminalLine: the terminal drops what is typed
// beyond, so the text may be cut), and nothing is printed; 2 with the usage on standard error when
// given an argument or when standard input ends before a line.
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <iostream>
#include <string>

#include "common/u_Security.h"
#include "platform/terminal.h"

namespace {

constexpr const char* kUsage =
    "Usage: kestrin-scramble < TEXT\n"
    "Reads one line of standard input (asking for it, without echo, on a terminal) and prints\n"
    "it in the scrambled form in which a mailbox's Login, Password and OAuthRefreshToken are\n"
    "stored, whole at any length (a fresh form on every call; every form reads back as the\n"
    "text). The text is never an argument: it\n"
    "would be visible to every user in the process list. From a script:\n"
    "  printf '%s\\n' \"$password\" | kestrin-scramble\n";

// The longest text taken: far beyond any password or token (a refresh token runs to a few
// kilobytes), so that input without a line end cannot take the memory.
constexpr std::size_t kMaxText = 65536;

// One line of standard input without its line feed, kMaxText + 1 bytes at most (one more than
// is taken, so that a longer one shows); false when the input ends before any byte.
bool ReadLine(std::string& text) {
  text.clear();
  std::streambuf& in = *std::cin.rdbuf();
  for (;;) {
    const int c = in.sbumpc();
    if (c == std::char_traits<char>::eof()) return !text.empty();
    if (c == '\n' || text.size() > kMaxText) return true;
    text.push_back(static_cast<char>(c));
  }
}

// What a terminal's line holds, its line feed aside (Linux's terminals keep 4096 bytes a line):
// a typed or pasted text this long may have lost its end without a sign.
constexpr std::size_t kTerminalLine = 4095;

// The text, and whether it came from a terminal.
bool ReadText(std::string& text, bool& typed) {
  typed = isatty(STDIN_FILENO);
  if (!typed) return ReadLine(text);
  std::cerr << "Text to scramble (not shown): " << std::flush;
  const kestrin::platform::EchoOff quiet(STDIN_FILENO);
  return ReadLine(text);
}

}  // namespace

int main(int argc, char**) {
  std::string text;
  bool typed = false;
  if (argc != 1 || !ReadText(text, typed)) {
    std::cerr << kUsage;
    return 2;
  }
  if (typed && text.size() >= kTerminalLine) {
    std::cerr << "kestrin-scramble: a line typed on a terminal holds at most " << kTerminalLine - 1
              << " bytes for certain, and the text may have been cut; give it through a pipe "
                 "instead: printf '%s\\n' \"$text\" | kestrin-scramble\n";
    return 1;
  }
  if (text.size() > kMaxText) {
    std::cerr << "kestrin-scramble: the text is longer than " << kMaxText
              << " bytes; nothing was printed\n";
    return 1;
  }
  std::cout << kestrin::StoredForm(text) << '\n';
  return 0;
}
