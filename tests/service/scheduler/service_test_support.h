// What the service program's tests share: running KestrinSvc in the test's KESTRIN_ROOT, the
// service's state through the service control manager, and the event log's texts.
//
// ServiceProgramTest: a fresh root; daemons that the program starts become the test's children
//   (see AdoptDaemons), and one still running at the end is killed and reaped.
//   Svc(args)           runs the built KestrinSvc with the arguments
//   State(), Pid()      the service's state (0 when not installed) and its process id (0: none)
//   WaitForState(s)     true once the service is in state s (gives up after a long while)
//   WaitForEvent(text)  true once the event log holds an entry with that text
//   EventTexts()        the texts of every entry, oldest first
//   StartRunning()      installs and starts the service and waits until it reported its start
// Test thread only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/service/host/program_runner.h"
#include "tests/support/temp_root.h"

namespace kestrin::testing {

class ServiceProgramTest : public TempRootTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  ProgramResult Svc(const std::vector<std::string>& arguments, bool as_nobody = false);
  uint32_t State();
  pid_t Pid();
  bool WaitForState(uint32_t state);
  bool WaitForEvent(const std::string& text);
  std::vector<std::string> EventTexts();
  void StartRunning();
};

}  // namespace kestrin::testing
