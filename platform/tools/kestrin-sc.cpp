// kestrin-sc: lists, queries, starts and stops the services of a Kestrin installation.
//
//   kestrin-sc list                 every service with its state
//   kestrin-sc query NAME           the state and settings of one service, and while it runs,
//                                   a line when it cannot write its store
//   kestrin-sc start NAME [ARG...]  starts it (ARGs go to the service) and waits until it has
//                                   left its start
//   kestrin-sc stop NAME            stops it and waits until it has stopped
//   kestrin-sc start-auto           starts every stopped service whose start type is automatic
//                                   (for a boot script)
//
// The services are the ones registered under KESTRIN_ROOT; a service whose process runs can be
// queried and stopped through its run folder even when the store lost its registration (query
// then shows its state and fails for the rest). Exit code 0 on success, 1 on a failure (with a
// message on standard error), 2 on a usage error.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/paths.h"
#include "platform/scm/scm.h"
#include "platform/store_health.h"

namespace sc = kestrin::platform;

namespace {

// How long `start` waits for a service to leave its start.
constexpr auto kStartWait = std::chrono::seconds(60);
// How long `stop` waits: longer than a stopping service waits for its workers (600 s).
constexpr auto kStopWait = std::chrono::seconds(660);
constexpr auto kPollStep = std::chrono::milliseconds(100);

constexpr const char* kUsage =
    "Usage: kestrin-sc COMMAND [ARGUMENTS]\n"
    "Lists, queries, starts and stops the services registered under KESTRIN_ROOT.\n"
    "\n"
    "  list                 every service with its state\n"
    "  query NAME           the state and settings of one service; while it runs, a line\n"
    "                       \"The service cannot write its store: ...\" when it cannot\n"
    "  start NAME [ARG...]  start a service (ARGs go to the service) and wait until it runs\n"
    "  stop NAME            stop a service and wait until it has stopped\n"
    "  start-auto           start every stopped service whose start type is automatic\n"
    "  --help               this text\n"
    "\n"
    "Exit code 0 on success, 1 on a failure, 2 on a usage error.\n"
    "The package's systemd unit kestrin.service runs KestrinSvc itself; a service that a\n"
    "systemd unit runs is started through systemctl while systemd runs.\n";

const char* StateName(uint32_t state) {
  switch (state) {
    case sc::SERVICE_STOPPED:
      return "STOPPED";
    case sc::SERVICE_START_PENDING:
      return "START_PENDING";
    case sc::SERVICE_STOP_PENDING:
      return "STOP_PENDING";
    case sc::SERVICE_RUNNING:
      return "RUNNING";
    case sc::SERVICE_CONTINUE_PENDING:
      return "CONTINUE_PENDING";
    case sc::SERVICE_PAUSE_PENDING:
      return "PAUSE_PENDING";
    case sc::SERVICE_PAUSED:
      return "PAUSED";
    default:
      return "UNKNOWN";
  }
}

const char* StartTypeName(uint32_t start_type) {
  switch (start_type) {
    case sc::SERVICE_AUTO_START:
      return "AUTO_START";
    case sc::SERVICE_DEMAND_START:
      return "DEMAND_START";
    case sc::SERVICE_DISABLED:
      return "DISABLED";
    default:
      return "UNKNOWN";
  }
}

// Reports the last error of a failed step; always returns the failure exit code.
int Failure(const std::string& what) {
  const uint32_t code = sc::GetLastError();
  std::string text = sc::LastErrorMessage();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::cerr << "kestrin-sc: " << what << ": " << text << " (" << code << ")\n";
  return 1;
}

// Queries until the service's state is no longer `leaving` or the wait is over.
bool WaitWhile(const sc::ScHandle& service, uint32_t leaving, std::chrono::seconds limit,
               sc::ServiceStatus& status) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (!sc::QueryServiceStatus(service, status)) return false;
    if (status.current_state != leaving || std::chrono::steady_clock::now() >= deadline)
      return true;
    std::this_thread::sleep_for(kPollStep);
  }
}

int List() {
  sc::ScHandle manager = sc::OpenSCManager(sc::GENERIC_READ);
  if (!manager) return Failure("cannot open the service control manager");
  std::vector<sc::EnumServiceStatus> services;
  if (!sc::EnumServicesStatus(manager, services)) return Failure("cannot list the services");
  for (const sc::EnumServiceStatus& entry : services) {
    std::printf("%-24s %-16s %s\n", entry.service_name.c_str(),
                StateName(entry.status.current_state), entry.display_name.c_str());
  }
  return 0;
}

