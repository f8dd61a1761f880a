// A service program for testing the service framework through the real service control
// manager. It is installed, started and stopped with its own console commands (service name
// FrameworkProbe) and writes an information entry at each step it goes through, with the
// status the framework holds at that moment:
//   "args <argument>|<argument>|..."    the service-main's arguments
//   "<step> started=<0|1> state=<n> accepted=<n> exit=<n> check=<n> hint=<n>"
//     for the steps start, execute and stop
//   "stopping"                          when the run saw the stop
// Its behaviour comes from its first start argument:
//   (none)   runs until it is stopped
//   hold     after seeing the stop, waits until the file "release" appears in KESTRIN_ROOT
//   holdstop the same wait in ServiceStop, after its step entry and before the base stop
//   noevent  the stop event cannot be made
//   throw    ServiceStart raises EProbeFailure("start failed") after the base start
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/eventlog/eventlog.h"
#include "platform/paths.h"
#include "service/host/u_CommandLine.h"
#include "service/host/u_Service.h"
#include "service/host/u_SysError.h"
#include "service/host/u_events.h"

namespace kestrin::testing {

struct EProbeFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class TProbeService : public TService {
 public:
  using TService::TService;

  void ServiceMain(const std::vector<std::string>& arguments) override {
    std::string text = "args";
    for (std::size_t i = 0; i < arguments.size(); ++i) text += (i == 0 ? " " : "|") + arguments[i];
    Note(text);
    if (arguments.size() > 1) mode_ = arguments[1];
    TService::ServiceMain(arguments);
  }

  void ServiceStart() override {
    TService::ServiceStart();
    Step("start");
    if (mode_ == "throw") throw EProbeFailure("start failed");
  }

  void ServiceExecute() override {
    Step("execute");
    while (!WaitForStop(50)) {
    }
    Note("stopping");
    if (mode_ == "hold") WaitForRelease();
    platform::SetLastError(0);
  }

  void ServiceStop() override {
    Step("stop");
    if (mode_ == "holdstop") WaitForRelease();
    TService::ServiceStop();
  }

 protected:
  std::unique_ptr<TEvent> CreateStopEvent() override {
    if (mode_ == "noevent") return nullptr;
    return TService::CreateStopEvent();
  }

 private:
  static void WaitForRelease() {
    const std::filesystem::path release =
        std::filesystem::path(platform::KestrinRoot()) / "release";
    while (!std::filesystem::exists(release))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  void Note(const std::string& text) {
    LogEvent(text, platform::EVENTLOG_INFORMATION_TYPE, 0, kEventIdInformation);
  }
  void Step(const std::string& step) {
    const platform::ServiceStatus s = CurrentStatus();
    Note(step + " started=" + (Started ? "1" : "0") + " state=" + std::to_string(s.current_state) +
         " accepted=" + std::to_string(s.controls_accepted) +
         " exit=" + std::to_string(s.win32_exit_code) + " check=" + std::to_string(s.check_point) +
         " hint=" + std::to_string(s.wait_hint));
  }

  std::string mode_;
};

}  // namespace kestrin::testing

int main(int argc, char** argv) {
  using namespace kestrin;
  SetCommandLine(argc, argv);
  auto service =
      std::make_unique<testing::TProbeService>("FrameworkProbe", "Framework Probe", 3, false);
  try {
    if (service->ProcessCommandLine()) return 0;
  } catch (...) {
    std::cout << DefaultErrorText(std::current_exception()) << std::endl;
    return 1;
  }
  InstallFatalErrorHook(*service);
  service->RunDispatcher();
  return 0;
}
