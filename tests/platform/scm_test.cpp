// The service control manager against a real service process (scm_test_service), started,
// controlled, killed and signalled as an installation would be, in a fresh KESTRIN_ROOT.
#include "platform/scm/scm.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/registry/registry.h"
#include "platform/scm/scm.h"
#include "platform/scm/service_record.h"
#include "platform/store_health.h"
#include "tests/support/service_store_word.h"
#include "tests/support/store_reader.h"
#include "tests/support/temp_root.h"

namespace kestrin::platform {
namespace {

// Several tests spell this name out as a literal, in a registry path, in the other-case names and
// in the expected tool output, so a new value here has to be carried into those strings too.
constexpr const char* kService = "ScmTestSvc";
constexpr const char* kServiceProgram = SCM_TEST_SERVICE;
constexpr const char* kTool = KESTRIN_SC_TOOL;
// Every wait for a state ends here at the latest; a healthy run takes milliseconds.
constexpr auto kStateWait = std::chrono::seconds(30);
// With a wait of 30 s this makes about 3000 polls at most before a state counts as not reached.
constexpr auto kPollStep = std::chrono::milliseconds(10);

// A file that cannot be opened gives the same empty text as an empty file. The callers compare
// with text that is not empty, so a missing file still fails them.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An exit code of -1 stands for a command that could not be run or that did not end by itself, for
// example one killed by a signal.
struct CommandResult {
  int exit_code = -1;
  std::string output;  // standard output and standard error
};

// The command goes through the shell, so callers may put quotes or a variable assignment in front
// of the program. The output is read to its end before the process is waited for, so a child with
// much to say cannot block on a full pipe. That end comes when the last holder of the pipe closes
// it: a tool that passed its output stream on to a service it leaves running would keep this read
// waiting.
CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  std::size_t count;
  while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, count);
  const int status = pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Runs `body` in a forked child as the user 'nobody'; the child's exit code is the result.
int RunAsNobody(const std::function<int()>& body) {
  // The user is looked up before the fork, so a system without 'nobody' gives -1 and no child. An
  // exit status keeps eight bits: ERROR_ACCESS_DENIED (5) passes through unchanged, but a code
  // such as 1062 would arrive as 38, so bodies can hand back small codes and nothing larger.
  const passwd* nobody = getpwnam("nobody");
  if (!nobody) return -1;
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  const pid_t child = fork();
  if (child == 0) {
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. Dropping the extra groups first also keeps root's memberships from granting access
    // that 'nobody' lacks. Exit code 100 tells a failed switch from an answer of the body.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(100);
    // _exit leaves without running the exit handlers or flushing the stream buffers copied from
    // the test process, which would otherwise act a second time in the child.
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `body` in a forked child with a mount namespace of its own, so that what it mounts
// is seen by nobody else; the text it returns comes back through a pipe ("" when all was right).
std::string RunInOwnMountSpace(const std::function<std::string()>& body) {
  // The result travels as text because a failed EXPECT in the child would be recorded in the
  // child's copy of the test state and lost with it. The body therefore has to return its
  // complaint instead of asserting.
  int ends[2];
  if (pipe(ends) != 0) return "no pipe";
  const pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    std::string result;
    // A new mount namespace starts with the propagation settings of the old one. Where "/" is
    // shared, later mounts would spread back to the rest of the system, so the whole tree is made
    // private before the body mounts anything.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      result = "no mount namespace: " + std::string(strerror(errno));
    else
      result = body();
    // The text goes out in a single write, and a short or failed write turns into exit code 1, so
    // that a cut-off message is not taken for the whole one.
    const ssize_t written = write(ends[1], result.data(), result.size());
    _exit(written == static_cast<ssize_t>(result.size()) ? 0 : 1);
  }
  // The parent has to close its copy of the writing end before it reads. While that copy is open
  // the read below would never see the end of the pipe, even after the child is gone.
  close(ends[1]);
  std::string result;
  char buffer[512];
  ssize_t count;
  while ((count = read(ends[0], buffer, sizeof buffer)) > 0) result.append(buffer, count);
  close(ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // A child that crashed may have sent nothing, and "" means success. The added words make the
  // result non-empty in that case, so a crash cannot pass as a good run.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) result += " (the child failed)";
  return result;
}

// The fixture works on real processes that live on after the call that started them. Its helpers
// therefore poll through a service handle until a state shows, and TearDown goes by the list of
// registered services, which also covers those a test started through the command-line tool.
class ScmTest : public kestrin::testing::TempRootTest {
 protected:
  void TearDown() override {
    // No service process outlives its test: stop what runs, and kill what will not stop.
    ScHandle manager = OpenSCManager(SC_MANAGER_ALL_ACCESS);
    std::vector<EnumServiceStatus> services;
    if (!manager || !EnumServicesStatus(manager, services)) return;
    for (const EnumServiceStatus& entry : services) {
      ScHandle service = OpenService(manager, entry.service_name, SERVICE_ALL_ACCESS);
      ServiceStatusProcess status;
      // A process id of 0 means that no process belongs to the service, so there is nothing to
      // stop.
      if (!service || !QueryServiceStatusEx(service, status) || status.process_id == 0) continue;
      ServiceStatus ignored;
      // The result is not looked at, because a service that is still starting refuses a stop. Such
      // a service costs the full wait below and is then killed, with the process id read before
      // the stop was sent.
      ControlService(service, SERVICE_CONTROL_STOP, ignored);
      if (WaitFor(service, SERVICE_STOPPED).current_state != SERVICE_STOPPED)
        kill(status.process_id, SIGKILL);
    }
  }

  // A function that returns a value cannot use ASSERT, which returns nothing, so a failure is
  // recorded with EXPECT and the caller gets the empty handle to check.
  ScHandle Manager() {
    ScHandle manager = OpenSCManager(SC_MANAGER_ALL_ACCESS);
    EXPECT_TRUE(manager) << "error " << GetLastError();
    return manager;
  }

  // This registers the service and starts nothing. The manager handle is a temporary that is gone
  // when the statement ends, so the returned service handle has to work without it. A second call
  // with the same name fails until the first service is deleted.
  ScHandle Install(const std::string& name = kService,
                   const std::string& image_path = kServiceProgram,
                   uint32_t start_type = SERVICE_DEMAND_START) {
    ScHandle service =
        CreateService(Manager(), name, "Test " + name, SERVICE_ALL_ACCESS,
                      SERVICE_WIN32_OWN_PROCESS, start_type, SERVICE_ERROR_NORMAL, image_path);
    EXPECT_TRUE(service) << "error " << GetLastError();
    return service;
  }

  // Queries until the service is in `state` or the wait is over; the last status read.
  static ServiceStatus WaitFor(const ScHandle& service, uint32_t state) {
    // The query stands first in the condition, so the status is read at least once and is the
    // newest one when the loop ends. A failed query ends the wait at once. The return value does
    // not say whether the state was reached: callers have to compare current_state themselves.
    ServiceStatus status;
    const auto deadline = std::chrono::steady_clock::now() + kStateWait;
    while (QueryServiceStatus(service, status) && status.current_state != state &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(kPollStep);
    return status;
  }

  // The id is a snapshot, with 0 for a service that has no process. Tests that send a signal need
  // the service to be running when they ask for it.
  static int ProcessId(const ScHandle& service) {
    ServiceStatusProcess status;
    EXPECT_TRUE(QueryServiceStatusEx(service, status));
    return status.process_id;
  }

  // Starts the service and waits until it runs.
  static void StartAndWait(const ScHandle& service, const std::vector<std::string>& args = {}) {
    // A failed ASSERT leaves this helper but not the test that called it, so the test goes on and
    // its later checks may fail as well. The first message is the one to read.
    ASSERT_TRUE(StartService(service, args)) << "error " << GetLastError();
    ASSERT_EQ(WaitFor(service, SERVICE_RUNNING).current_state, SERVICE_RUNNING);
  }

  // How the service's process ended, once its keeper has said so (nothing within the wait).
  static std::optional<int> ExitStatus(const ScHandle& service) {
    // The stopped state can be seen before the process's end has been recorded, so this is a wait
    // of its own, apart from WaitFor. The number is a raw wait status, to be taken apart with
    // WIFEXITED, WIFSIGNALED and WTERMSIG, and not an exit code.
    const auto deadline = std::chrono::steady_clock::now() + kStateWait;
    for (;;) {
      ServiceStatusProcess status;
      EXPECT_TRUE(QueryServiceStatusEx(service, status));
      if (status.exit_status || std::chrono::steady_clock::now() >= deadline)
        return status.exit_status;
      std::this_thread::sleep_for(kPollStep);
    }
  }

  // The path holds for the service named kService; services installed under other names have their
  // run folder elsewhere.
  std::string RunFolderPath() const { return root() + "/run/" + kService; }
};

TEST_F(ScmTest, CreateWritesTheServiceDatabase) {
  // The program does not exist and need not: creating a service stores the path without looking at
  // it. The missing file would matter at a start, which this test does not make.
  ScHandle service = Install(kService, "/opt/with space/prog", SERVICE_AUTO_START);
  ASSERT_TRUE(service);
  // The values are looked up in the registry directly as well as through QueryServiceConfig, so
  // the test pins the value names of the stored form, not just that the manager can read back what
  // it wrote.
  Registry registry;
  ASSERT_TRUE(registry.OpenKeyReadOnly("SYSTEM\\CurrentControlSet\\Services\\ScmTestSvc"));
  const std::vector<std::string> names = registry.GetValueNames();
  for (const char* value :
       {"DisplayName", "ImagePath", "Type", "Start", "ErrorControl", "ObjectName"})
    EXPECT_NE(std::find(names.begin(), names.end(), value), names.end()) << value;

  ServiceConfig config;
  ASSERT_TRUE(QueryServiceConfig(service, config));
  EXPECT_EQ(config.display_name, "Test ScmTestSvc");
  EXPECT_EQ(config.binary_path_name, "/opt/with space/prog");
  EXPECT_EQ(config.service_type, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(config.start_type, SERVICE_AUTO_START);
  EXPECT_EQ(config.error_control, SERVICE_ERROR_NORMAL);
  // Install passes no account, so this is the default that CreateService fills in.
  EXPECT_EQ(config.account_name, "LocalSystem");

  // Names compare without regard to case and keep the case they were registered with.
  ScHandle again = OpenService(Manager(), "scmtestsvc", SERVICE_QUERY_CONFIG);
  ASSERT_TRUE(again);
  ASSERT_TRUE(QueryServiceConfig(again, config));
  EXPECT_EQ(config.service_name, kService);
}

TEST_F(ScmTest, DatabaseOperationsFailWithTheirCodes) {
  ScHandle manager = Manager();
  ScHandle service = Install();
  ASSERT_TRUE(service);

  // The calls are stored as functions so that they run one by one in the loop below, with the last
  // error cleared before each. They capture the handles by reference, which is fine while the
  // table stays inside this test.
  struct Case {
    const char* what;
    std::function<bool()> call;
    uint32_t error;
  };
  const auto create = [&](const std::string& name, uint32_t type, uint32_t start,
                          std::string path) {
    return static_cast<bool>(CreateService(manager, name, "", SERVICE_ALL_ACCESS, type, start,
                                           SERVICE_ERROR_NORMAL, path));
  };
  const Case cases[] = {
      {"create an existing service",
       [&] { return create(kService, SERVICE_WIN32_OWN_PROCESS, 3, kServiceProgram); },
       ERROR_SERVICE_EXISTS},
      {"create in other case",
       [&] { return create("SCMTESTSVC", SERVICE_WIN32_OWN_PROCESS, 3, kServiceProgram); },
       ERROR_SERVICE_EXISTS},
      {"open a missing service",
       [&] { return static_cast<bool>(OpenService(manager, "NoSuchSvc", SERVICE_ALL_ACCESS)); },
       ERROR_SERVICE_DOES_NOT_EXIST},
      {"name with a slash", [&] { return create("../evil", 0x10, 3, kServiceProgram); },
       ERROR_INVALID_NAME},
      {"dot dot", [&] { return static_cast<bool>(OpenService(manager, "..", GENERIC_READ)); },
       ERROR_INVALID_NAME},
      {"empty name", [&] { return create("", 0x10, 3, kServiceProgram); }, ERROR_INVALID_NAME},
      {"driver type", [&] { return create("Other", 0x1, 3, kServiceProgram); },
       ERROR_INVALID_PARAMETER},
      {"boot start", [&] { return create("Other", 0x10, 0, kServiceProgram); },
       ERROR_INVALID_PARAMETER},
      {"no program", [&] { return create("Other", 0x10, 3, ""); }, ERROR_INVALID_PARAMETER},
      {"service handle as manager",
       [&] { return static_cast<bool>(OpenService(service, kService, GENERIC_READ)); },
       ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    // Neighbouring rows can expect the same code, as the first two do. Without the reset, a call
    // that failed but set no code would pass on the value left by the row before.
    SetLastError(0);
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }

  // The service is stopped, so the deletion takes effect at once. The handle is still open, yet a
  // second deletion through it reports a missing service. For a running service the same call
  // reports ERROR_SERVICE_MARKED_FOR_DELETE, as a later test shows.
  ASSERT_TRUE(DeleteService(service));
  EXPECT_FALSE(OpenService(manager, kService, GENERIC_READ));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_FALSE(DeleteService(service));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_TRUE(Install()) << "a deleted service can be created again";
}

TEST_F(ScmTest, HandlesAllowOnlyTheRightsAskedFor) {
  Install();
  // The same user has just installed a service with full rights, so the refusals below come from
  // what this handle was opened for and not from who is asking.
  ScHandle read_manager = OpenSCManager(GENERIC_READ);
  ASSERT_TRUE(read_manager);
  ScHandle reader = OpenService(read_manager, kService, GENERIC_READ);
  ASSERT_TRUE(reader);
  ServiceStatus status;
  EXPECT_TRUE(QueryServiceStatus(reader, status));
  EXPECT_EQ(status.current_state, SERVICE_STOPPED);

  // The status query above succeeds on the same reader handle, which shows that the handle itself
  // is good and that the right is what these calls lack. The create row goes through the manager
  // handle, which was opened for reading too.
  const std::pair<const char*, std::function<bool()>> refused[] = {
      {"start", [&] { return StartService(reader, {}); }},
      {"stop", [&] { return ControlService(reader, SERVICE_CONTROL_STOP, status); }},
      {"delete", [&] { return DeleteService(reader); }},
      {"create",
       [&] {
         return static_cast<bool>(CreateService(read_manager, "Other", "", SERVICE_ALL_ACCESS, 0x10,
                                                3, 1, kServiceProgram));
       }},
  };
  for (const auto& [what, call] : refused) {
    EXPECT_FALSE(call()) << what;
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << what;
  }

  // Closing empties the handle object: it tests false afterwards, and both a second close and a
  // query give ERROR_INVALID_HANDLE.
  EXPECT_TRUE(CloseServiceHandle(reader));
  EXPECT_FALSE(reader);
  EXPECT_FALSE(CloseServiceHandle(reader));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(QueryServiceStatus(reader, status));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ScmTest, StartInterrogateStopAndStartAgain) {
  ScHandle service = Install();
  // The empty argument is there to show that it is not dropped. The service writes one line for
  // each string, so the four strings "ScmTestSvc", "record-args", "a b" and "" end in two line
  // feeds, the last of them being the whole line of the empty one.
  ASSERT_TRUE(StartService(service, {"record-args", "a b", ""}));
  ServiceStatus status = WaitFor(service, SERVICE_RUNNING);
  ASSERT_EQ(status.current_state, SERVICE_RUNNING);
  EXPECT_EQ(status.controls_accepted, SERVICE_ACCEPT_STOP);
  EXPECT_EQ(status.check_point, 0u);
  EXPECT_EQ(Slurp(root() + "/args"), "ScmTestSvc\nrecord-args\na b\n\n")
      << "the service-main gets the service name and the start arguments";

  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_INTERROGATE, status)) << GetLastError();
  EXPECT_EQ(status.current_state, SERVICE_RUNNING);

  EXPECT_FALSE(StartService(service, {}));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, status)) << GetLastError();
  // Stopping goes on beside the call, so the answer may show the service on its way down or
  // already there. Asking for one of the two alone would make the test depend on timing.
  EXPECT_TRUE(status.current_state == SERVICE_STOP_PENDING ||
              status.current_state == SERVICE_STOPPED)
      << "the answer carries the state the handler reported: " << status.current_state;
  status = WaitFor(service, SERVICE_STOPPED);
  ASSERT_EQ(status.current_state, SERVICE_STOPPED);
  EXPECT_EQ(status.win32_exit_code, 0u);
  EXPECT_EQ(ProcessId(service), 0);

  // Interrogation changes nothing in a service, but it too needs a process to answer it, so it
  // fails in the same way as a stop. The status must go on reading stopped after the refusal.
  for (const uint32_t control : {SERVICE_CONTROL_STOP, SERVICE_CONTROL_INTERROGATE}) {
    EXPECT_FALSE(ControlService(service, control, status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_EQ(status.current_state, SERVICE_STOPPED);
  }

  // The handle from before the first run is used again: it names the registered service, not one
  // process of it.
  StartAndWait(service);
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, status));
  EXPECT_EQ(WaitFor(service, SERVICE_STOPPED).current_state, SERVICE_STOPPED);
}

TEST_F(ScmTest, UserDefinedControlsReachTheHandlerOthersAreRefused) {
  ScHandle service = Install();
  StartAndWait(service);
  ServiceStatus status;
  // The values are the two ends of the user-defined range, 128 and 255, and one inside it. The
  // file is read straight after the last call without polling, so each control has to be handled
  // by the time its call returns.
  for (const uint32_t control : {128u, 129u, 255u}) {
    ASSERT_TRUE(ControlService(service, control, status)) << control << ": " << GetLastError();
    EXPECT_EQ(status.current_state, SERVICE_RUNNING);
  }
  EXPECT_EQ(Slurp(root() + "/controls"), "128\n129\n255\n");

  // 127 and 256 lie just outside the user-defined range and are no valid parameter at all. Pause
  // is a proper control, but this service accepts nothing beyond a stop, hence the different code.
  const struct {
    uint32_t control;
    uint32_t error;
  } refused[] = {{SERVICE_CONTROL_PAUSE, ERROR_INVALID_SERVICE_CONTROL},
                 {127, ERROR_INVALID_PARAMETER},
                 {256, ERROR_INVALID_PARAMETER}};
  for (const auto& c : refused) {
    EXPECT_FALSE(ControlService(service, c.control, status)) << c.control;
    EXPECT_EQ(GetLastError(), c.error) << c.control;
  }
  EXPECT_EQ(Slurp(root() + "/controls"), "128\n129\n255\n") << "no other control was handled";

  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, status));
  EXPECT_EQ(WaitFor(service, SERVICE_STOPPED).current_state, SERVICE_STOPPED);
}

