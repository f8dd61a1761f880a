#include "service/host/u_Service.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "platform/errors/errors.h"
#include "platform/eventlog/eventlog.h"
#include "service/host/u_CommandLine.h"
#include "service/host/u_SysError.h"
#include "service/host/u_events.h"

namespace kestrin {

namespace {

using namespace platform;

// Accepted controls while starting, and in every other state: only a stop is ever accepted.
constexpr uint32_t kNoControls = 0;

// The wait hint of the first START_PENDING report.
constexpr uint32_t kStartWaitHint = 1000;

// The pauses of the console's stop: before the first status query, and between the next ones.
constexpr auto kFirstStopPoll = std::chrono::milliseconds(100);
constexpr auto kStopPoll = std::chrono::milliseconds(500);

// The default wait between status queries of an uninstall without a progress callback.
constexpr int32_t kUninstallPollMs = 1000;

// The longest program path the installation takes, as the module-name buffer it was sized for.
constexpr std::size_t kMaxModulePath = 512;

const char kSwitchChars[] = "-/";

char FoldCase(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameText(const std::string& a, const std::string& b, bool ignoreCase) {
  if (!ignoreCase) return a == b;
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  return true;
}

// The program's file name without folder and extension, as the usage help names it.
std::string ProgramBaseName() {
  std::string name = ParamStr(0);
  name = name.substr(name.find_last_of('/') + 1);
  const std::string::size_type dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

// Keeps the calling thread's last error code across the closing of handles, which must not
// change what LastErrorText reports afterwards.
class LastErrorKeeper {
 public:
  LastErrorKeeper() = default;
  LastErrorKeeper(const LastErrorKeeper&) = delete;
  LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;
  ~LastErrorKeeper() { SetLastError(FCode, FDetail); }
  void Keep() {
    FCode = GetLastError();
    FDetail = LastErrorDetail();
  }

 private:
  uint32_t FCode = 0;
  std::string FDetail;
};

ScHandle OpenManagerOrRaise() {
  ScHandle manager = OpenSCManager(SC_MANAGER_ALL_ACCESS);
  if (!manager) RaiseLastWin32Error();
  return manager;
}

ScHandle OpenServiceOrRaise(const ScHandle& manager, const std::string& name) {
  ScHandle service = OpenService(manager, name, SERVICE_ALL_ACCESS);
  if (!service) RaiseLastWin32Error();
  return service;
}

void QueryOrRaise(const ScHandle& service, ServiceStatus& status) {
  if (!QueryServiceStatus(service, status)) RaiseLastWin32Error();
}

}  // namespace

TService::TService(std::string serviceName, std::string displayName, uint8_t startType,
                   bool interactive)
    : ServiceName(std::move(serviceName)),
      DisplayName(std::move(displayName)),
      StartType(startType),
      Interactive(interactive) {}

TService::~TService() = default;

// ---- Event log ------------------------------------------------------------------------------

void TService::LogEvent(const std::string& text, uint16_t eventType, uint16_t category,
                        uint32_t eventId) const noexcept {
  LogEvent(text.c_str(), eventType, category, eventId);
}

void TService::WriteEvent(const std::string& text, uint16_t eventType,
                          uint32_t eventId) const noexcept {
  LogEvent(text, eventType, 0, eventId);
}

void TService::LogEvent(const char* text, uint16_t eventType, uint16_t category,
                        uint32_t eventId) const noexcept {
  const std::unique_ptr<EventSource> source = RegisterEventSource(ServiceName);
  if (!source) return;
  source->Report(eventType, category, eventId, text ? text : "");
}

// ---- Status protocol ------------------------------------------------------------------------

ServiceStatus TService::CurrentStatus() const {
  const std::lock_guard<std::mutex> lock(FStatusLock);
  return Status;
}

bool TService::SetStatus(uint32_t state, uint32_t win32ExitCode, uint32_t waitHint) {
  bool reported;
  {
    const std::lock_guard<std::mutex> lock(FStatusLock);
    reported = ReportLocked(state, win32ExitCode, waitHint);
  }
  if (!reported) LogEvent("SetServiceStatus", EVENTLOG_ERROR_TYPE, 0, kEventIdNone);
  return reported;
}

bool TService::ReportLocked(uint32_t state, uint32_t win32ExitCode, uint32_t waitHint) {
  Status.controls_accepted = state == SERVICE_START_PENDING ? kNoControls : SERVICE_ACCEPT_STOP;
  Status.current_state = state;
  Status.win32_exit_code = win32ExitCode;
  Status.wait_hint = waitHint;
  if (state == SERVICE_RUNNING || state == SERVICE_STOPPED)
    Status.check_point = 0;
  else
    ++Status.check_point;
  return SetServiceStatus(StatusHandle, Status);
}

void TService::ServiceMain(const std::vector<std::string>&) {
  bool registered;
  {
    // The handler may run as soon as it is registered; an interrogation then waits here for the
    // handle it reports through.
    const std::lock_guard<std::mutex> lock(FStatusLock);
    StatusHandle = RegisterServiceCtrlHandler(
        ServiceName, [this](uint32_t control) { ControlHandler(control); });
    registered = StatusHandle != nullptr;
    if (registered) {
      Status.service_type = SERVICE_WIN32_OWN_PROCESS;
      Status.service_specific_exit_code = 0;
      Status.check_point = 1;
    }
  }
  if (!registered) {
    SetStatus(SERVICE_STOPPED, GetLastError(), 0);
    return;
  }
  if (!SetStatus(SERVICE_START_PENDING, 0, kStartWaitHint)) {
    SetStatus(SERVICE_STOPPED, GetLastError(), 0);
    return;
  }
  // Stopping and the final report run on every path; an error that escaped the start, the run
  // or the stop goes on to the caller after them.
  std::exception_ptr escaped;
  try {
    ServiceStart();
  } catch (...) {
    escaped = std::current_exception();
  }
  if (!escaped) {
    try {
      if (Started && SetStatus(SERVICE_RUNNING, 0, 0)) ServiceExecute();
    } catch (...) {
      escaped = std::current_exception();
    }
    try {
      SignalStop();
      ServiceStop();
    } catch (...) {
      if (!escaped) escaped = std::current_exception();
    }
  }
  SetStatus(SERVICE_STOPPED, GetLastError(), 0);
  if (escaped) std::rethrow_exception(escaped);
}

void TService::ControlHandler(uint32_t control) {
  if (control == SERVICE_CONTROL_STOP) {
    SetStatus(SERVICE_STOP_PENDING, 0, 0);
    SignalStop();
  } else {
    if (platform::IsUserDefinedControl(control)) UserControl(control);
    // The state is read and reported again under one lock, so that a report of the service
    // thread in between is not overwritten with the state it replaced.
    bool reported;
    {
      const std::lock_guard<std::mutex> lock(FStatusLock);
      reported = ReportLocked(Status.current_state, 0, 0);
    }
    if (!reported) LogEvent("SetServiceStatus", EVENTLOG_ERROR_TYPE, 0, kEventIdNone);
  }
}

void TService::UserControl(uint32_t /*control*/) {}

void TService::SignalStop() {
  if (StopEvent) StopEvent->Set();
}

std::unique_ptr<TEvent> TService::CreateStopEvent() { return std::make_unique<TEvent>(); }

void TService::ServiceStart() {
  Started = false;
  if (!StopEvent) {
    try {
      StopEvent = CreateStopEvent();
    } catch (const std::exception&) {
      StopEvent.reset();
    }
  }
  if (!StopEvent) {
    LogEvent("CreateEvent", EVENTLOG_ERROR_TYPE, 0, kEventIdNone);
    return;
  }
  Started = true;
}

// The stop event stays: a stop request may still set it (see the header).
void TService::ServiceStop() {}

bool TService::WaitForStop(uint32_t milliseconds) {
  return StopEvent && StopEvent->WaitFor(milliseconds);
}

void TService::RunDispatcher() {
  const std::vector<ServiceTableEntry> table = {
      {ServiceName, [this](const std::vector<std::string>& arguments) { ServiceMain(arguments); }},
  };
  if (StartServiceCtrlDispatcher(table)) return;
  LogEvent("StartServiceCtrlDispatcher Error!", EVENTLOG_ERROR_TYPE, 0, kEventIdNone);
  std::_Exit(0);
}

int TService::RunForeground(const std::string& systemdUnit) {
  const char* failure = nullptr;
  {
    const ScHandle manager = OpenSCManager(SC_MANAGER_ALL_ACCESS);
    ScHandle service = manager ? OpenService(manager, ServiceName, SERVICE_ALL_ACCESS) : ScHandle();
    if (manager && !service && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST &&
        InstallService(StartType, Interactive) == TInstallResult::Installed)
      service = OpenService(manager, ServiceName, SERVICE_ALL_ACCESS);
    if (!service)
      failure = "OpenService";
    else if (!AdoptServiceProcess(service, systemdUnit))
      failure = "AdoptServiceProcess";
  }
  if (!failure &&
      !StartServiceCtrlDispatcher({{ServiceName, [this](const std::vector<std::string>& arguments) {
                                      ServiceMain(arguments);
                                    }}}))
    failure = "StartServiceCtrlDispatcher";
  if (failure) {
    const std::string text = std::string(failure) + ": " + LastErrorText();
    std::cerr << text;
    LogEvent(text, EVENTLOG_ERROR_TYPE, 0, kEventIdNone);
    return 1;
  }
  return CurrentStatus().win32_exit_code == ERROR_SUCCESS ? 0 : 1;
}

// ---- Console commands -----------------------------------------------------------------------

int FindSwitch(const std::string& switchName, const std::string& switchChars, bool ignoreCase) {
  for (int i = 1; i <= ParamCount(); ++i) {
    std::string argument = ParamStr(i);
    if (argument.empty()) continue;
    if (!switchChars.empty()) {
      if (switchChars.find(argument[0]) == std::string::npos) continue;
      argument.erase(0, 1);
    }
    if (SameText(argument, switchName, ignoreCase)) return i;
  }
  return -1;
}

std::string LastErrorText() { return LastErrorMessage(); }

int32_t ConsoleStopProgress(TService& service, int32_t state, uint32_t) {
  if (state == -1) {
    std::cout << "Service " << service.DisplayName << " is not stop. Trying stop." << std::endl;
  } else if (state == static_cast<int32_t>(SERVICE_STOPPED)) {
    std::cout << "Service " << service.DisplayName << " is stopped." << std::endl;
  } else {
    std::cout << '.' << std::flush;
  }
  return kUninstallPollMs;
}

bool TService::ProcessCommandLine() {
  if (const int start = FindSwitch("START", kSwitchChars, true); start > 0) {
    std::vector<std::string> arguments;
    for (int i = start + 1; i <= ParamCount(); ++i) arguments.push_back(ParamStr(i));
    StartFromConsole(arguments);
  } else if (FindSwitch("STOP", kSwitchChars, true) > 0) {
    StopFromConsole();
  } else if (FindSwitch("INSTALL", kSwitchChars, true) > 0) {
    InstallFromConsole();
  } else if (FindSwitch("UNINSTALL", kSwitchChars, true) > 0) {
    UninstallFromConsole();
  } else if (FindSwitch("?", kSwitchChars, true) > 0 ||
             FindSwitch("HELP", kSwitchChars, true) > 0) {
    ShowUsage();
  } else {
    return false;
  }
  return true;
}

void TService::StartFromConsole(const std::vector<std::string>& arguments) {
  const ScHandle manager = OpenManagerOrRaise();
  const ScHandle service = OpenServiceOrRaise(manager, ServiceName);
  ServiceStatus status;
  QueryOrRaise(service, status);
  if (status.current_state != SERVICE_STOPPED) {
    std::cout << "Service is not stop." << std::endl;
    return;
  }
  std::cout << "Service is not run, trying to start." << std::endl;
  if (!StartService(service, arguments)) RaiseLastWin32Error();
  std::cout << "Starting service." << std::endl;
}

void TService::StopFromConsole() {
  {
    const ScHandle manager = OpenManagerOrRaise();
    const ScHandle service = OpenServiceOrRaise(manager, ServiceName);
    ServiceStatus status;
    QueryOrRaise(service, status);
    if (status.current_state != SERVICE_STOPPED) {
      std::cout << "Service is not stop, trying to stop." << std::endl;
      if (!ControlService(service, SERVICE_CONTROL_STOP, status)) RaiseLastWin32Error();
      std::this_thread::sleep_for(kFirstStopPoll);
      QueryOrRaise(service, status);
      while (status.current_state != SERVICE_STOPPED) {
        std::cout << '.' << std::flush;
        std::this_thread::sleep_for(kStopPoll);
        QueryOrRaise(service, status);
      }
      std::cout << std::endl;
    }
  }
  std::cout << "Service stopped." << std::endl;
}

TInstallResult TService::InstallService(uint8_t startType, bool interactive) {
  LastErrorKeeper lastError;
  std::string path = ParamStr(0);
  if (path.empty() || path.size() >= kMaxModulePath) {
    SetLastError(path.empty() ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_NAME);
    lastError.Keep();
    return TInstallResult::NoProgramPath;
  }
  if (path.find(' ') != std::string::npos) path = '"' + path + '"';
  const ScHandle manager = OpenSCManager(SC_MANAGER_ALL_ACCESS);
  if (!manager) {
    lastError.Keep();
    return TInstallResult::NoManager;
  }
  const uint32_t serviceType = (interactive ? 1u : 0u) * 256 + 16;
  const ScHandle service = CreateService(manager, ServiceName, DisplayName, SERVICE_ALL_ACCESS,
                                         serviceType, startType, SERVICE_ERROR_NORMAL, path);
  lastError.Keep();
  return service ? TInstallResult::Installed : TInstallResult::NotCreated;
}

void TService::InstallFromConsole() {
  const TInstallResult result = InstallService(StartType, Interactive);
  if (result == TInstallResult::Installed) {
    std::cout << "Service installed." << std::endl;
  } else {
    std::cout << "Service install error (" << static_cast<int32_t>(result) << ") :" << std::endl;
    std::cout << LastErrorText() << std::endl;
  }
}

TUninstallResult TService::UninstallService(TStopProgress progress, uint32_t context) {
  LastErrorKeeper lastError;
  const ScHandle manager = OpenSCManager(SC_MANAGER_ALL_ACCESS);
  const ScHandle service =
      manager ? OpenService(manager, ServiceName, SERVICE_ALL_ACCESS) : ScHandle();
  const TUninstallResult result = [&]() {
    if (!manager) return TUninstallResult::NoManager;
    if (!service) return TUninstallResult::NoService;
    ServiceStatus status;
    if (!QueryServiceStatus(service, status)) return TUninstallResult::StatusUnread;
    if (status.current_state != SERVICE_STOPPED) {
      if (progress) progress(*this, -1, context);
      if (ControlService(service, SERVICE_CONTROL_STOP, status)) {
        do {
          const int32_t wait =
              progress ? progress(*this, static_cast<int32_t>(status.current_state), context)
                       : kUninstallPollMs;
          if (wait < 0) return TUninstallResult::StopGivenUp;
          std::this_thread::sleep_for(std::chrono::milliseconds(wait));
          if (!QueryServiceStatus(service, status)) return TUninstallResult::StatusLostStopping;
        } while (status.current_state != SERVICE_STOPPED);
        if (progress) progress(*this, static_cast<int32_t>(SERVICE_STOPPED), context);
      } else if (GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
        return TUninstallResult::StopRefused;
      }
    }
    return DeleteService(service) ? TUninstallResult::Uninstalled : TUninstallResult::NotDeleted;
  }();
  lastError.Keep();
  return result;
}

void TService::UninstallFromConsole() {
  const TUninstallResult result = UninstallService(ConsoleStopProgress, 0);
  if (result == TUninstallResult::Uninstalled) {
    std::cout << "Service uninstalled." << std::endl;
  } else {
    std::cout << "Service uninstall error (" << static_cast<int32_t>(result) << ") :" << std::endl;
    std::cout << LastErrorText() << std::endl;
  }
}

void TService::ShowUsage() {
  const std::string p = ProgramBaseName();
  const std::string rule(40, '-');
  std::cout << rule << '\n'
            << p << " usage help\n"
            << rule << '\n'
            << p << " /install   : install service\n"
            << p << " /uninstall : uninstall service\n"
            << p << " /start     : start service\n"
            << p << " /stop      : stop service\n"
            << p << " /?         : this help" << std::endl;
}

}  // namespace kestrin
