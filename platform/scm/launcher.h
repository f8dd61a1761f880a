// Starts a program as a detached daemon in two steps, so that the caller can record the daemon's
// process id before the program runs.
//
// Spawn(program, environment, exit_file): forks so that the daemon gets a session of its own
//   under a small keeper process (itself adopted by init), puts its standard streams on
//   /dev/null, and leaves it waiting; returns its process id. The keeper holds nothing of the
//   starter (no descriptor, streams on /dev/null), waits for the daemon to end and then writes
//   its process id and wait status ("<pid> <status>", see ReadExitStatus) to exit_file, replaced
//   atomically; it is how a service that died without stopping is told apart by how it ended.
//   Raises std::system_error when the daemon cannot be made.
// Release(): lets the daemon run the program; returns 0 once the program runs, or the errno that
//   made running it fail (the daemon then exits). Waits a bounded time.
// A launch that is destroyed without Release makes the waiting daemon exit without running.
// Any thread; one object belongs to one thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/scm/unique_fd.h"

namespace kestrin::platform {

class DetachedLaunch {
 public:
  // How long the launch waits for the daemon to report its process id or the program's start.
  static constexpr int kTimeoutMs = 10000;

  pid_t Spawn(const std::string& program, const std::vector<std::string>& environment,
              const std::string& exit_file);
  int Release();

 private:
  UniqueFd go_;      // written (or closed) to let the daemon run
  UniqueFd report_;  // the daemon's process id, then an errno if running the program failed
};

}  // namespace kestrin::platform
