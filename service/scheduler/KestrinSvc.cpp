// KestrinSvc: the service program's entry. With a switch on the command line it performs that
// console command and ends (exit code 0, or 1 with the runtime's error text on standard output
// when a system error escapes); without one it hands the main thread to the service control
// dispatcher until the service has stopped. "/foreground [unit]" is for a supervisor that runs
// the program itself (the systemd unit names itself); the exit code then says whether the
// service stopped cleanly (0) or not (1).
#include <sys/prctl.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>

#include "common/u_Product.h"
#include "service/host/u_CommandLine.h"
#include "service/host/u_SysError.h"
#include "service/host/u_events.h"
#include "service/scheduler/u_KestrinService.h"

int main(int argc, char** argv) {
  using namespace kestrin;
  // The process holds the mailboxes' passwords and tokens: no core file is written of it and no
  // process of the same user may trace it or read its memory.
  prctl(PR_SET_DUMPABLE, 0);
  SetCommandLine(argc, argv);
  // The one service object of the process; the fatal-error hook reports through it.
  auto service = std::make_unique<TKestrinService>(kServiceName, "Kestrin", 2, false);
  if (const int foreground = FindSwitch("FOREGROUND", "-/", true); foreground > 0) {
    InstallFatalErrorHook(*service);
    const int code =
        service->RunForeground(foreground < ParamCount() ? ParamStr(foreground + 1) : "");
    // As below: a worker abandoned after the stop's wait may still use the service object.
    std::_Exit(code);
  }
  try {
    if (service->ProcessCommandLine()) return 0;
  } catch (...) {
    std::cout << DefaultErrorText(std::current_exception()) << std::endl;
    return 1;
  }
  InstallFatalErrorHook(*service);
  service->RunDispatcher();
  // A worker still busy after the stop's wait was abandoned to its own thread and may still
  // write through the service object; neither it nor anything else may be destroyed under that
  // worker, so the process ends here without running destructors.
  std::_Exit(0);
}
