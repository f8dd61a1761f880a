// A minimal service program for the service control manager's tests.
//
// Run by StartService, it serves one service through the dispatcher: START_PENDING, RUNNING,
// and on a stop STOP_PENDING then STOPPED; an interrogation reports the state again. Its
// start arguments steer it:
//   record-args        writes the service-main's arguments, one a line, to $KESTRIN_ROOT/args
//   hold-start=PATH    stays START_PENDING until PATH exists
//   return-early       returns from the service-main while RUNNING, without reporting STOPPED
//   store-word=TEXT    holds TEXT as its word on its store (ReportStoreHealth), with no health
//                      file opened
// Run by hand, the dispatcher refuses it: it prints the error code and exits with code 3.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/scm/dispatcher.h"
#include "platform/store_health.h"

namespace sc = kestrin::platform;

namespace {

constexpr const char* kServiceName = "ScmTestSvc";
// How long a held start waits for its release file.
constexpr auto kHoldLimit = std::chrono::seconds(60);
constexpr auto kHoldStep = std::chrono::milliseconds(10);

class TestService {
 public:
  void Main(const std::vector<std::string>& args) {
    handle_ =
        sc::RegisterServiceCtrlHandler(args.front(), [this](uint32_t control) { Handle(control); });
    if (!handle_) return;
    status_.service_type = sc::SERVICE_WIN32_OWN_PROCESS;
    Report(sc::SERVICE_START_PENDING, 1000);
    for (const std::string& arg : args) {
      if (arg == "record-args") RecordArgs(args);
      if (arg.rfind("store-word=", 0) == 0) sc::ReportStoreHealth(arg.substr(11));
      if (arg.rfind("hold-start=", 0) == 0) HoldStart(arg.substr(11));
    }
    Report(sc::SERVICE_RUNNING, 0);
    if (std::find(args.begin(), args.end(), "return-early") != args.end()) return;
    {
      std::unique_lock lock(stop_mutex_);
      stop_signal_.wait(lock, [this] { return stop_requested_; });
    }
    Report(sc::SERVICE_STOPPED, 0);
  }

 private:
  void Handle(uint32_t control) {
    if (control == sc::SERVICE_CONTROL_STOP) {
      Report(sc::SERVICE_STOP_PENDING, 0);
      std::lock_guard lock(stop_mutex_);
      stop_requested_ = true;
      stop_signal_.notify_all();
    } else {
      if (sc::IsUserDefinedControl(control)) RecordControl(control);
      Report(status_.current_state, 0);
    }
  }

  void Report(uint32_t state, uint32_t wait_hint) {
    std::lock_guard lock(status_mutex_);
    status_.current_state = state;
    status_.controls_accepted = state == sc::SERVICE_START_PENDING ? 0 : sc::SERVICE_ACCEPT_STOP;
    status_.wait_hint = wait_hint;
    status_.check_point =
        state == sc::SERVICE_RUNNING || state == sc::SERVICE_STOPPED ? 0 : status_.check_point + 1;
    sc::SetServiceStatus(handle_, status_);
  }

  static void RecordArgs(const std::vector<std::string>& args) {
    std::ofstream out(std::string(std::getenv("KESTRIN_ROOT")) + "/args");
    for (const std::string& arg : args) out << arg << '\n';
  }

  // Each user-defined control the handler got, one a line.
  static void RecordControl(uint32_t control) {
    std::ofstream(std::string(std::getenv("KESTRIN_ROOT")) + "/controls", std::ios::app)
        << control << '\n';
  }

  static void HoldStart(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + kHoldLimit;
    while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(kHoldStep);
  }

  sc::ServiceStatusHandle handle_ = nullptr;
  std::mutex status_mutex_;
  sc::ServiceStatus status_;
  std::mutex stop_mutex_;
  std::condition_variable stop_signal_;
  bool stop_requested_ = false;
};

}  // namespace

int main() {
  TestService service;
  const bool served = sc::StartServiceCtrlDispatcher(
      {{kServiceName, [&service](const std::vector<std::string>& args) { service.Main(args); }}});
  if (!served) {
    std::printf("%u\n", sc::GetLastError());
    return 3;
  }
  return 0;
}