TEST_F(ScmTest, RunFolderIsPrivate) {
  // The service has to be started before the modes are read, since the files in the run folder
  // belong to a running service.
  ScHandle service = Install();
  StartAndWait(service);
  struct stat st {};
  ASSERT_EQ(stat((root() + "/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(RunFolderPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* file : {"/status", "/control"}) {
    ASSERT_EQ(stat((RunFolderPath() + file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
}

TEST_F(ScmTest, ProgramRunByHandCannotConnect) {
  ScHandle service = Install();
  StartAndWait(service);
  // By hand, and by hand with the variables of a started service copied: neither is the process
  // that was started, so neither may take over the running service.
  for (const std::string& prefix :
       {std::string(), std::string("KESTRIN_SERVICE_NAME=") + kService + " "}) {
    // With the second prefix the shell runs "KESTRIN_SERVICE_NAME=ScmTestSvc program", which sets
    // the variable for that one run. 1063 is the system's code for a process that could not
    // connect to the service controller, and the test program prints it before it exits with 3.
    const CommandResult result = RunCommand(prefix + kServiceProgram);
    EXPECT_EQ(result.exit_code, 3) << prefix;
    EXPECT_EQ(result.output, "1063\n") << prefix;
  }
  ServiceStatus status;
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_INTERROGATE, status));
  EXPECT_EQ(status.current_state, SERVICE_RUNNING);
}

TEST_F(ScmTest, KilledServiceReadsStoppedAndStartsAgain) {
  ScHandle service = Install();
  StartAndWait(service);
  const int pid = ProcessId(service);
  ASSERT_GT(pid, 0);
  // The process that keeps its exit status holds nothing of the starter but its three streams.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The keeper is the parent of the service process, found from the PPid line of its status file:
  // "PPid:" is five characters long, and stoi skips the tab before the number. This has to happen
  // before the kill, because the entry in /proc goes away with the process.
  int keeper = 0;
  while (std::getline(stat, line))
    if (line.rfind("PPid:", 0) == 0) keeper = std::stoi(line.substr(5));
  // 0 would mean that the line was not found, and 1 that the service had been handed over to the
  // init process, so that no keeper of its own was waiting for it.
  ASSERT_GT(keeper, 1);
  std::vector<std::string> open_fds;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(keeper) + "/fd"))
    open_fds.push_back(entry.path().filename().string());
  // A folder is listed in no fixed order, so the names are sorted before the comparison. A
  // descriptor leaked from the starter would show up as a further name.
  std::sort(open_fds.begin(), open_fds.end());
  EXPECT_EQ(open_fds, (std::vector<std::string>{"0", "1", "2"}));
  // SIGKILL cannot be caught, so the service has no chance to report anything. The stopped state
  // and the code below have to be worked out from the process being gone.
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ServiceStatus status = WaitFor(service, SERVICE_STOPPED);
  ASSERT_EQ(status.current_state, SERVICE_STOPPED);
  EXPECT_EQ(status.win32_exit_code, ERROR_PROCESS_ABORTED);
  EXPECT_EQ(ProcessId(service), 0);
  const std::optional<int> ended = ExitStatus(service);
  ASSERT_TRUE(ended) << "how the killed process ended is kept";
  EXPECT_TRUE(WIFSIGNALED(*ended));
  EXPECT_EQ(WTERMSIG(*ended), SIGKILL);
  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, status));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);

  StartAndWait(service);
  EXPECT_NE(ProcessId(service), pid);
}

