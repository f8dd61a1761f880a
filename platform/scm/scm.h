// The service control manager, manager side: the service database and the control of services.
//
// Services are registered in the registry store under
// HKLM\SYSTEM\CurrentControlSet\Services\<name> ("DisplayName", "ImagePath", "Type", "Start",
// "ErrorControl", "ObjectName"); a running service keeps its status record and control socket in
// $KESTRIN_ROOT/run/<name>/ (see service_record.h, control_channel.h). There is no manager
// process: every operation works on those files directly.
//
// Operations (each returns false or an empty handle on failure and sets GetLastError()):
//   OpenSCManager(access)                    -> manager handle; 5 when the rights asked for include
//                                               a change and the store is not writable
//   OpenService(manager, name, access)       -> service handle; 1060 not installed, 123 bad name, 5
//   CreateService(manager, ...)              -> service handle; 1073 exists, 1072 being removed
//   DeleteService(service)                   -> removes it, or marks it for removal while it runs
//                                               (removed once it is found stopped); 1072 if marked
//   StartService(service, args)              -> the program of "ImagePath" is started as a daemon
//                                               and the service reads START_PENDING; the arguments
//                                               go to the service-main, not to the program's
//                                               command line; 1056 running, 1058 disabled, 2 no
//                                               such program
//                                               When the service's registration names the
//                                               systemd unit that supervises it ("SystemdUnit")
//                                               and systemd runs, the unit is started through
//                                               systemctl instead (1053 when that fails)
//   AdoptServiceProcess(service, unit)       -> the calling process becomes the service's
//                                               process, START_PENDING, as if StartService had
//                                               started it: for a supervisor (systemd) that
//                                               runs the program itself. Records `unit` as
//                                               "SystemdUnit" (removed when empty). 1056
//                                               running, 1058 disabled, 1072 being removed
//   ControlService(service, control, status) -> the handler ran; status as it left it; 1062 not
//                                               running, 1061 not now, 1052 not accepted, 5
//   QueryServiceStatus(service, status)      -> the record; a record whose process is gone reads
//                                               as STOPPED
//   QueryServiceStatusEx, QueryServiceConfig, EnumServicesStatus: the same plus the process id
//     (and how a process that ended without stopping ended), the registered settings, and every
//     service for the administration tool.
//   CloseServiceHandle(handle)               -> closes; false for a handle already closed
// Access rights are checked as asked for: an operation needs its right in the handle (else 5).
// A handle belongs to one thread at a time; the operations may run on any thread and in many
// processes at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace kestrin::platform {

// Access rights, with the generic rights mapped as the system was designed against maps them.
inline constexpr uint32_t DELETE = 0x00010000;
inline constexpr uint32_t READ_CONTROL = 0x00020000;
inline constexpr uint32_t STANDARD_RIGHTS_REQUIRED = 0x000F0000;
inline constexpr uint32_t GENERIC_READ = 0x80000000;
inline constexpr uint32_t GENERIC_WRITE = 0x40000000;
inline constexpr uint32_t GENERIC_EXECUTE = 0x20000000;
inline constexpr uint32_t GENERIC_ALL = 0x10000000;

inline constexpr uint32_t SC_MANAGER_CONNECT = 0x0001;
inline constexpr uint32_t SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr uint32_t SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr uint32_t SC_MANAGER_LOCK = 0x0008;
inline constexpr uint32_t SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
inline constexpr uint32_t SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
inline constexpr uint32_t SC_MANAGER_ALL_ACCESS = 0x000F003F;

inline constexpr uint32_t SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr uint32_t SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr uint32_t SERVICE_QUERY_STATUS = 0x0004;
inline constexpr uint32_t SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
inline constexpr uint32_t SERVICE_START = 0x0010;
inline constexpr uint32_t SERVICE_STOP = 0x0020;
inline constexpr uint32_t SERVICE_PAUSE_CONTINUE = 0x0040;
inline constexpr uint32_t SERVICE_INTERROGATE = 0x0080;
inline constexpr uint32_t SERVICE_USER_DEFINED_CONTROL = 0x0100;
inline constexpr uint32_t SERVICE_ALL_ACCESS = 0x000F01FF;

