/*
 * Drives the service program from outside: Svc runs its command line, while the other methods ask
 * the service control manager and the event log. Handles and results are not kept between calls,
 * so each look shows the current state. The waits repeat these single looks, and StartRunning
 * relies on both.
 */
#include "tests/service/scheduler/service_test_support.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/eventlog/eventlog.h"
#include "platform/scm/scm.h"

namespace kestrin::testing {

namespace {

using namespace platform;

// How often and how long the waits look: long enough for a loaded machine, short enough that a
// fault fails the test instead of hanging it.
constexpr auto kPollPause = std::chrono::milliseconds(20);
// 3000 looks with pauses of 20 ms give up after about 60 seconds, plus the time the looks take.
constexpr int kPolls = 3000;

}  // namespace

void ServiceProgramTest::SetUp() { AdoptDaemons(); }

void ServiceProgramTest::TearDown() {
  // The test for a positive id matters: kill with pid 0 would signal the test's own process group.
  if (const pid_t pid = Pid(); pid > 0) {
    kill(pid, SIGKILL);
    WaitForDaemon(pid);
  }
}

ProgramResult ServiceProgramTest::Svc(const std::vector<std::string>& arguments, bool as_nobody) {
  std::vector<std::string> argv = {KESTRINSVC_PATH};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return RunProgram(argv, as_nobody);
}

uint32_t ServiceProgramTest::State() {
  const ScHandle manager = OpenSCManager(SC_MANAGER_CONNECT);
  const ScHandle service = OpenService(manager, "KestrinSvc", SERVICE_QUERY_STATUS);
  ServiceStatus status;
  // A failed query gives 0 too, so 0 alone does not prove that the service is not installed.
  return service && QueryServiceStatus(service, status) ? status.current_state : 0;
}

pid_t ServiceProgramTest::Pid() {
  const ScHandle manager = OpenSCManager(SC_MANAGER_CONNECT);
  const ScHandle service = OpenService(manager, "KestrinSvc", SERVICE_QUERY_STATUS);
  ServiceStatusProcess status;
  return service && QueryServiceStatusEx(service, status) ? status.process_id : 0;
}

bool ServiceProgramTest::WaitForState(uint32_t state) {
  for (int i = 0; i < kPolls; ++i) {
    if (State() == state) return true;
    std::this_thread::sleep_for(kPollPause);
  }
  return false;
}

bool ServiceProgramTest::WaitForEvent(const std::string& text) {
  for (int i = 0; i < kPolls; ++i) {
    const std::vector<std::string> texts = EventTexts();
    // The whole text has to match, and an entry written before the call counts as well.
    if (std::find(texts.begin(), texts.end(), text) != texts.end()) return true;
    std::this_thread::sleep_for(kPollPause);
  }
  return false;
}

std::vector<std::string> ServiceProgramTest::EventTexts() {
  std::vector<std::string> texts;
  for (const EventRecord& entry : ReadEvents()) texts.push_back(entry.text);
  return texts;
}

void ServiceProgramTest::StartRunning() {
  // A failed ASSERT returns from this method only; the calling test goes on unless it checks for
  // the failure.
  ASSERT_EQ(Svc({"/install"}).output, "Service installed.\n");
  ASSERT_EQ(Svc({"/start"}).exit_code, 0);
  ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
  ASSERT_TRUE(WaitForEvent("Kestrin service started."));
}

}  // namespace kestrin::testing