TEST_F(ScmTest, StopSignalsArriveAsAStop) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    ScHandle service = Install();
    StartAndWait(service);
    // The signal goes straight to the process, past the control path. It still has to run the
    // service's stop handling: an exit code of 0 is reported where a killed process would give
    // ERROR_PROCESS_ABORTED. The deletion at the end of the round frees the name for the next
    // Install.
    ASSERT_EQ(kill(ProcessId(service), sig), 0);
    const ServiceStatus status = WaitFor(service, SERVICE_STOPPED);
    EXPECT_EQ(status.current_state, SERVICE_STOPPED);
    EXPECT_EQ(status.win32_exit_code, 0u) << "a clean stop, not a killed process";
    ASSERT_TRUE(DeleteService(service));
  }
}

TEST_F(ScmTest, StopDuringStartIsRefusedButASignalWaitsForIt) {
  ScHandle service = Install();
  const std::string release = root() + "/release";
  // The argument makes the service stay in its start until the named file exists, which gives the
  // test a start-pending state of any length it needs.
  ASSERT_TRUE(StartService(service, {"hold-start=" + release}));
  // Until its dispatcher serves controls the process has default signal handling, so the test
  // waits for an interrogation to be answered first.
  ServiceStatus status;
  const auto deadline = std::chrono::steady_clock::now() + kStateWait;
  // The loop goes on for the one error that means "not serving controls yet". Any other error ends
  // it at once, and the check of the state below then fails without waiting out the 30 s.
  while (!ControlService(service, SERVICE_CONTROL_INTERROGATE, status) &&
         GetLastError() == ERROR_SERVICE_CANNOT_ACCEPT_CTRL &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(kPollStep);
  ASSERT_EQ(status.current_state, SERVICE_START_PENDING);
  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, status));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);

  // The signal has to come before the release. The other way round the service could be running by
  // the time the signal arrives, and the test would show an ordinary stop instead of one kept
  // waiting by the start.
  ASSERT_EQ(kill(ProcessId(service), SIGTERM), 0);
  std::ofstream(release).put('\n');
  status = WaitFor(service, SERVICE_STOPPED);
  EXPECT_EQ(status.current_state, SERVICE_STOPPED);
  EXPECT_EQ(status.win32_exit_code, 0u);
}