// Service types, start types and error controls.
inline constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr uint32_t SERVICE_INTERACTIVE_PROCESS = 0x100;
inline constexpr uint32_t SERVICE_AUTO_START = 2;
inline constexpr uint32_t SERVICE_DEMAND_START = 3;
inline constexpr uint32_t SERVICE_DISABLED = 4;
inline constexpr uint32_t SERVICE_ERROR_IGNORE = 0;
inline constexpr uint32_t SERVICE_ERROR_NORMAL = 1;
inline constexpr uint32_t SERVICE_ERROR_SEVERE = 2;
inline constexpr uint32_t SERVICE_ERROR_CRITICAL = 3;

// States, controls and accepted-control bits.
inline constexpr uint32_t SERVICE_STOPPED = 1;
inline constexpr uint32_t SERVICE_START_PENDING = 2;
inline constexpr uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr uint32_t SERVICE_RUNNING = 4;
inline constexpr uint32_t SERVICE_CONTINUE_PENDING = 5;
inline constexpr uint32_t SERVICE_PAUSE_PENDING = 6;
inline constexpr uint32_t SERVICE_PAUSED = 7;
inline constexpr uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr uint32_t SERVICE_CONTROL_PAUSE = 2;
inline constexpr uint32_t SERVICE_CONTROL_CONTINUE = 3;
inline constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr uint32_t SERVICE_ACCEPT_STOP = 1;
// The controls a service defines for itself; ControlService needs SERVICE_USER_DEFINED_CONTROL.
inline constexpr uint32_t kFirstUserDefinedControl = 128;
inline constexpr uint32_t kLastUserDefinedControl = 255;
constexpr bool IsUserDefinedControl(uint32_t control) {
  return control >= kFirstUserDefinedControl && control <= kLastUserDefinedControl;
}

// The account every service is registered with; services run as the user who starts them.
inline constexpr const char* kLocalSystemAccount = "LocalSystem";

// The seven fields of a service's status, in the order the status protocol defines them.
struct ServiceStatus {
  uint32_t service_type = 0;
  uint32_t current_state = 0;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_specific_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;
  bool operator==(const ServiceStatus&) const = default;
};

struct ServiceStatusProcess {
  ServiceStatus status;
  int process_id = 0;  // 0 when no process runs the service
  // For a service whose process ended without reporting STOPPED (ERROR_PROCESS_ABORTED): how it
  // ended, as waitpid gives it, when the process was one StartService started; otherwise none.
  std::optional<int> exit_status;
};

struct ServiceConfig {
  std::string service_name;  // as registered (names compare without regard to ASCII case)
  std::string display_name;
  uint32_t service_type = 0;
  uint32_t start_type = 0;
  uint32_t error_control = 0;
  std::string binary_path_name;  // "ImagePath" as registered, quotes included
  std::string account_name;
};

struct EnumServiceStatus {
  std::string service_name;
  std::string display_name;
  ServiceStatus status;
};

// An open manager or service handle: move-only, closed by its destructor or CloseServiceHandle.
class ScHandle {
 public:
  ScHandle();
  ~ScHandle();
  ScHandle(ScHandle&&) noexcept;
  ScHandle& operator=(ScHandle&&) noexcept;
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  explicit operator bool() const { return state_ != nullptr; }

  struct State;
  explicit ScHandle(std::unique_ptr<State> state);
  State* state() const { return state_.get(); }

 private:
  std::unique_ptr<State> state_;
};

ScHandle OpenSCManager(uint32_t desired_access);
ScHandle OpenService(const ScHandle& manager, const std::string& service_name,
                     uint32_t desired_access);
ScHandle CreateService(const ScHandle& manager, const std::string& service_name,
                       const std::string& display_name, uint32_t desired_access,
                       uint32_t service_type, uint32_t start_type, uint32_t error_control,
                       const std::string& binary_path_name);
bool DeleteService(const ScHandle& service);
bool StartService(const ScHandle& service, const std::vector<std::string>& args);
bool AdoptServiceProcess(const ScHandle& service, const std::string& systemd_unit);
bool ControlService(const ScHandle& service, uint32_t control, ServiceStatus& status);
bool QueryServiceStatus(const ScHandle& service, ServiceStatus& status);
bool QueryServiceStatusEx(const ScHandle& service, ServiceStatusProcess& status);
bool QueryServiceConfig(const ScHandle& service, ServiceConfig& config);
bool EnumServicesStatus(const ScHandle& manager, std::vector<EnumServiceStatus>& services);
bool CloseServiceHandle(ScHandle& handle);

}  // namespace kestrin::platform
