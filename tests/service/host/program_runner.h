// Runs a built program as a test's child and reads what it did; adopts the daemons it starts.
//
// RunProgram(argv, as_nobody): runs argv[0] with the test's environment, standard input on
//   /dev/null; returns its standard output and exit code (128 + signal when a signal ended it).
//   as_nobody runs it as the unprivileged user nobody (through setpriv). Raises
//   std::runtime_error when the program cannot be run.
// AdoptDaemons(): makes this process the reaper of orphaned descendants, so that a daemon a
//   child started (and the keeper of a service process StartService started) becomes ours.
// WaitForDaemon(pid): waits for a daemon to end; its exit code as above: as waitpid gives it for
//   an adopted daemon, or as the keeper of a service process wrote it into its service's exit
//   file ($KESTRIN_ROOT/run/<name>.exit); -1 when neither says within 30 seconds.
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
