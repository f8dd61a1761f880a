// WriteServiceStoreWord(folder, problem): writes the health file of the service whose run folder
// is `folder` as the service writes it (OpenStoreHealth, then ReportStoreHealth(problem): empty
// says writable), from a child process, so that the test process holds no health file of its
// own. True when the child wrote it.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/store_health.h"

namespace kestrin::testing {

inline bool WriteServiceStoreWord(const std::string& folder, const std::string& problem) {
  const pid_t child = fork();
  if (child == 0) {
    if (!platform::OpenStoreHealth(folder)) _exit(1);
    platform::ReportStoreHealth(problem);
    _exit(0);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

}  // namespace kestrin::testing
