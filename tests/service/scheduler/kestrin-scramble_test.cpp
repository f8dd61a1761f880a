// kestrin-scramble as a user runs it: the text comes from standard input, never from the command
// line; from a pipe it is one line read without a word, on a terminal it is asked for and not
// echoed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "common/u_Accounts.h"
#include "common/u_Registry.h"
#include "common/u_Security.h"
#include "common/u_SetupKeys.h"
#include "tests/support/temp_root.h"

namespace kestrin {
namespace {

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Reads everything from fd until it ends or the deadline passes.
std::string ReadAll(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string text;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

int Wait(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The tool with arguments, its standard input the bytes given through a pipe.
Outcome RunPiped(const std::string& input, const std::vector<std::string>& arguments = {}) {
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    std::vector<char*> argv{const_cast<char*>(KESTRIN_SCRAMBLE_TOOL)};
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // A tool that refuses a long input stops reading it: the rest is not written, and the pipe's
  // end is no signal here. What the tool read shows in what it printed.
  signal(SIGPIPE, SIG_IGN);
  for (std::size_t done = 0; done < input.size();) {
    const ssize_t n = write(in[1], input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(in[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  Outcome run;
  run.out = ReadAll(out[0], deadline);
  run.err = ReadAll(err[0], deadline);
  close(out[0]);
  close(err[0]);
  run.exit_code = Wait(child);
  return run;
}

std::string ReadBack(const std::string& line) {
  return UnscrambleLongText(line.substr(0, line.find('\n')));
}

// A text of the length given, of printable bytes (a token's alphabet).
std::string TextOf(std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text.push_back(static_cast<char>('!' + i % 90));
  return text;
}

TEST(ScrambleTool, ReadsOneLineFromAPipeWithoutAsking) {
  const struct {
    const char* label;
    std::string input;
    std::string text;
  } cases[] = {
      {"a line", "sending secret\n", "sending secret"},
      {"only the first line", "first\nsecond\n", "first"},
      {"a last line without its line feed", "no line feed", "no line feed"},
      {"an empty line", "\n", ""},
      {"blanks and quotes kept", " 'a b' \"c\"\t\n", " 'a b' \"c\"\t"},
      {"124 bytes, one piece", TextOf(124) + "\n", TextOf(124)},
      {"127 bytes", TextOf(127) + "\n", TextOf(127)},
      {"128 bytes", TextOf(128) + "\n", TextOf(128)},
      {"a refresh token of 1500 bytes", TextOf(1500) + "\n", TextOf(1500)},
      {"the longest text taken", TextOf(65536) + "\n", TextOf(65536)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Outcome run = RunPiped(c.input);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "") << "asked though standard input is no terminal";
    ASSERT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
    EXPECT_EQ(ReadBack(run.out), c.text);
  }
}

// A text longer than the tool takes is refused with a word and a failure, never cut.
TEST(ScrambleTool, RefusesATextTooLongToTakeWhole) {
  for (const std::string& input : {TextOf(65537) + "\n", TextOf(200000)}) {
    const Outcome run = RunPiped(input);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("longer than 65536 bytes"), std::string::npos) << run.err;
  }
}

TEST(ScrambleTool, TakesNoTextFromTheCommandLine) {
  const struct {
    const char* label;
    std::string input;
    std::vector<std::string> arguments;
  } cases[] = {
      {"a text as argument", "piped\n", {"secret on the command line"}},
      {"nothing on standard input", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Outcome run = RunPiped(c.input, c.arguments);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("Usage: kestrin-scramble"), std::string::npos) << run.err;
  }
}

struct TerminalRun {
  int exit_code = -1;
  std::string rest;  // what the terminal showed after the question
  bool echo_left_on = false;
};

// The tool on a terminal: waits for its question and for the terminal's echo to go off, types
// the text, and collects what the terminal shows until the tool ends.
TerminalRun RunOnTerminal(const std::string& typed) {
  TerminalRun run;
  int terminal = -1;
  const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (child < 0) return run;
  if (child == 0) {
    execl(KESTRIN_SCRAMBLE_TOOL, KESTRIN_SCRAMBLE_TOOL, static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string seen;
  char buffer[512];
  // The question comes once echo is about to go off; the text is typed after it.
  while (seen.find("(not shown): ") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd p{terminal, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(terminal, buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_NE(seen.find("Text to scramble (not shown): "), std::string::npos) << seen;
  // Echo goes off right after the question: wait for it rather than type into an echoing line.
  termios mode{};
  while (std::chrono::steady_clock::now() < deadline) {
    if (tcgetattr(terminal, &mode) != 0) break;
    if (!(mode.c_lflag & ECHO)) break;
    poll(nullptr, 0, 10);
  }
  EXPECT_FALSE(mode.c_lflag & ECHO);
  for (std::size_t done = 0; done < typed.size();) {
    const ssize_t n = write(terminal, typed.data() + done, typed.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{terminal, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(terminal, buffer, sizeof buffer);
    if (n <= 0) break;  // the program ended and closed the terminal
    run.rest.append(buffer, static_cast<std::size_t>(n));
  }
  run.exit_code = Wait(child);
  run.echo_left_on = tcgetattr(terminal, &mode) == 0 && (mode.c_lflag & ECHO);
  close(terminal);
  return run;
}

// On a terminal: the question on the terminal, the typed text not echoed back, the terminal's
// echo on again afterwards, and the scrambled form of what was typed.
TEST(ScrambleTool, AsksOnATerminalWithoutEcho) {
  const TerminalRun run = RunOnTerminal("typed secret\n");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.rest.find("typed secret"), std::string::npos) << "echoed: " << run.rest;
  // What follows the question: the line feed of the typed line, then the form.
  std::string form = run.rest;
  form.erase(0, form.find_first_not_of("\r\n"));
  EXPECT_EQ(ReadBack(form.substr(0, form.find_first_of("\r\n"))), "typed secret") << run.rest;
  EXPECT_TRUE(run.echo_left_on) << "the terminal's echo was left off";
}

// A terminal keeps 4095 bytes of a line and drops what is typed beyond: a text that fills the
// line may have been cut, so it is refused, never stored cut.
TEST(ScrambleTool, RefusesATerminalLineThatMayHaveBeenCut) {
  const TerminalRun run = RunOnTerminal(TextOf(5000) + "\n");
  EXPECT_EQ(run.exit_code, 1) << run.rest;
  EXPECT_NE(run.rest.find("give it through a pipe"), std::string::npos) << run.rest;
  EXPECT_TRUE(run.echo_left_on) << "the terminal's echo was left off";
}

// Ctrl+C at the question ends the tool with the terminal's echo back on, nothing printed.
TEST(ScrambleTool, CtrlCAtTheQuestionLeavesTheEchoOn) {
  const TerminalRun run = RunOnTerminal("\x03");
  EXPECT_NE(run.exit_code, 0) << run.rest;
  EXPECT_TRUE(run.echo_left_on) << "the terminal's echo was left off";
}

// What an administrator types: the form piped into kestrin-reg, stored as a mailbox's password
// and refresh token, read back whole by the accounts the service and the window load.
class ScrambleIntoStoreTest : public testing::TempRootTest {};

TEST_F(ScrambleIntoStoreTest, APipedFormIsReadBackWholeByTheAccounts) {
  const std::string key = std::string(kPOP3AccountsKey) + "\\{m}";
  for (const std::size_t length : {std::size_t{9}, std::size_t{128}, std::size_t{1500}}) {
    SCOPED_TRACE(length);
    const std::string secret = TextOf(length);
    for (const char* value : {kValPassword, kValOAuthRefreshToken}) {
      const std::string command = std::string(KESTRIN_SCRAMBLE_TOOL) + " | " + KESTRIN_REG_TOOL +
                                  " add 'HKLM\\" + key + "' -v " + value + " -t REG_SZ -d -";
      FILE* shell = popen(command.c_str(), "w");
      ASSERT_NE(shell, nullptr);
      fputs((secret + "\n").c_str(), shell);
      ASSERT_EQ(pclose(shell), 0) << command;
    }
    TSafeRegistry registry;
    TPOP3Accounts mailboxes;
    mailboxes.Load(registry, kPOP3AccountsKey);
    ASSERT_EQ(mailboxes.Count(), 1);
    EXPECT_EQ(mailboxes.Items(0)->Password, secret);
    EXPECT_EQ(mailboxes.Items(0)->OAuthRefreshToken, secret);
  }
}

}  // namespace
}  // namespace kestrin