TEST_F(ScmTest, ServiceMainReturningWithoutStoppedEndsTheService) {
  ScHandle service = Install();
  ASSERT_TRUE(StartService(service, {"return-early"}));
  const ServiceStatus status = WaitFor(service, SERVICE_STOPPED);
  EXPECT_EQ(status.current_state, SERVICE_STOPPED);
  // The process ends normally here, as WIFEXITED shows below, and yet the service counts as
  // aborted: what decides is that it never reported the stopped state, not how the process ended.
  EXPECT_EQ(status.win32_exit_code, ERROR_PROCESS_ABORTED);
  const std::optional<int> ended = ExitStatus(service);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(*ended));
}

TEST_F(ScmTest, StartFailsForAMissingOrDisabledProgram) {
  // Creating the service succeeds, and the missing program is reported by the start call itself.
  // The failure also stays in the status as the exit code, so a later query can still tell why the
  // service is not running.
  ScHandle missing = Install("Missing", root() + "/no-such-program");
  EXPECT_FALSE(StartService(missing, {}));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  ServiceStatus status;
  ASSERT_TRUE(QueryServiceStatus(missing, status));
  EXPECT_EQ(status.current_state, SERVICE_STOPPED);
  EXPECT_EQ(status.win32_exit_code, ERROR_FILE_NOT_FOUND);

  // This service has a program that can run, so the refusal can come from nothing but its start
  // type.
  ScHandle disabled = Install("Disabled", kServiceProgram, SERVICE_DISABLED);
  EXPECT_FALSE(StartService(disabled, {}));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DISABLED);
}