int Query(const std::string& name) {
  sc::ScHandle manager = sc::OpenSCManager(sc::GENERIC_READ);
  if (!manager) return Failure("cannot open the service control manager");
  sc::ScHandle service = sc::OpenService(manager, name, sc::GENERIC_READ);
  if (!service) return Failure("cannot open " + name);
  sc::ServiceStatusProcess status;
  sc::ServiceConfig config;
  if (!sc::QueryServiceStatusEx(service, status)) return Failure("cannot query " + name);
  // A running service whose registration the store lost still shows its state; the settings
  // that only the registration holds are left out, and the failure says why.
  const bool registered = sc::QueryServiceConfig(service, config);
  const sc::ServiceStatus& s = status.status;
  const std::string& service_name = registered ? config.service_name : name;
  std::printf("SERVICE_NAME:    %s\n", service_name.c_str());
  if (registered) std::printf("DISPLAY_NAME:    %s\n", config.display_name.c_str());
  std::printf("STATE:           %u %s\n", s.current_state, StateName(s.current_state));
  std::printf("PID:             %d\n", status.process_id);
  std::printf("WIN32_EXIT_CODE: %u\n", s.win32_exit_code);
  std::printf("CHECK_POINT:     %u\n", s.check_point);
  std::printf("WAIT_HINT:       %u\n", s.wait_hint);
  const std::string unwritable = s.current_state == sc::SERVICE_STOPPED
                                     ? std::string()
                                     : sc::StoreUnwritableText(sc::KestrinRoot(), service_name);
  if (!unwritable.empty()) std::printf("%s\n", unwritable.c_str());
  if (!registered) return Failure("cannot read the registration of " + name);
  std::printf("START_TYPE:      %u %s\n", config.start_type, StartTypeName(config.start_type));
  std::printf("IMAGE_PATH:      %s\n", config.binary_path_name.c_str());
  std::printf("ACCOUNT:         %s\n", config.account_name.c_str());
  return 0;
}

// Starts one service through an open manager and waits until it has left its start.
int StartOne(const sc::ScHandle& manager, const std::string& name,
             const std::vector<std::string>& args) {
  sc::ScHandle service =
      sc::OpenService(manager, name, sc::SERVICE_START | sc::SERVICE_QUERY_STATUS);
  if (!service) return Failure("cannot open " + name);
  if (!sc::StartService(service, args)) return Failure("cannot start " + name);
  sc::ServiceStatus status;
  if (!WaitWhile(service, sc::SERVICE_START_PENDING, kStartWait, status))
    return Failure("cannot query " + name);
  std::printf("%s: %s\n", name.c_str(), StateName(status.current_state));
  if (status.current_state == sc::SERVICE_STOPPED) {
    sc::SetLastError(status.win32_exit_code);
    return Failure(name + " stopped during its start");
  }
  return 0;
}

int Start(const std::string& name, const std::vector<std::string>& args) {
  sc::ScHandle manager = sc::OpenSCManager(sc::SC_MANAGER_CONNECT);
  if (!manager) return Failure("cannot open the service control manager");
  return StartOne(manager, name, args);
}

int Stop(const std::string& name) {
  sc::ScHandle manager = sc::OpenSCManager(sc::SC_MANAGER_CONNECT);
  if (!manager) return Failure("cannot open the service control manager");
  sc::ScHandle service =
      sc::OpenService(manager, name, sc::SERVICE_STOP | sc::SERVICE_QUERY_STATUS);
  if (!service) return Failure("cannot open " + name);
  sc::ServiceStatus status;
  if (!sc::ControlService(service, sc::SERVICE_CONTROL_STOP, status)) {
    if (sc::GetLastError() != sc::ERROR_SERVICE_NOT_ACTIVE) return Failure("cannot stop " + name);
  }
  if (!WaitWhile(service, sc::SERVICE_STOP_PENDING, kStopWait, status))
    return Failure("cannot query " + name);
  std::printf("%s: %s\n", name.c_str(), StateName(status.current_state));
  if (status.current_state != sc::SERVICE_STOPPED) {
    sc::SetLastError(sc::ERROR_SERVICE_REQUEST_TIMEOUT);
    return Failure(name + " has not stopped");
  }
  return 0;
}

int StartAuto() {
  sc::ScHandle manager =
      sc::OpenSCManager(sc::SC_MANAGER_CONNECT | sc::SC_MANAGER_ENUMERATE_SERVICE);
  if (!manager) return Failure("cannot open the service control manager");
  std::vector<sc::EnumServiceStatus> services;
  if (!sc::EnumServicesStatus(manager, services)) return Failure("cannot list the services");
  int result = 0;
  for (const sc::EnumServiceStatus& entry : services) {
    sc::ScHandle service = sc::OpenService(manager, entry.service_name, sc::SERVICE_QUERY_CONFIG);
    sc::ServiceConfig config;
    if (!service || !sc::QueryServiceConfig(service, config)) {
      result = Failure("cannot query " + entry.service_name);
      continue;
    }
    if (config.start_type != sc::SERVICE_AUTO_START ||
        entry.status.current_state != sc::SERVICE_STOPPED)
      continue;
    if (StartOne(manager, entry.service_name, {}) != 0) result = 1;
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string command = args.empty() ? "" : args[0];
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kUsage;
    return 0;
  }
  if (command == "list" && args.size() == 1) return List();
  if (command == "query" && args.size() == 2) return Query(args[1]);
  if (command == "start" && args.size() >= 2)
    return Start(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
  if (command == "stop" && args.size() == 2) return Stop(args[1]);
  if (command == "start-auto" && args.size() == 1) return StartAuto();
  std::cerr << kUsage;
  return 2;
}
