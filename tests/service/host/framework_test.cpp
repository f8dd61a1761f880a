// The service framework: finding switches, choosing the console command, the system-error
// exception, and the status protocol of a real service process run by the service control
// manager (the probe program, see framework_probe.cpp).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/eventlog/eventlog.h"
#include "platform/scm/scm.h"
#include "platform/scm/service_record.h"
#include "service/host/u_CommandLine.h"
#include "service/host/u_Service.h"
#include "service/host/u_SysError.h"
#include "tests/service/host/program_runner.h"
#include "tests/support/temp_root.h"

namespace kestrin {
namespace {

using namespace platform;
using testing::RunProgram;
using testing::TempRootTest;

void SetArguments(const std::vector<std::string>& arguments) {
  std::vector<const char*> argv = {"KestrinSvc"};
  for (const std::string& a : arguments) argv.push_back(a.c_str());
  SetCommandLine(static_cast<int>(argv.size()), argv.data());
}

TEST(FindSwitch, FindsTheFirstArgumentThatIsTheSwitch) {
  const struct {
    std::vector<std::string> arguments;
    std::string name;
    std::string chars;
    bool ignore_case;
    int expected;
  } cases[] = {
      {{"/install"}, "INSTALL", "-/", true, 1},
      {{"-INSTALL"}, "INSTALL", "-/", true, 1},
      {{"/Install"}, "install", "-/", true, 1},
      {{"/Install"}, "INSTALL", "-/", false, -1},
      {{"/INSTALL"}, "INSTALL", "-/", false, 1},
      {{"install"}, "INSTALL", "-/", true, -1},
      {{"+install"}, "INSTALL", "-/", true, -1},
      {{"//install"}, "INSTALL", "-/", true, -1},
      {{"/installs"}, "INSTALL", "-/", true, -1},
      {{""}, "INSTALL", "-/", true, -1},
      {{""}, "", "", true, -1},
      {{"a", "/x", "-x"}, "X", "-/", true, 2},
      {{"install", "/install"}, "INSTALL", "-/", true, 2},
      {{"install"}, "INSTALL", "", true, 1},
      {{"/install"}, "INSTALL", "", true, -1},
      {{"/?"}, "?", "-/", true, 1},
      {{}, "STOP", "-/", true, -1},
  };
  for (const auto& c : cases) {
    SetArguments(c.arguments);
    EXPECT_EQ(FindSwitch(c.name, c.chars, c.ignore_case), c.expected)
        << "switch " << c.name << " among " << ::testing::PrintToString(c.arguments);
  }
}

// Records which console command ProcessCommandLine chose, instead of performing it.
class TRecordingService : public TService {
 public:
  TRecordingService() : TService("KestrinSvc", "Kestrin", 2, false) {}
  void ServiceExecute() override {}
  void StartFromConsole(const std::vector<std::string>& arguments) override {
    command = "START";
    start_arguments = arguments;
  }
  void StopFromConsole() override { command = "STOP"; }
  void InstallFromConsole() override { command = "INSTALL"; }
  void UninstallFromConsole() override { command = "UNINSTALL"; }
  void ShowUsage() override { command = "USAGE"; }