// Runs `body` in a forked child (a process a supervisor would run); its exit code is the result.
int RunInChild(const std::function<int()>& body) {
  // The child inherits the handles the test has open, so the body can use them as they are. The
  // parent waits for it, so the process has ended and been collected by the time this returns, and
  // a query made afterwards must find it gone.
  const pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A missing key and a missing value both give nothing. Strings are stored with their ending zero
// byte, so the data is cut at the first zero: "kestrin-test.service" comes back as 20 characters
// without it, and compares equal to a literal.
std::optional<std::string> SystemdUnitValue() {
  Registry registry;
  if (!registry.OpenKeyReadOnly(std::string("SYSTEM\\CurrentControlSet\\Services\\") + kService))
    return std::nullopt;
  const std::optional<RegValue> value = registry.ReadValue("SystemdUnit");
  if (!value) return std::nullopt;
  return std::string(value->data.c_str());
}

TEST_F(ScmTest, AdoptedProcessIsTheServiceUntilItEnds) {
  ScHandle service = Install();
  // Each step's failure is its own exit code.
  const int adopted = RunInChild([&] {
    if (!AdoptServiceProcess(service, "kestrin-test.service")) return 10;
    ServiceStatusProcess status;
    if (!QueryServiceStatusEx(service, status)) return 11;
    // Adoption makes the calling process itself the service's process, so the id must be that of
    // this child. The service counts as starting, since nothing has connected to the manager yet.
    if (status.status.current_state != SERVICE_START_PENDING || status.process_id != getpid())
      return 12;
    // The adopting process gets the variable that names its service, set in its own environment.
    const char* name = std::getenv("KESTRIN_SERVICE_NAME");
    if (!name || std::string(name) != kService) return 13;
    // In these conditions a success is the failure: if the call returns true the step is wrong at
    // once, and otherwise the error code is checked. The service is still starting, and that is
    // enough to count as already running for both a second adoption and a start.
    if (AdoptServiceProcess(service, "") || GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
      return 14;
    if (StartService(service, {}) || GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) return 15;
    return 0;
  });
  EXPECT_EQ(adopted, 0);
  EXPECT_EQ(SystemdUnitValue(), "kestrin-test.service");
  // Once the process has ended, the service reads as aborted, and systemd does not run here,
  // so a start starts the program itself.
  ServiceStatus status;
  // The child left without reporting a stop, which is why its exit code of 0 does not make this a
  // clean end.
  ASSERT_TRUE(QueryServiceStatus(service, status));
  EXPECT_EQ(status.current_state, SERVICE_STOPPED);
  EXPECT_EQ(status.win32_exit_code, ERROR_PROCESS_ABORTED);
  StartAndWait(service);
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, status));
  ASSERT_EQ(WaitFor(service, SERVICE_STOPPED).current_state, SERVICE_STOPPED);

  // A process run without a unit takes the unit's name away.
  EXPECT_EQ(RunInChild([&] { return AdoptServiceProcess(service, "") ? 0 : 1; }), 0);
  EXPECT_EQ(SystemdUnitValue(), std::nullopt);

  // Adoption follows the start type just as a start does. This call is made in the test process
  // itself, which is acceptable because it has to be refused.
  ScHandle disabled = Install("Disabled", kServiceProgram, SERVICE_DISABLED);
  EXPECT_FALSE(AdoptServiceProcess(disabled, ""));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DISABLED);
}

TEST_F(ScmTest, QuotedProgramPathWithASpaceStarts) {
  const std::string folder = root() + "/with space";
  std::filesystem::create_directory(folder);
  std::filesystem::create_symlink(kServiceProgram, folder + "/service");
  // The quotes are part of the stored path and keep the space from ending the program's name. The
  // link puts the real test program behind such a path without copying it.
  ScHandle service = Install(kService, "\"" + folder + "/service\"");
  StartAndWait(service);
}

TEST_F(ScmTest, DeletingARunningServiceWaitsForItsStop) {
  ScHandle service = Install();
  StartAndWait(service);
  // The deletion succeeds but only marks the service. Until its process ends, the name stays
  // taken: another deletion and a new service of that name are refused, while opening it and
  // stopping it still work.
  ASSERT_TRUE(DeleteService(service));
  EXPECT_FALSE(DeleteService(service));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_FALSE(CreateService(Manager(), kService, "", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                             SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, kServiceProgram))
      << "a service being removed cannot be created again";
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_TRUE(OpenService(Manager(), kService, GENERIC_READ)) << "it still runs";

  ServiceStatus status;
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, status));
  ASSERT_EQ(WaitFor(service, SERVICE_STOPPED).current_state, SERVICE_STOPPED);
  // The process may still be ending; once it has, the service is gone.
  const auto deadline = std::chrono::steady_clock::now() + kStateWait;
  // The test keeps its own handle open all this time, so the loop also shows that an open handle
  // does not hold the marked service in the database.
  while (OpenService(Manager(), kService, GENERIC_READ) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(kPollStep);
  EXPECT_FALSE(OpenService(Manager(), kService, GENERIC_READ));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_FALSE(std::filesystem::exists(RunFolderPath()));
  EXPECT_TRUE(Install());
}

