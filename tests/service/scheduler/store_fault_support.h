// What the tests of the store under faults share, over ServiceProgramTest (a fresh root, the
// service's daemons adopted and killed at the end):
//   Run(argv)         runs a built program with standard error joined to its standard output;
//                     the exit code is 128 + the signal when a signal ended it
//   InstallWithBulk() installs the service and gives the store some 100 KB of other values, as
//                     a store in use holds, all written and every connection of this process
//                     to the store closed again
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
  void ResetRoot();
};

}  // namespace kestrin::testing
