#include "platform/scm/dispatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/paths.h"
#include "platform/scm/control_channel.h"
#include "platform/scm/service_environment.h"
#include "platform/scm/service_record.h"
#include "platform/scm/unique_fd.h"
#include "platform/store_health.h"
#include "platform/systemd.h"

namespace kestrin::platform {

// One dispatcher's session, shared by the main thread (controls) and the service thread
// (status reports); `mutex` guards the fields below it.
struct ServiceStatusTarget {
  std::string name;
  std::string folder;
  ServiceRecord identity;  // this process's id and start time, as every record carries them
  UniqueFd wake_read, wake_write;

  std::mutex mutex;
  ServiceStatus status;
  HandlerFunction handler;
  bool main_returned = false;

  // Makes the main thread look at the session again; a full pipe already says so.
  void Wake() {
    const char byte = 0;
    (void)!write(wake_write.get(), &byte, 1);
  }

  // Replaces the record with `reported` and tells a supervising systemd; the caller holds
  // `mutex`.
  void Record(const ServiceStatus& reported) {
    ServiceRecord record = identity;
    record.status = reported;
    WriteServiceRecord(folder, record);
    status = reported;
    Notify(SupervisorState(reported));
  }

  // The notification of a state: systemd takes the service as started once it runs, and
  // `systemctl status` shows the state's name.
  static std::string SupervisorState(const ServiceStatus& reported) {
    switch (reported.current_state) {
      case SERVICE_START_PENDING:
        return "STATUS=Starting";
      case SERVICE_RUNNING:
        return "READY=1\nSTATUS=Running";
      case SERVICE_STOP_PENDING:
        return "STOPPING=1\nSTATUS=Stopping";
      case SERVICE_STOPPED:
        return reported.win32_exit_code == ERROR_SUCCESS
                   ? "STATUS=Stopped"
                   : "STATUS=Stopped with error " + std::to_string(reported.win32_exit_code);
      default:
        return "STATUS=State " + std::to_string(reported.current_state);
    }
  }
};

namespace {

// How often the main thread looks at the session when nothing wakes it.
constexpr int kPollStepMs = 1000;
// How long the dispatcher waits for the service-main to return after the service stopped.
constexpr auto kServiceMainExitWait = std::chrono::seconds(5);
constexpr auto kServiceMainExitStep = std::chrono::milliseconds(5);

std::mutex session_mutex;
std::shared_ptr<ServiceStatusTarget> current_session;
volatile sig_atomic_t signal_pipe = -1;

bool Fail(uint32_t code) {
  SetLastError(code);
  return false;
}

void OnStopSignal(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!write(signal_pipe, &byte, 1);
  errno = saved;
}

// Routes SIGTERM and SIGINT to a pipe while it lives; restores the earlier handling after.
class StopSignalRoute {
 public:
  explicit StopSignalRoute(int pipe_write) {
    signal_pipe = pipe_write;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, &old_term_);
    sigaction(SIGINT, &action, &old_int_);
  }
  ~StopSignalRoute() {
    sigaction(SIGTERM, &old_term_, nullptr);
    sigaction(SIGINT, &old_int_, nullptr);
    signal_pipe = -1;
  }
  StopSignalRoute(const StopSignalRoute&) = delete;
  StopSignalRoute& operator=(const StopSignalRoute&) = delete;

