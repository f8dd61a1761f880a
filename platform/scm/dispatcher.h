// The service control manager, service side: the dispatcher that a service program hands its
// main thread to, and the status reports of the running service.
//
// StartServiceCtrlDispatcher(table): connects to the service control manager; only a process
//   that StartService started can (anyone else: false, 1063). Runs the first entry's
//   service-main on a thread of its own with (service name, start arguments...), serves the
//   service's control socket on the calling thread, where the registered handler runs, and
//   returns true once the service has reported SERVICE_STOPPED. SIGTERM and SIGINT reach the
//   handler as SERVICE_CONTROL_STOP (held back while the service does not accept a stop; before
//   the dispatcher runs, the process has default signal handling and a SIGTERM ends it). A
//   control is accepted only from root or the user the service runs as (else 5); a stop only
//   while the service accepts it (else 1061 while it starts or stops, 1052 otherwise). Besides
//   stop and interrogate, the handler gets the user-defined controls (128 to 255, the service's
//   own meanings) in any state but stopped; any other control is refused with 1052. A
//   service-main that returns without reporting STOPPED is recorded as stopped with 1067.
//   A query of the service's word on its store (QueryStoreWord, control_channel.h) is answered
//   from the process's memory (HeldStoreWord) in any state, to those who may control it.
//   Where systemd runs the process (NOTIFY_SOCKET set, a unit of Type=notify), every status
//   report also reaches systemd: READY=1 once running, STOPPING=1 at a stop, STATUS= the state.
//   A process that a supervisor runs itself calls AdoptServiceProcess first (see scm.h).
// RegisterServiceCtrlHandler(name, handler): from the service-main; the status handle, or null
//   (1060 when the name is not the dispatcher's service).
// SetServiceStatus(handle, status): replaces the service's status record; false with 6 for a
//   handle of no running dispatcher, 13 for a state out of range, or the file system's error.
// StartServiceCtrlDispatcher runs on the main thread, once at a time per process;
// RegisterServiceCtrlHandler and SetServiceStatus on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/scm/scm.h"

namespace kestrin::platform {

// The service-main's arguments: the service name, then the arguments given to StartService.
using ServiceMainFunction = std::function<void(const std::vector<std::string>& args)>;
using HandlerFunction = std::function<void(uint32_t control)>;

struct ServiceTableEntry {
  std::string service_name;
  ServiceMainFunction service_main;
};

struct ServiceStatusTarget;
using ServiceStatusHandle = ServiceStatusTarget*;

bool StartServiceCtrlDispatcher(const std::vector<ServiceTableEntry>& table);
ServiceStatusHandle RegisterServiceCtrlHandler(const std::string& service_name,
                                               HandlerFunction handler);
bool SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status);

}  // namespace kestrin::platform