// The rules for other users need a user to switch to: they run only as root.
class ScmOtherUserTest : public ScmTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  }
};

TEST_F(ScmOtherUserTest, ChangesNeedWriteAccessToTheStore) {
  // The service is installed first so that the store file is there when its mode is changed. The
  // two modes then let 'nobody' reach and read the store but not write it.
  Install();
  ASSERT_EQ(chmod(root().c_str(), 0755), 0);
  ASSERT_EQ(chmod((root() + "/registry.db").c_str(), 0644), 0);
  struct Case {
    uint32_t access;
    uint32_t error;  // 0: the manager opens
  };
  for (const Case c : {Case{GENERIC_READ, 0}, Case{SC_MANAGER_CONNECT, 0},
                       Case{SC_MANAGER_ALL_ACCESS, ERROR_ACCESS_DENIED},
                       Case{GENERIC_EXECUTE, ERROR_ACCESS_DENIED},
                       Case{SC_MANAGER_CREATE_SERVICE, ERROR_ACCESS_DENIED}}) {
    // The manager is opened inside the child, after the change of user, so the rights are worked
    // out for 'nobody'. The error code can travel as an exit code because ERROR_ACCESS_DENIED is
    // 5.
    const int result = RunAsNobody([&] {
      ScHandle manager = OpenSCManager(c.access);
      return manager ? 0 : static_cast<int>(GetLastError());
    });
    EXPECT_EQ(result, static_cast<int>(c.error)) << std::hex << c.access;
  }
  ASSERT_EQ(chmod((root() + "/registry.db").c_str(), 0600), 0);
  EXPECT_EQ(RunAsNobody([] { return OpenSCManager(GENERIC_READ) ? 0 : int(GetLastError()); }),
            static_cast<int>(ERROR_ACCESS_DENIED))
      << "a store the user cannot read is refused as well";
}

TEST_F(ScmOtherUserTest, ControlsOnlyFromRootOrTheServiceUser) {
  ScHandle service = Install();
  StartAndWait(service);
  // Open every file the control path touches to anyone, so only the peer check can refuse.
  for (const std::string& folder : {root(), root() + "/run", RunFolderPath()})
    ASSERT_EQ(chmod(folder.c_str(), 0711), 0);
  // These files come into being when the service starts, so their modes are opened up after the
  // start. The service handle is opened by root with all rights and carried over by the fork, so
  // it cannot be the reason for the refusal either.
  ASSERT_EQ(chmod((RunFolderPath() + "/status").c_str(), 0644), 0);
  ASSERT_EQ(chmod((RunFolderPath() + "/control").c_str(), 0666), 0);

  for (const uint32_t control : {SERVICE_CONTROL_INTERROGATE, SERVICE_CONTROL_STOP}) {
    const int result = RunAsNobody([&] {
      ServiceStatus status;
      return ControlService(service, control, status) ? 0 : static_cast<int>(GetLastError());
    });
    EXPECT_EQ(result, static_cast<int>(ERROR_ACCESS_DENIED)) << control;
  }
  ServiceStatus status;
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_INTERROGATE, status));
  EXPECT_EQ(status.current_state, SERVICE_RUNNING) << "the refused stop did not reach the service";
}

// A user who may read the store watches services: the run folder and the status record let in
// exactly the store's readers, and follow the store when it is made private again.
TEST_F(ScmOtherUserTest, ReadersOfTheStoreQueryButDoNotControl) {
  ScHandle service = Install();
  // The store is opened to readers before the start, and the run folder made by that start has to
  // take its modes from it.
  testing::OpenStoreToReaders(root());
  StartAndWait(service);
  // The control file is held to 0600 in both rounds, whatever the modes of the folders and the
  // record are: reading the store lets a user watch the service, not command it.
  auto modes_are = [&](mode_t folders, mode_t record) {
    struct Case {
      std::string path;
      mode_t mode;
    };
    for (const Case& c :
         {Case{root() + "/run", folders}, Case{RunFolderPath(), folders},
          Case{RunFolderPath() + "/status", record}, Case{RunFolderPath() + "/control", 0600}}) {
      struct stat st {};
      ASSERT_EQ(stat(c.path.c_str(), &st), 0) << c.path;
      EXPECT_EQ(st.st_mode & 0777, c.mode) << c.path;
    }
  };
  modes_are(0755, 0644);

  const std::string seen = testing::RunAsStoreReader([]() -> std::string {
    ScHandle manager = OpenSCManager(GENERIC_READ);
    if (!manager) return "manager refused: " + std::to_string(GetLastError());
    // Asking for reading and control together has to fail as a whole. A handle quietly cut down to
    // reading would be returned here as an error.
    if (OpenService(manager, kService, GENERIC_READ | GENERIC_EXECUTE) ||
        GetLastError() != ERROR_ACCESS_DENIED)
      return "opened for control: " + std::to_string(GetLastError());
    ScHandle watched = OpenService(manager, kService, GENERIC_READ);
    if (!watched) return "service refused: " + std::to_string(GetLastError());
    ServiceStatus status;
    if (!QueryServiceStatus(watched, status))
      return "query failed: " + std::to_string(GetLastError());
    if (status.current_state != SERVICE_RUNNING)
      return "state " + std::to_string(status.current_state);
    // A handle for reading is open by now, and the refusals have to hold on it as well. The
    // answers come back as text because checks made in another process would not be counted by the
    // test.
    if (StartService(watched, {}) || GetLastError() != ERROR_ACCESS_DENIED)
      return "start not refused: " + std::to_string(GetLastError());
    if (ControlService(watched, SERVICE_CONTROL_STOP, status) ||
        GetLastError() != ERROR_ACCESS_DENIED)
      return "stop not refused: " + std::to_string(GetLastError());
    return "";
  });
  EXPECT_EQ(seen, "");
  ServiceStatus status;
  ASSERT_TRUE(QueryServiceStatus(service, status));
  EXPECT_EQ(status.current_state, SERVICE_RUNNING);

  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, status));
  ASSERT_EQ(WaitFor(service, SERVICE_STOPPED).current_state, SERVICE_STOPPED);
  // The modes are looked at again after a stop and a new start, so the change to the store is made
  // between the two.
  ASSERT_EQ(chmod((root() + "/registry.db").c_str(), 0600), 0);
  StartAndWait(service);
  modes_are(0700, 0600);
}