 private:
  struct sigaction old_term_ {};
  struct sigaction old_int_ {};
};

struct Pipe {
  UniqueFd read, write;
};

Pipe MakePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot create a pipe");
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void Drain(int fd) {
  char buffer[64];
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
}

// Answers a query of the store's word from this process's memory, to those who may control the
// service: no handler runs, so it is answered in any state.
void AnswerStoreWord(ControlConnection& connection) {
  if (connection.peer_uid() != 0 && connection.peer_uid() != geteuid())
    return connection.AnswerStoreWord(ERROR_ACCESS_DENIED, {});
  connection.AnswerStoreWord(ERROR_SUCCESS, HeldStoreWord());
}

// Answers one control request: checks who asks and whether the service takes the control now,
// runs the handler on this thread and answers with the status it left.
void ServeControl(ServiceStatusTarget& session, ControlConnection& connection) {
  const std::optional<uint32_t> control = connection.ReadControl();
  if (!control) return;
  if (*control == kStoreWordQuery) return AnswerStoreWord(connection);
  ServiceStatus status;
  HandlerFunction handler;
  {
    std::lock_guard lock(session.mutex);
    status = session.status;
    handler = session.handler;
  }
  const bool stopping =
      status.current_state == SERVICE_START_PENDING || status.current_state == SERVICE_STOP_PENDING;
  uint32_t error = ERROR_SUCCESS;
  if (connection.peer_uid() != 0 && connection.peer_uid() != geteuid())
    error = ERROR_ACCESS_DENIED;
  else if (status.current_state == SERVICE_STOPPED)
    error = ERROR_SERVICE_NOT_ACTIVE;
  else if (!handler)
    error = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  else if (*control == SERVICE_CONTROL_STOP &&
           (status.controls_accepted & SERVICE_ACCEPT_STOP) == 0)
    error = stopping ? ERROR_SERVICE_CANNOT_ACCEPT_CTRL : ERROR_INVALID_SERVICE_CONTROL;
  else if (*control != SERVICE_CONTROL_STOP && *control != SERVICE_CONTROL_INTERROGATE &&
           !IsUserDefinedControl(*control))
    error = ERROR_INVALID_SERVICE_CONTROL;
  if (error == ERROR_SUCCESS) {
    handler(*control);
    std::lock_guard lock(session.mutex);
    status = session.status;
  }
  connection.Answer(error, status);
}

// The main thread's loop: controls, stop signals and status changes until the service stopped.
void Serve(ServiceStatusTarget& session, ControlListener& listener, int signal_read) {
  bool signalled_stop = false;
  for (;;) {
    ServiceStatus status;
    HandlerFunction handler;
    {
      std::lock_guard lock(session.mutex);
      if (session.status.current_state == SERVICE_STOPPED) return;
      if (session.main_returned) {
        // The service-main ended without saying so: nothing serves the service any more.
        ServiceStatus stopped = session.status;
        stopped.current_state = SERVICE_STOPPED;
        stopped.controls_accepted = 0;
        stopped.win32_exit_code = ERROR_PROCESS_ABORTED;
        stopped.check_point = 0;
        stopped.wait_hint = 0;
        try {
          session.Record(stopped);
        } catch (const std::system_error&) {
          // The record stays as it was; the process ends, so it reads as stopped.
        }
        return;
      }
      status = session.status;
      handler = session.handler;
    }
    if (signalled_stop && handler && (status.controls_accepted & SERVICE_ACCEPT_STOP) != 0) {
      signalled_stop = false;
      handler(SERVICE_CONTROL_STOP);
      continue;
    }
    pollfd fds[3] = {
        {listener.fd(), POLLIN, 0}, {session.wake_read.get(), POLLIN, 0}, {signal_read, POLLIN, 0}};
    if (poll(fds, 3, kPollStepMs) <= 0) continue;
    if (fds[1].revents) Drain(session.wake_read.get());
    if (fds[2].revents) {
      Drain(signal_read);
      signalled_stop = true;
    }
    if (fds[0].revents)
      while (std::optional<ControlConnection> connection = listener.Accept())
        ServeControl(session, *connection);
  }
}

// Waits a bounded time for the service-main to return, so the process does not end under it.
void FinishServiceThread(ServiceStatusTarget& session, std::thread& thread) {
  const auto deadline = std::chrono::steady_clock::now() + kServiceMainExitWait;
  for (;;) {
    {
      std::lock_guard lock(session.mutex);
      if (session.main_returned) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      thread.detach();
      return;
    }
    std::this_thread::sleep_for(kServiceMainExitStep);
  }
  thread.join();
}

}  // namespace

