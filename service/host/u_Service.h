// TService: the service program's own framework for being a service; one object per process,
// created by the program entry with the service's key name, display name, start type and
// whether it is interactive. These four never change after construction.
//
// Service mode (the service control manager started the program):
//   RunDispatcher(): hands the main thread to the dispatcher with ServiceMain as the service's
//     entry; returns once the service stopped. When the dispatcher cannot be reached (the
//     program was run by hand) it writes "StartServiceCtrlDispatcher Error!" and ends the
//     process with exit code 0.
//   ServiceMain(args): the service thread's whole life: registers ControlHandler, reports
//     START_PENDING, ServiceStart, RUNNING and ServiceExecute when started, then SignalStop,
//     ServiceStop and STOPPED with the thread's last error code; an exception escaping it goes
//     on to the caller (the dispatcher's thread, where the fatal-error hook ends the process)
//     after STOPPED was reported.
//   ControlHandler(control): on the dispatcher's thread; a stop reports STOP_PENDING and sets
//     the stop event, anything else reports the current state again; a user-defined control
//     (128 to 255) goes to UserControl first.
//   UserControl(control): the service's own controls, on the dispatcher's thread; the base
//     ignores them. It must return quickly and leave the service thread's objects alone.
//   SetStatus(state, exit code, wait hint): one status report; check point, accepted controls
//     as the status protocol wants them. Logs "SetServiceStatus" when the report fails.
//   WaitForStop(ms): true once a stop was requested.
//   The entries handed to the dispatcher are bound callables on this object: no code is made at
//   run time. The status record and the status handle are shared by both threads; a lock keeps
//   each report whole, an interrogation reads and re-reports the state under that lock, and the
//   handle is registered under it, so a control that arrives at once waits for the handle.
//   The stop event is made by the first ServiceStart, before any stop can be accepted, and lives
//   as long as the object: a second stop request (another stop control, or SIGTERM) may set it
//   while the service thread is in ServiceStop. So an object runs its service once.
// Derived classes: ServiceStart calls the base first and works only when Started; ServiceExecute
//   loops until WaitForStop and sets the thread's last error to 0; ServiceStop works first and
//   calls the base last (it runs even when Started is false).
//
// Supervised mode (a supervisor such as systemd runs the program itself; main thread only):
//   RunForeground(systemdUnit): registers the service when it is not registered yet, makes
//     this process the service's process (the status record, the control socket, the stop by
//     SIGTERM, as when the service control manager started it; `systemdUnit` is recorded so
//     that a later start goes through systemd) and runs the dispatcher. Returns the process's
//     exit code: 0 when the service stopped cleanly, 1 when it could not start or stopped with
//     an error, so that the supervisor restarts it after a failure only.
//
// Console mode (a switch on the command line; main thread only):
//   ProcessCommandLine(): performs one command (START, STOP, INSTALL, UNINSTALL, ? or HELP
//     after "-" or "/", any case, in that precedence); false when there is none.
//   StartFromConsole / StopFromConsole: raise EWin32Error when a system call fails.
//   InstallService / UninstallService: return what they did (TInstallResult, TUninstallResult);
//     the From-console forms print a result other than done by its number, with LastErrorText.
//     ShowUsage prints the usage help.
//
// LogEvent(text, type, category, id): writes one entry to the event log under ServiceName.
//   Two forms, one taking a string and one a NUL-terminated text; the string form passes its
//   characters up to the first NUL to the other. Opens and closes its own event source on every
//   call, so it shares nothing between calls; any thread may call it at any time. An entry that
//   cannot be written is lost without a word; it never raises.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/scm/dispatcher.h"
#include "platform/scm/scm.h"
#include "service/host/u_Event.h"
#include "service/host/u_EventSink.h"