// A store whose file system went read-only while the service runs: its owner still stops the
// service (the stop writes nothing to the store), and the permission bits still keep others out.
TEST_F(ScmOtherUserTest, AReadOnlyStoreStillLetsItsOwnerStopTheService) {
  ScHandle service = Install();
  testing::OpenStoreToReaders(root());
  StartAndWait(service);
  const std::string seen = RunInOwnMountSpace([&]() -> std::string {
    // It takes two mounts because a first bind mount ignores the read-only flag. The root is bound
    // onto itself, and then that mount alone is made read-only. The running service is outside
    // this mount namespace and keeps its writable view.
    if (mount(root().c_str(), root().c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        mount(nullptr, root().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      return "cannot mount the root read-only: " + std::string(strerror(errno));
    // Root passes the permission bits, so a refusal with EROFS proves that the mount took effect.
    // Without this check a mount that changed nothing would let the rest of the test pass for the
    // wrong reason.
    if (access((root() + "/registry.db").c_str(), W_OK) == 0 || errno != EROFS)
      return "the store is still writable";
    // The store is unwritable for the owner and the reader alike now, so a failed write check no
    // longer tells them apart. The reader must still be refused, while the owner opens the manager
    // with the same rights below.
    const std::string other = testing::RunAsStoreReader([]() -> std::string {
      if (OpenSCManager(SC_MANAGER_ALL_ACCESS) || GetLastError() != ERROR_ACCESS_DENIED)
        return "a reader opened the manager for changes";
      return "";
    });
    if (!other.empty()) return other;
    ScHandle manager = OpenSCManager(SC_MANAGER_ALL_ACCESS);
    if (!manager) return "manager refused: " + std::to_string(GetLastError());
    ScHandle owned = OpenService(manager, kService, SERVICE_ALL_ACCESS);
    if (!owned) return "service refused: " + std::to_string(GetLastError());
    ServiceStatus status;
    if (!ControlService(owned, SERVICE_CONTROL_STOP, status))
      return "stop refused: " + std::to_string(GetLastError());
    return "";
  });
  EXPECT_EQ(seen, "");
  // The child shows that the stop was accepted; whether the service then ends is waited for here,
  // outside the read-only view.
  EXPECT_EQ(WaitFor(service, SERVICE_STOPPED).current_state, SERVICE_STOPPED);
}

class ScmToolTest : public ScmTest {};

TEST_F(ScmToolTest, ListsQueriesStartsAndStops) {
  ScHandle service = Install();
  // One automatic service among two that start on demand lets start-auto show both that it starts
  // the right one and that it leaves the others alone.
  Install("AutoSvc", kServiceProgram, SERVICE_AUTO_START);
  Install("ManualSvc", kServiceProgram, SERVICE_DEMAND_START);
  const std::string tool = kTool;

  CommandResult result = RunCommand(tool + " list");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(result.output.find("AutoSvc"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("ScmTestSvc"), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("RUNNING"), std::string::npos) << result.output;

  result = RunCommand(tool + " start-auto");
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(result.output, "AutoSvc: RUNNING\n");
  result = RunCommand(tool + " list");
  // The second search begins one character after the first hit, so it finds any further RUNNING in
  // the list: exactly one service may have the word.
  const std::string::size_type running = result.output.find("RUNNING");
  ASSERT_NE(running, std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("RUNNING", running + 1), std::string::npos)
      << "only the automatic service was started: " << result.output;

  result = RunCommand(tool + " start ScmTestSvc record-args x");
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(result.output, "ScmTestSvc: RUNNING\n");
  EXPECT_EQ(Slurp(root() + "/args"), "ScmTestSvc\nrecord-args\nx\n");

  result = RunCommand(tool + " query scmtestsvc");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(result.output.find("STATE:           4 RUNNING"), std::string::npos) << result.output;
  // The tool's process id is compared with the one read through the library, so both have to look
  // at the same live process. The query uses the name in lower case to show that the tool ignores
  // case too.
  EXPECT_NE(result.output.find("PID:             " + std::to_string(ProcessId(service))),
            std::string::npos)
      << result.output;

  result = RunCommand(tool + " start ScmTestSvc");
  EXPECT_EQ(result.exit_code, 1);
  // 1056 is the system's code for a service that is already running. The tool puts the number in
  // its message and exits with 1, which sets a refused operation apart from the 2 of a wrong
  // command line.
  EXPECT_NE(result.output.find("(1056)"), std::string::npos) << result.output;

  for (const char* name : {"ScmTestSvc", "AutoSvc"}) {
    result = RunCommand(tool + " stop " + name);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    // The tool prints the final state and not a pending one, so it has to wait for the service to
    // end before it returns.
    EXPECT_EQ(result.output, std::string(name) + ": STOPPED\n");
  }
  result = RunCommand(tool + " stop ManualSvc");
  EXPECT_EQ(result.exit_code, 0) << "stopping a stopped service is no failure";

  result = RunCommand(tool + " query NoSuchSvc");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.output.find("(1060)"), std::string::npos) << result.output;
}

// While the service runs, query passes on its word that it cannot write its store; the word of a
// service that has stopped is stale and not shown.
TEST_F(ScmToolTest, QuerySaysWhenTheServiceCannotWriteItsStore) {
  Install();
  const std::string tool = kTool;
  ASSERT_EQ(RunCommand(tool + " start ScmTestSvc").exit_code, 0);
  const std::string folder = RunFolder(root(), kService);
  // The figures are just part of a sample text. Nothing in the test fills a file system: query has
  // to pass on the words it finds as they stand.
  const std::string problem = "Cannot write the store " + root() +
                              ": only 900 KiB are free on its file system, less than the 4096 "
                              "KiB kept free; no message is sent until it can be written";
  const std::string line = "The service cannot write its store: " + problem + "\n";

  ASSERT_TRUE(kestrin::testing::WriteServiceStoreWord(folder, problem));
  CommandResult result = RunCommand(tool + " query ScmTestSvc");
  EXPECT_EQ(result.exit_code, 0) << result.output;
  // The line feed in front makes sure that the message begins a line of its own and is not the
  // tail of another one.
  EXPECT_NE(result.output.find("\n" + line), std::string::npos) << result.output;

  // An empty word means that the store can be written again, and the service is still running, so
  // the line has to go for that reason alone.
  ASSERT_TRUE(kestrin::testing::WriteServiceStoreWord(folder, ""));
  result = RunCommand(tool + " query ScmTestSvc");
  EXPECT_EQ(result.output.find("cannot write its store"), std::string::npos) << result.output;

  // The problem is written once more before the stop. Without that the last word would be the
  // empty one, and the final check would pass even if query did show the words of stopped
  // services.
  ASSERT_TRUE(kestrin::testing::WriteServiceStoreWord(folder, problem));
  ASSERT_EQ(RunCommand(tool + " stop ScmTestSvc").exit_code, 0);
  result = RunCommand(tool + " query ScmTestSvc");
  EXPECT_NE(result.output.find("STOPPED"), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("cannot write its store"), std::string::npos) << result.output;
}

// The word the service holds in its memory reaches query over its control socket with no health
// file to hold it (as when the store's file system refuses writes), already while it starts.
TEST_F(ScmToolTest, QueryAsksTheServiceForTheWordItHolds) {
  ScHandle service = Install();
  const std::string tool = kTool;
  const std::string release = root() + "/release";
  const std::string problem = "Cannot write the store " + root() +
                              ": its file system refuses writes: Read-only file system; no "
                              "message is sent until it can be written";
  // The held start keeps the service in start-pending, so a word that arrives now must come from a
  // service that is not yet running.
  ASSERT_TRUE(StartService(service, {"store-word=" + problem, "hold-start=" + release}));
  const std::string folder = RunFolder(root(), kService);
  const auto deadline = std::chrono::steady_clock::now() + kStateWait;
  // The service needs a moment before it can answer, so the word is asked for until it matches.
  // The comparison after the loop repeats the question to show what came back if the time ran out.
  while (StoreHealth(root(), folder) != problem && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(kPollStep);
  EXPECT_EQ(StoreHealth(root(), folder), problem);
  ServiceStatus status;
  ASSERT_TRUE(QueryServiceStatus(service, status));
  EXPECT_EQ(status.current_state, SERVICE_START_PENDING);
  // With no such file in the run folder, the word found above cannot have been read from disk.
  EXPECT_FALSE(std::filesystem::exists(folder + "/store"));

  std::ofstream(release).put('\n');
  ASSERT_EQ(WaitFor(service, SERVICE_RUNNING).current_state, SERVICE_RUNNING);
  const CommandResult result = RunCommand(tool + " query ScmTestSvc");
  EXPECT_NE(result.output.find("\nThe service cannot write its store: " + problem + "\n"),
            std::string::npos)
      << result.output;
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, status));
  EXPECT_EQ(WaitFor(service, SERVICE_STOPPED).current_state, SERVICE_STOPPED);
}

TEST_F(ScmToolTest, HelpAndUsage) {
  const std::string tool = kTool;
  const CommandResult help = RunCommand(tool + " --help");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.output.find("start-auto"), std::string::npos);
  // The cases are no command, an unknown one, a missing name and a name too many. Each carries its
  // own leading space because it is put straight behind the tool's path. A wrong command line
  // prints the same text as --help and differs from it in the exit code.
  for (const char* wrong : {"", " bogus", " query", " stop a b"}) {
    const CommandResult result = RunCommand(tool + wrong);
    EXPECT_EQ(result.exit_code, 2) << wrong;
    EXPECT_EQ(result.output, help.output) << wrong;
  }
}

TEST(SystemErrorText, EveryCodeHasItsOwnLineEndedText) {
  const uint32_t codes[] = {ERROR_SUCCESS,
                            ERROR_FILE_NOT_FOUND,
                            ERROR_ACCESS_DENIED,
                            1051,
                            1052,
                            1053,
                            1054,
                            1055,
                            1056,
                            1057,
                            1058,
                            1059,
                            1060,
                            1061,
                            1062,
                            1063,
                            1064,
                            1065,
                            1066,
                            1067,
                            1068,
                            1069,
                            1070,
                            1071,
                            1072,
                            1073,
                            WSAECONNREFUSED,
                            WSAETIMEDOUT,
                            WSAHOST_NOT_FOUND};
  std::vector<std::string> seen;
  for (const uint32_t code : codes) {
    const std::string text = SystemErrorText(code);
    // Two characters are the least that a text with a line feed at its end can have. The ASSERT
    // also guards the next check, since back() must not be called on an empty string.
    ASSERT_GE(text.size(), 2u) << code;
    EXPECT_EQ(text.back(), '\n') << code;
    EXPECT_EQ(text.find("Unknown"), std::string::npos) << code;
    // Each text is compared with those before it, so two codes that share one are caught at the
    // later of the two.
    EXPECT_EQ(std::find(seen.begin(), seen.end(), text), seen.end()) << "shared text for " << code;
    seen.push_back(text);
  }
  // A code without a text of its own still gets a full line, with the number in it.
  EXPECT_EQ(SystemErrorText(424242), "Unknown error 424242.\n");
}

TEST(LastError, IsKeptPerThread) {
  SetLastError(ERROR_SERVICE_EXISTS);
  // The start value is 1, so the 0 expected below can only come from the thread's own read, which
  // shows that a new thread begins without an error.
  uint32_t seen_there = 1;
  std::thread([&] {
    seen_there = GetLastError();
    SetLastError(ERROR_ACCESS_DENIED);
  }).join();
  // The join comes before this read, so the other thread has both read and set its value by now.
  // Its ERROR_ACCESS_DENIED must not show in the calling thread.
  EXPECT_EQ(seen_there, 0u);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
}

}  // namespace
}  // namespace kestrin::platform
