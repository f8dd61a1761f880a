// What the tests of the store under faults share, over ServiceProgramTest (a fresh root, the
// service's daemons adopted and killed at the end):
//   Run(argv)         runs a built program with standard error joined to its standard output;
//                     the exit code is 128 + the signal when a signal ended it
//   InstallWithBulk() installs the service and WriteBulk()
//   WriteBulk()       gives the store some 100 KB of other values, as a store in use holds,
//                     through kestrin-reg import, so that this process holds no connection
//   ResetRoot()       empties the root for the next case (nothing of the service may run)
// Test thread only.
#pragma once

#include <string>
#include <vector>

#include "tests/service/scheduler/service_test_support.h"

namespace kestrin::testing {

class StoreFaultTest : public ServiceProgramTest {
 protected:
  static ProgramResult Run(const std::vector<std::string>& argv);
  void InstallWithBulk();
  static void WriteBulk();
  void ResetRoot();
};

}  // namespace kestrin::testing