bool StartServiceCtrlDispatcher(const std::vector<ServiceTableEntry>& table) {
  if (table.empty() || !table.front().service_main) return Fail(ERROR_INVALID_PARAMETER);
  const char* name = std::getenv(kServiceNameVariable);
  if (!name || !*name) return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  auto session = std::make_shared<ServiceStatusTarget>();
  session->name = name;
  session->folder = RunFolder(KestrinRoot(), session->name);
  // Only the process that StartService launched and recorded may serve the service.
  std::optional<ServiceRecord> record;
  try {
    record = ReadServiceRecord(session->folder);
  } catch (const std::system_error&) {
    return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  }
  if (!record || record->pid != getpid() || !IsProcessAlive(*record) ||
      record->status.current_state != SERVICE_START_PENDING)
    return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  {
    std::lock_guard lock(session_mutex);
    if (current_session) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
  }
  unsetenv(kServiceNameVariable);
  session->identity = *record;
  session->status = record->status;

  std::vector<std::string> args{session->name};
  std::unique_ptr<ControlListener> listener;
  Pipe signals;
  try {
    for (std::string& arg : TakeStartArguments(session->folder)) args.push_back(std::move(arg));
    Pipe wake = MakePipe();
    session->wake_read = std::move(wake.read);
    session->wake_write = std::move(wake.write);
    signals = MakePipe();
    listener = std::make_unique<ControlListener>(ControlSocketPath(session->folder));
  } catch (const std::system_error& error) {
    return Fail(ErrorFromErrno(error.code().value()));
  }
  StopSignalRoute route(signals.write.get());
  {
    std::lock_guard lock(session_mutex);
    current_session = session;
  }
  std::thread service_thread;
  try {
    service_thread = std::thread([session, main = table.front().service_main, args] {
      main(args);
      {
        std::lock_guard lock(session->mutex);
        session->main_returned = true;
      }
      session->Wake();
    });
  } catch (const std::system_error&) {
    std::lock_guard lock(session_mutex);
    current_session.reset();
    return Fail(ERROR_SERVICE_NO_THREAD);
  }
  Serve(*session, *listener, signals.read.get());
  listener.reset();
  {
    std::lock_guard lock(session_mutex);
    current_session.reset();
  }
  FinishServiceThread(*session, service_thread);
  SetLastError(ERROR_SUCCESS);
  return true;
}

ServiceStatusHandle RegisterServiceCtrlHandler(const std::string& service_name,
                                               HandlerFunction handler) {
  std::shared_ptr<ServiceStatusTarget> session;
  {
    std::lock_guard lock(session_mutex);
    session = current_session;
  }
  if (!session) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return nullptr;
  }
  if (session->name.size() != service_name.size() ||
      strncasecmp(session->name.c_str(), service_name.c_str(), service_name.size()) != 0) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  if (!handler) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  {
    std::lock_guard lock(session->mutex);
    session->handler = std::move(handler);
  }
  session->Wake();
  SetLastError(ERROR_SUCCESS);
  return session.get();
}

bool SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status) {
  std::shared_ptr<ServiceStatusTarget> session;
  {
    std::lock_guard lock(session_mutex);
    if (handle && current_session.get() == handle) session = current_session;
  }
  if (!session) return Fail(ERROR_INVALID_HANDLE);
  if (status.current_state < SERVICE_STOPPED || status.current_state > SERVICE_PAUSED)
    return Fail(ERROR_INVALID_DATA);
  try {
    std::lock_guard lock(session->mutex);
    session->Record(status);
  } catch (const std::system_error& error) {
    return Fail(ErrorFromErrno(error.code().value()));
  }
  session->Wake();
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace kestrin::platform
