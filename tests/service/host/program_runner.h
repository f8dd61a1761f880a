// Runs a built program as a test's child and reads what it did; adopts the daemons it starts.
//
// RunProgram(argv, as_nobody): runs argv[0] with the test's environment, standard input on
//   /dev/null; returns its standard output and exit code (128 + signal when a signal ended it).
//   as_nobody runs it as the unprivileged user nobody (through setpriv). Raises
//   std::runtime_error when the program cannot be run.
// AdoptDaemons(): makes this process the reaper of orphaned descendants, so a service daemon
//   started by a child (StartService forks twice) becomes our child and its exit code readable.
// WaitForDaemon(pid): waits for an adopted daemon to end; its exit code as above, -1 when pid is
//   not (or no longer) our child.
// ReplaceAddress(text): the text with each "at <8 hex digits>." replaced by "at XXXXXXXX.", for
//   comparing the runtime's error text, whose code address changes from build to build.
// Test thread only.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kestrin::testing {

struct ProgramResult {
  std::string output;
  int exit_code = -1;
};

ProgramResult RunProgram(const std::vector<std::string>& argv, bool as_nobody = false);
void AdoptDaemons();
int WaitForDaemon(pid_t pid);
std::string ReplaceAddress(const std::string& text);

}  // namespace kestrin::testing
