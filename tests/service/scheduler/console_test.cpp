// The service program's console commands, run as built in a fresh KESTRIN_ROOT: what each
// prints, its exit code, what it leaves installed or running, and what the event log holds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/u_Registry.h"
#include "common/u_SetupKeys.h"
#include "platform/errors/errors.h"
#include "platform/eventlog/eventlog.h"
#include "platform/scm/scm.h"
#include "tests/service/scheduler/service_test_support.h"

namespace kestrin {
namespace {

using namespace platform;
using testing::ServiceProgramTest;

std::string Quote(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// The runtime's text for a system error that escaped a console command.
std::string EscapedError(uint32_t code) {
  return "Exception EWin32Error in module KestrinSvc at [0-9A-F]{8}\\.\n" +
         Quote("Win32 Error.  Code: " + std::to_string(code) + ".\n" + SystemErrorText(code) +
               ".\n");
}

// A root without a store has no service installed, and the error names the missing store.
const std::string kNoStore = Quote("No service of that name is installed: the store ") + ".*" +
                             Quote("/registry.db does not exist.\n");

// The runtime's text for a system error whose detail matches the pattern.
std::string EscapedError(uint32_t code, const std::string& detail) {
  return "Exception EWin32Error in module KestrinSvc at [0-9A-F]{8}\\.\n" +
         Quote("Win32 Error.  Code: " + std::to_string(code) + ".\n") + detail + Quote(".\n");
}

const std::string kStarting = Quote("Service is not run, trying to start.\nStarting service.\n");
const std::string kUsage = Quote(
    "----------------------------------------\n"
    "KestrinSvc usage help\n"
    "----------------------------------------\n"
    "KestrinSvc /install   : install service\n"
    "KestrinSvc /uninstall : uninstall service\n"
    "KestrinSvc /start     : start service\n"
    "KestrinSvc /stop      : stop service\n"
    "KestrinSvc /?         : this help\n");
const std::string kStarted = "Kestrin service started.";
const std::string kStopped = "Kestrin service stopped.";
const std::string kNoDispatcher = "StartServiceCtrlDispatcher Error!";

enum class Before { NotInstalled, Installed, Running };
enum class After { NotInstalled, Stopped, Running };

struct ConsoleCase {
  const char* name;
  Before before;
  std::vector<std::string> arguments;
  std::string output;  // a pattern for the whole standard output
  int exit_code;
  After after;
  std::vector<std::string> events;  // every entry's text afterwards, oldest first
};

const ConsoleCase kCases[] = {
    {"Install",
     Before::NotInstalled,
     {"/install"},
     Quote("Service installed.\n"),
     0,
     After::Stopped,
     {}},
    {"InstallTwice",
     Before::Installed,
     {"/install"},
     Quote("Service install error (3) :\n" + SystemErrorText(ERROR_SERVICE_EXISTS) + "\n"),
     0,
     After::Stopped,
     {}},
    {"DashAnyCaseIsASwitch",
     Before::Installed,
     {"-Install"},
     Quote("Service install error (3) :\n" + SystemErrorText(ERROR_SERVICE_EXISTS) + "\n"),
     0,
     After::Stopped,
     {}},
    {"UninstallNotInstalled",
     Before::NotInstalled,
     {"/uninstall"},
     Quote("Service uninstall error (2) :\n") + kNoStore + "\n",
     0,
     After::NotInstalled,
     {}},
    {"UninstallStopped",
     Before::Installed,
     {"/uninstall"},
     Quote("Service uninstalled.\n"),
     0,
     After::NotInstalled,
     {}},
    {"UninstallRunning",
     Before::Running,
     {"/UNINSTALL"},
     Quote("Service Kestrin is not stop. Trying stop.\n") + "\\.+" +
         Quote("Service Kestrin is stopped.\nService uninstalled.\n"),
     0,
     After::NotInstalled,
     {kStarted, kStopped}},
    {"StartNotInstalled",
     Before::NotInstalled,
     {"/start"},
     EscapedError(ERROR_SERVICE_DOES_NOT_EXIST, kNoStore),
     1,
     After::NotInstalled,
     {}},
    {"StopNotInstalled",
     Before::NotInstalled,
     {"/stop"},
     EscapedError(ERROR_SERVICE_DOES_NOT_EXIST, kNoStore),
     1,
     After::NotInstalled,
     {}},
    {"StartRunning",
     Before::Running,
     {"/start"},
     Quote("Service is not stop.\n"),
     0,
     After::Running,
     {kStarted}},
    {"StopStopped",
     Before::Installed,
     {"/stop"},
     Quote("Service stopped.\n"),
     0,
     After::Stopped,
     {}},
    {"StopRunning",
     Before::Running,
     {"-STOP"},
     Quote("Service is not stop, trying to stop.\n") + "\\.*\n" + Quote("Service stopped.\n"),
     0,
     After::Stopped,
     {kStarted, kStopped}},
    {"StartWithArguments",
     Before::Installed,
     {"/START", "a", "b"},
     kStarting,
     0,
     After::Running,
     {kStarted}},
    {"StartBeforeStop",
     Before::Installed,
     {"/stop", "/start"},
     kStarting,
     0,
     After::Running,
     {kStarted}},
    {"StopAfterStartIsAnArgument",
     Before::Installed,
     {"/start", "/stop"},
     kStarting,
     0,
     After::Running,
     {kStarted}},
    {"WordWithoutSwitchCharacter",
     Before::NotInstalled,
     {"install"},
     "",
     0,
     After::NotInstalled,
     {kNoDispatcher}},
    {"EmptyArgument", Before::NotInstalled, {""}, "", 0, After::NotInstalled, {kNoDispatcher}},
    {"RunByHand", Before::Installed, {}, "", 0, After::Stopped, {kNoDispatcher}},
    {"UsageQuestionMark", Before::NotInstalled, {"/?"}, kUsage, 0, After::NotInstalled, {}},
    {"UsageHelp", Before::NotInstalled, {"-help"}, kUsage, 0, After::NotInstalled, {}},
};

void PrintTo(const ConsoleCase& c, std::ostream* out) { *out << c.name; }

class ConsoleCommand : public ServiceProgramTest,
                       public ::testing::WithParamInterface<ConsoleCase> {};

TEST_P(ConsoleCommand, PrintsExitsAndLeavesTheServiceAsExpected) {
  const ConsoleCase& c = GetParam();
  if (c.before == Before::Running) {
    StartRunning();
  } else if (c.before == Before::Installed) {
    ASSERT_EQ(Svc({"/install"}).output, "Service installed.\n");
  }
  const pid_t before_pid = Pid();

  const testing::ProgramResult result = Svc(c.arguments);
  EXPECT_TRUE(std::regex_match(result.output, std::regex(c.output)))
      << "output:\n"
      << result.output << "\nexpected:\n"
      << c.output;
  EXPECT_EQ(result.exit_code, c.exit_code);

  switch (c.after) {
    case After::NotInstalled:
      EXPECT_EQ(State(), 0u) << "still installed";
      break;
    case After::Stopped:
      EXPECT_EQ(State(), SERVICE_STOPPED);
      break;
    case After::Running:
      ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
      ASSERT_TRUE(WaitForEvent(kStarted));
      break;
  }
  // A service that ran and was stopped here ended normally.
  if (before_pid > 0 && c.after != After::Running) {
    EXPECT_EQ(testing::WaitForDaemon(before_pid), 0);
  }

  const std::vector<EventRecord> entries = ReadEvents();
  std::vector<std::string> texts;
  for (const EventRecord& e : entries) {
    texts.push_back(e.text);
    EXPECT_EQ(e.source, "KestrinSvc");
    if (e.text == kNoDispatcher) {
      EXPECT_EQ(e.type, EVENTLOG_ERROR_TYPE);
      EXPECT_EQ(e.event_id, 0u);
    } else {
      EXPECT_EQ(e.type, EVENTLOG_INFORMATION_TYPE);
      EXPECT_EQ(e.event_id, 0x40020001u);
    }
  }
  EXPECT_EQ(texts, c.events);

  if (c.after == After::Running) {
    const pid_t pid = Pid();
    EXPECT_EQ(Svc({"/stop"}).exit_code, 0);
    EXPECT_EQ(testing::WaitForDaemon(pid), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ConsoleCommand, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

class ConsoleCommandTest : public ServiceProgramTest {};

TEST_F(ConsoleCommandTest, InstallsItsOwnPathQuotedOnlyWhenItHoldsASpace) {
  const std::filesystem::path folder = std::filesystem::path(root()) / "with space";
  std::filesystem::create_directory(folder);
  const std::filesystem::path copy = folder / "KestrinSvc";
  std::filesystem::copy_file(KESTRINSVC_PATH, copy);
  for (const std::string& program : {std::string(KESTRINSVC_PATH), copy.string()}) {
    SCOPED_TRACE(program);
    ASSERT_EQ(testing::RunProgram({program, "/install"}).output, "Service installed.\n");
    ServiceConfig config;
    {
      const ScHandle manager = OpenSCManager(SC_MANAGER_ALL_ACCESS);
      const ScHandle service = OpenService(manager, "KestrinSvc", SERVICE_ALL_ACCESS);
      ASSERT_TRUE(QueryServiceConfig(service, config));
    }
    const std::string expected = program.find(' ') == std::string::npos
                                     ? std::filesystem::canonical(program).string()
                                     : '"' + std::filesystem::canonical(program).string() + '"';
    EXPECT_EQ(config.binary_path_name, expected);
    EXPECT_EQ(config.display_name, "Kestrin");
    EXPECT_EQ(config.service_type, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(config.start_type, SERVICE_AUTO_START);
    EXPECT_EQ(config.error_control, SERVICE_ERROR_NORMAL);
    // The registered program runs: the service starts from its own path and stops again.
    ASSERT_EQ(Svc({"/start"}).output, "Service is not run, trying to start.\nStarting service.\n");
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
    const pid_t pid = Pid();
    EXPECT_EQ(Svc({"/uninstall"}).exit_code, 0);
    EXPECT_EQ(testing::WaitForDaemon(pid), 0);
  }
}

TEST_F(ConsoleCommandTest, AnUnprivilegedUserIsDeniedInstallAndStart) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  ASSERT_EQ(Svc({"/install"}).output, "Service installed.\n");
  // The user may read the store but not change it, and may run the program.
  const std::filesystem::path program = std::filesystem::path(root()) / "KestrinSvc";
  std::filesystem::copy_file(KESTRINSVC_PATH, program);
  ASSERT_EQ(chmod(root().c_str(), 0755), 0);
  ASSERT_EQ(chmod((root() + "/registry.db").c_str(), 0644), 0);
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);

  const testing::ProgramResult install = testing::RunProgram({program.string(), "/install"}, true);
  EXPECT_EQ(install.output,
            "Service install error (2) :\n" + SystemErrorText(ERROR_ACCESS_DENIED) + "\n");
  EXPECT_EQ(install.exit_code, 0);

  const testing::ProgramResult start = testing::RunProgram({program.string(), "/start"}, true);
  EXPECT_TRUE(std::regex_match(start.output, std::regex(EscapedError(ERROR_ACCESS_DENIED))))
      << start.output;
  EXPECT_EQ(start.exit_code, 1);
  EXPECT_EQ(State(), SERVICE_STOPPED);
  EXPECT_TRUE(ReadEvents().empty());
}

}  // namespace
}  // namespace kestrin