  std::string command = "none";
  std::vector<std::string> start_arguments;
};

TEST(ProcessCommandLine, PerformsOneCommandInOrderOfPrecedence) {
  const struct {
    std::vector<std::string> arguments;
    bool performed;
    std::string command;
    std::vector<std::string> start_arguments;
  } cases[] = {
      {{"/START", "a", "b"}, true, "START", {"a", "b"}},
      {{"x", "-start"}, true, "START", {}},
      {{"/stop", "/start"}, true, "START", {}},
      {{"/start", "/stop"}, true, "START", {"/stop"}},
      {{"/uninstall", "/install", "/stop"}, true, "STOP", {}},
      {{"/uninstall", "-Install"}, true, "INSTALL", {}},
      {{"/help", "/UNINSTALL"}, true, "UNINSTALL", {}},
      {{"/?"}, true, "USAGE", {}},
      {{"-HELP"}, true, "USAGE", {}},
      {{"install"}, false, "none", {}},
      {{""}, false, "none", {}},
      {{"/unknown"}, false, "none", {}},
      {{}, false, "none", {}},
  };
  for (const auto& c : cases) {
    SetArguments(c.arguments);
    TRecordingService service;
    EXPECT_EQ(service.ProcessCommandLine(), c.performed) << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(service.command, c.command) << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(service.start_arguments, c.start_arguments) << ::testing::PrintToString(c.arguments);
  }
}

TEST(SystemError, CarriesTheCodeAndTheSystemsText) {
  const EWin32Error notInstalled(ERROR_SERVICE_DOES_NOT_EXIST, nullptr);
  EXPECT_EQ(notInstalled.ErrorCode, ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(std::string(notInstalled.what()),
            "Win32 Error.  Code: 1060.\n" + SystemErrorText(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_EQ(std::string(EWin32Error(0, nullptr).what()), "A Win32 API function failed");

  SetArguments({});
  SetLastError(ERROR_ACCESS_DENIED);
  try {
    RaiseLastWin32Error();
    FAIL() << "RaiseLastWin32Error returned";
  } catch (const EWin32Error& e) {
    EXPECT_EQ(e.ErrorCode, ERROR_ACCESS_DENIED);
    EXPECT_NE(e.ExceptAddress, nullptr);
    const std::string program = std::filesystem::path(ParamStr(0)).filename().string();
    EXPECT_EQ(testing::ReplaceAddress(DefaultErrorText(std::current_exception())),
              "Exception EWin32Error in module " + program +
                  " at XXXXXXXX.\nWin32 Error.  Code: 5.\n" + SystemErrorText(ERROR_ACCESS_DENIED) +
                  ".");
  }
  EXPECT_EQ(DefaultErrorText(std::make_exception_ptr(std::runtime_error("plain"))),
            "Exception std::runtime_error in module " +
                std::filesystem::path(ParamStr(0)).filename().string() + " at 00000000.\nplain.");
}

// A fresh root with the probe service installed; the probe's daemons become our children.
class ProbeTest : public TempRootTest {
 protected:
  static constexpr char kName[] = "FrameworkProbe";

  void SetUp() override {
    testing::AdoptDaemons();
    ASSERT_EQ(Probe({"/install"}).output, "Service installed.\n");
  }

  void TearDown() override {
    // Whatever a failed test left running is stopped, so no daemon outlives its root.
    if (const int pid = ServicePid(); pid > 0) {
      std::ofstream(root() + "/release") << "";
      kill(pid, SIGKILL);
      testing::WaitForDaemon(pid);
    }
  }

  testing::ProgramResult Probe(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), KESTRIN_PROBE_PATH);
    return RunProgram(arguments);
  }

  ScHandle OpenProbe() {
    const ScHandle manager = OpenSCManager(SC_MANAGER_ALL_ACCESS);
    return OpenService(manager, kName, SERVICE_ALL_ACCESS);
  }

  ServiceStatus Query() {
    ServiceStatus status;
    EXPECT_TRUE(QueryServiceStatus(OpenProbe(), status)) << GetLastError();
    return status;
  }

  int ServicePid() {
    ServiceStatusProcess status;
    const ScHandle service = OpenProbe();
    return service && QueryServiceStatusEx(service, status) ? status.process_id : 0;
  }

  // The process the last start launched, from its status record, which names it from the start
  // on, also once it has ended; 0 when there is no record.
  int LaunchedPid() {
    const std::optional<ServiceRecord> record = ReadServiceRecord(RunFolder(root(), kName));
    return record ? record->pid : 0;
  }

  // Waits (bounded, so that a fault fails instead of hanging) for the probe to reach the state.
  bool WaitForState(uint32_t state) {
    for (int i = 0; i < 3000; ++i) {
      if (Query().current_state == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  ServiceStatus Control(uint32_t control) {
    ServiceStatus status;
    EXPECT_TRUE(ControlService(OpenProbe(), control, status)) << GetLastError();
    return status;
  }

  std::vector<std::string> Texts() {
    std::vector<std::string> texts;
    for (const EventRecord& e : ReadEvents()) texts.push_back(e.text);
    return texts;
  }

  // Waits (bounded) until the event log holds an entry that starts with the text.
  bool WaitForEntry(const std::string& start) {
    for (int i = 0; i < 3000; ++i) {
      for (const std::string& text : Texts())
        if (text.rfind(start, 0) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

std::string Status(const ServiceStatus& s) {
  return "state=" + std::to_string(s.current_state) +
         " accepted=" + std::to_string(s.controls_accepted) +
         " exit=" + std::to_string(s.win32_exit_code) + " check=" + std::to_string(s.check_point) +
         " hint=" + std::to_string(s.wait_hint);
}

TEST_F(ProbeTest, ANormalRunReportsEachStateWithItsCheckPointAndHint) {
  ASSERT_EQ(Probe({"/start", "hold"}).output,
            "Service is not run, trying to start.\nStarting service.\n");
  ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
  // The run notes its state once it is running; a stop before that would show in the note.
  ASSERT_TRUE(WaitForEntry("execute started=1"));
  const int pid = ServicePid();
  ASSERT_GT(pid, 0);

  EXPECT_EQ(Status(Control(SERVICE_CONTROL_INTERROGATE)),
            "state=4 accepted=1 exit=0 check=0 hint=0");
  EXPECT_EQ(Status(Control(SERVICE_CONTROL_STOP)), "state=3 accepted=1 exit=0 check=1 hint=0");
  // While the run holds on after the stop, an interrogation and a second stop each report
  // STOP_PENDING again with the next check point.
  EXPECT_EQ(Status(Control(SERVICE_CONTROL_INTERROGATE)),
            "state=3 accepted=1 exit=0 check=2 hint=0");
  EXPECT_EQ(Status(Control(SERVICE_CONTROL_STOP)), "state=3 accepted=1 exit=0 check=3 hint=0");

  std::ofstream(root() + "/release") << "";
  ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
  EXPECT_EQ(testing::WaitForDaemon(pid), 0);
  const ServiceStatus last = Query();
  EXPECT_EQ(last.win32_exit_code, 0u);
  EXPECT_EQ(last.check_point, 0u);

  EXPECT_EQ(Texts(), (std::vector<std::string>{
                         "args FrameworkProbe|hold",
                         "start started=1 state=2 accepted=0 exit=0 check=2 hint=1000",
                         "execute started=1 state=4 accepted=1 exit=0 check=0 hint=0",
                         "stopping",
                         "stop started=1 state=3 accepted=1 exit=0 check=3 hint=0",
                     }));
}

// Two more stop requests at once while the service thread is in its stop: each is answered
// STOP_PENDING, sets the stop event again, and the stop ends normally. Under ThreadSanitizer a
// race in the service process would end it with the sanitizer's exit code (66) instead of 0.
TEST_F(ProbeTest, TwoStopsAtOnceWhileTheServiceStopsSetTheEventAgainAndTheStopEndsNormally) {
  ASSERT_EQ(Probe({"/start", "holdstop"}).exit_code, 0);
  ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
  ASSERT_TRUE(WaitForEntry("execute started=1"));
  const int pid = ServicePid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(Control(SERVICE_CONTROL_STOP).current_state, SERVICE_STOP_PENDING);
  ASSERT_TRUE(WaitForEntry("stop started=1"));

  std::vector<ServiceStatus> answers(2);
  std::vector<std::thread> stops;
  for (ServiceStatus& answer : answers)
    stops.emplace_back([this, &answer] { answer = Control(SERVICE_CONTROL_STOP); });
  for (std::thread& stop : stops) stop.join();
  for (const ServiceStatus& answer : answers) EXPECT_EQ(answer.current_state, SERVICE_STOP_PENDING);

  std::ofstream(root() + "/release") << "";
  ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
  EXPECT_EQ(testing::WaitForDaemon(pid), 0) << "66: ThreadSanitizer saw a race in the service";
  EXPECT_EQ(Query().win32_exit_code, 0u);
  EXPECT_EQ(Texts(), (std::vector<std::string>{
                         "args FrameworkProbe|holdstop",
                         "start started=1 state=2 accepted=0 exit=0 check=2 hint=1000",
                         "execute started=1 state=4 accepted=1 exit=0 check=0 hint=0",
                         "stopping",
                         "stop started=1 state=3 accepted=1 exit=0 check=1 hint=0",
                     }));
}

TEST_F(ProbeTest, AStartWithoutItsStopEventStopsWithoutRunning) {
  ASSERT_EQ(Probe({"/start", "noevent"}).exit_code, 0);
  ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
  std::vector<EventRecord> events;
  for (int i = 0; i < 3000 && events.size() < 4; ++i) {
    events = ReadEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].text, "args FrameworkProbe|noevent");
  EXPECT_EQ(events[1].text, "CreateEvent");
  EXPECT_EQ(events[1].type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(events[1].event_id, 0u);
  EXPECT_EQ(events[2].text, "start started=0 state=2 accepted=0 exit=0 check=2 hint=1000");
  // No RUNNING report, no run; the stop still runs and STOPPED follows.
  EXPECT_EQ(events[3].text, "stop started=0 state=2 accepted=0 exit=0 check=2 hint=1000");
  EXPECT_EQ(Query().check_point, 0u);
}

TEST_F(ProbeTest, AnErrorEscapingTheStartIsReportedOnceAndEndsTheProcessWithCode1) {
  ASSERT_EQ(Probe({"/start", "throw"}).exit_code, 0);
  // The daemon may have ended before anyone looks: its process id is taken from the record,
  // which keeps it.
  const int pid = LaunchedPid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(testing::WaitForDaemon(pid), 1);
  EXPECT_EQ(Query().current_state, SERVICE_STOPPED);
  int fatal = 0;
  for (const EventRecord& e : ReadEvents()) {
    if (e.text.rfind("Exception ", 0) != 0) continue;
    ++fatal;
    EXPECT_EQ(testing::ReplaceAddress(e.text),
              "Exception EProbeFailure in module framework_probe at "
              "XXXXXXXX.\nstart failed.");
    EXPECT_EQ(e.type, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(e.event_id, 0u);
  }
  EXPECT_EQ(fatal, 1);
}

TEST_F(ProbeTest, StartArgumentsReachTheServiceMain) {
  const struct {
    std::vector<std::string> command;
    std::string args;
  } cases[] = {
      {{"/START", "a", "b"}, "args FrameworkProbe|a|b"},
      {{"/stop", "/start"}, "args FrameworkProbe"},
      {{"/start", "/stop"}, "args FrameworkProbe|/stop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.command));
    const std::size_t before = ReadEvents().size();
    ASSERT_EQ(Probe(c.command).output, "Service is not run, trying to start.\nStarting service.\n");
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
    const int pid = ServicePid();
    EXPECT_EQ(Texts().at(before), c.args);
    EXPECT_EQ(Probe({"/stop"}).exit_code, 0);
    EXPECT_EQ(testing::WaitForDaemon(pid), 0);
  }
}

// Records the progress calls of an uninstall and answers as told. With `release` set, the
// first stopping state seen lets the held probe go on, so the uninstall is sure to see it stop.
struct ProgressLog {
  std::vector<int32_t> states;
  int32_t answer = 10;
  std::string release;
};
ProgressLog* gProgress = nullptr;

int32_t RecordProgress(TService&, int32_t state, uint32_t context) {
  EXPECT_EQ(context, 77u);
  gProgress->states.push_back(state);
  if (state == static_cast<int32_t>(SERVICE_STOP_PENDING) && !gProgress->release.empty()) {
    std::ofstream(gProgress->release) << "";
    gProgress->release.clear();
  }
  return gProgress->answer;
}

class TProbeName : public TService {
 public:
  TProbeName() : TService("FrameworkProbe", "Framework Probe", 3, false) {}
  void ServiceExecute() override {}
};

TEST_F(ProbeTest, UninstallStopsARunningServiceReportingProgressOrGivesUpWhenAsked) {
  ASSERT_EQ(Probe({"/start", "hold"}).exit_code, 0);
  ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
  const int pid = ServicePid();
  TProbeName service;

  ProgressLog giveUp;
  giveUp.answer = -1;
  gProgress = &giveUp;
  EXPECT_EQ(service.UninstallService(RecordProgress, 77), TUninstallResult::StopGivenUp);
  EXPECT_EQ(giveUp.states, (std::vector<int32_t>{-1, SERVICE_STOP_PENDING}));
  EXPECT_TRUE(OpenProbe()) << "a stop given up must not delete the service";

  ProgressLog progress;
  progress.release = root() + "/release";
  gProgress = &progress;
  EXPECT_EQ(service.UninstallService(RecordProgress, 77), TUninstallResult::Uninstalled);
  gProgress = nullptr;
  // Still stopping from the first attempt: announced again, stopped, then deleted.
  ASSERT_GE(progress.states.size(), 3u);
  EXPECT_EQ(progress.states.front(), -1);
  EXPECT_EQ(progress.states[1], static_cast<int32_t>(SERVICE_STOP_PENDING));
  EXPECT_EQ(progress.states.back(), static_cast<int32_t>(SERVICE_STOPPED));
  EXPECT_FALSE(OpenProbe());
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(testing::WaitForDaemon(pid), 0);
}

}  // namespace
}  // namespace kestrin