namespace kestrin {

class TService;

// What InstallService did. The numbers are the ones the console prints in its error line.
enum class TInstallResult : int32_t {
  Installed = 0,
  NoProgramPath = 1,  // the program's own path is missing or too long to register
  NoManager = 2,      // the service control manager could not be opened (access denied)
  NotCreated = 3,     // the manager refused to create the service (it exists already)
};

// What UninstallService did. The numbers are the ones the console prints in its error line;
// 4 is not used.
enum class TUninstallResult : int32_t {
  StopGivenUp = -1,  // the progress answered a negative wait; the service stays installed
  Uninstalled = 0,
  NoManager = 1,           // the service control manager could not be opened
  NoService = 2,           // the service could not be opened (not installed)
  StatusUnread = 3,        // its state could not be queried before the stop
  NotDeleted = 5,          // stopped, but the manager refused to delete it
  StatusLostStopping = 6,  // its state could not be queried while it stopped
  StopRefused = 7,         // the stop control was refused, and not because it was not running
};

// Progress of UninstallService while the service stops: called with -1 to announce the stop,
// then with each state queried; answers the milliseconds to wait before the next query, or a
// negative number to give up.
using TStopProgress = int32_t (*)(TService& service, int32_t state, uint32_t context);

class TService : public TEventSink {
 public:
  TService(std::string serviceName, std::string displayName, uint8_t startType, bool interactive);
  virtual ~TService();
  TService(const TService&) = delete;
  TService& operator=(const TService&) = delete;

  virtual void ServiceMain(const std::vector<std::string>& arguments);
  virtual void ControlHandler(uint32_t control);
  virtual void UserControl(uint32_t control);
  virtual void SignalStop();
  virtual void ServiceExecute() = 0;
  virtual void ServiceStart();
  virtual void ServiceStop();
  virtual void StartFromConsole(const std::vector<std::string>& arguments);
  virtual void StopFromConsole();
  virtual void InstallFromConsole();
  virtual void UninstallFromConsole();
  virtual void ShowUsage();
  virtual TInstallResult InstallService(uint8_t startType, bool interactive);
  virtual TUninstallResult UninstallService(TStopProgress progress, uint32_t context);
  virtual bool ProcessCommandLine();

  bool SetStatus(uint32_t state, uint32_t win32ExitCode, uint32_t waitHint);
  void RunDispatcher();
  int RunForeground(const std::string& systemdUnit);
  bool WaitForStop(uint32_t milliseconds);

  void LogEvent(const std::string& text, uint16_t eventType, uint16_t category,
                uint32_t eventId) const noexcept;
  void LogEvent(const char* text, uint16_t eventType, uint16_t category,
                uint32_t eventId) const noexcept;
  // The event sink of the service's parts: LogEvent with category 0.
  void WriteEvent(const std::string& text, uint16_t eventType,
                  uint32_t eventId) const noexcept override;

  // The status last reported (or being built); a copy taken under the report lock.
  platform::ServiceStatus CurrentStatus() const;

  // The service's key name; also the event-log source name.
  const std::string ServiceName;
  // The name shown to administrators; also used in the console's uninstall messages.
  const std::string DisplayName;
  const uint8_t StartType;
  const bool Interactive;

 protected:
  // Makes the stop event; ServiceStart logs "CreateEvent" and does not start when this fails
  // (returns nothing or raises).
  virtual std::unique_ptr<TEvent> CreateStopEvent();

  std::unique_ptr<TEvent> StopEvent;
  // Read and written under FStatusLock, as Status is.
  platform::ServiceStatusHandle StatusHandle{};
  platform::ServiceStatus Status;
  // True once the service's start created what its run needs.
  bool Started = false;

 private:
  // One status report; the caller holds FStatusLock. False when the report failed.
  bool ReportLocked(uint32_t state, uint32_t win32ExitCode, uint32_t waitHint);

  mutable std::mutex FStatusLock;
};

// The first command-line argument (1-based index) that is the switch: it starts with one of
// switchChars (any argument when switchChars is empty), which is dropped before the
// comparison, and the rest equals the switch, ignoring ASCII letter case when ignoreCase.
// -1 when none matches; an empty argument never matches.
int FindSwitch(const std::string& switchName, const std::string& switchChars, bool ignoreCase);

// The system's text for the calling thread's last error, with its line end: the failure's own
// detail where it has one (the damaged store it met), else the code's text.
std::string LastErrorText();

// The console's stop progress: prints the announcement, a dot per state queried, and the
// stopped line; always asks for a one-second wait.
int32_t ConsoleStopProgress(TService& service, int32_t state, uint32_t context);

}  // namespace kestrin
