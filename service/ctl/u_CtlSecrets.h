// How kestrinctl takes a secret: typed at a prompt that does not echo it, or read from standard
// input (--password-stdin), never from an argument, which other users see in the process list.
//
// ReadSecret(prompt, from_stdin): from_stdin, the first line of standard input (its line end
//   dropped, at most kMaxSecretLine bytes); otherwise the prompt on the terminal (/dev/tty) and
//   the line typed there with echo off, restored before return, also on Ctrl+C's way out.
//   Raises ECtlError when there is no terminal to ask, or the input ends before a line.
// AskYesNo(question): the question on the terminal; true for an answer that starts with y or Y;
//   false without a terminal.
// ECtlError: a refusal the tool reports on standard error, with exit status 1.
// Main thread only.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace kestrin {

class ECtlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The longest secret line read: longer than any stored secret can be (a client secret or
// password has at most kMaxStoredTextBytes), so a longer one is refused by the checks, while
// endless input cannot grow without bound.
inline constexpr std::size_t kMaxSecretLine = 64 * 1024;

std::string ReadSecret(const std::string& prompt, bool from_stdin);
bool AskYesNo(const std::string& question);

}  // namespace kestrin
