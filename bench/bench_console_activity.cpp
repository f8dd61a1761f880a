// The window's activity page: one refresh with 1000 mailboxes, reading every record and updating
// the rows of the list in place, as the page does once a second (the target is under 100 ms).
// Runs offscreen in a fresh temporary KESTRIN_ROOT with the real KestrinSvc installed and running
// (the page shows rows only while the service runs); the service starts with no mailboxes, so it
// never touches the records written here.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QProcess>
#include <QTabWidget>
#include <QTreeWidget>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/u_Registry.h"
#include "common/u_Setup.h"
#include "common/u_SetupKeys.h"
#include "console/f_main.h"
#include "platform/scm/scm.h"
#include "tests/support/temp_root.h"

namespace kestrin {
namespace {

constexpr int kMailboxes = 1000;
constexpr int kActivityPage = 3;

std::string MailboxKey(int i) {
  return "{00000000-0000-4000-8000-" + std::to_string(100000000000 + i) + "}";
}

// The service installed and running in the current root; stopped again at the end.
class TRunningService {
 public:
  TRunningService() {
    QProcess install;
    install.start(KESTRIN_SERVICE_PROGRAM, {"/install"});
    if (!install.waitForFinished(30000) || install.exitCode() != 0)
      throw std::runtime_error("KestrinSvc /install failed");
    manager_ = platform::OpenSCManager(platform::SC_MANAGER_ALL_ACCESS);
    service_ = platform::OpenService(manager_, "KestrinSvc", platform::SERVICE_ALL_ACCESS);
    if (!platform::StartService(service_, {}) || !WaitFor(platform::SERVICE_RUNNING))
      throw std::runtime_error("KestrinSvc did not start");
  }
  ~TRunningService() {
    platform::ServiceStatus status;
    platform::ControlService(service_, platform::SERVICE_CONTROL_STOP, status);
    WaitFor(platform::SERVICE_STOPPED);
  }

 private:
  bool WaitFor(uint32_t state) {
    for (int tries = 0; tries < 1500; ++tries) {
      platform::ServiceStatus status;
      if (platform::QueryServiceStatus(service_, status) && status.current_state == state)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  platform::ScHandle manager_;
  platform::ScHandle service_;
};

void StoreMailboxes() {
  TSetup setup;
  setup.Interval = 1;
  setup.MaxThreads = 10;
  auto& destination = *setup.SMTPAccounts.Add(TSMTPAccount::Create("{D}"));
  destination.Name = "Destination";
  for (int i = 0; i < kMailboxes; ++i) {
    auto& mailbox = static_cast<TPOP3Account&>(
        *setup.POP3Accounts.Add(TPOP3Account::Create(MailboxKey(i))));
    mailbox.Name = "Mailbox " + std::to_string(i);
    mailbox.Server = "pop.example.org";
    mailbox.Login = "user" + std::to_string(i);
    mailbox.ForwardTo = "{D}";
  }
  setup.Save();
}

// A record as a busy mailbox leaves it: a state, counters and failures of two kinds.
void StoreRecords() {
  TSafeRegistry registry;
  for (int i = 0; i < kMailboxes; ++i) {
    const std::string key = std::string(kActivityKey) + "\\" + MailboxKey(i);
    registry.OpenKey(key, true);
    registry.WriteBool(kValActive, i % 3 == 0);
    registry.WriteString(kValStateDescription, "Downloading message 1 of 4");
    registry.WriteDateTime(kValStateEntered, Now());
    registry.OpenKey(key + "\\" + kSuccessKey, true);
    registry.WriteDateTime(kValLast, Now());
    registry.WriteInteger(kValCount, i);
    registry.WriteInteger(kValSize, i * 1000);
    registry.OpenKey(key + "\\" + kFailureKey, true);
    registry.WriteDateTime(kValLast, Now());
    registry.OpenKey(key + "\\" + kFailureKey + "\\ESocketError", true);
    registry.WriteInteger("Connection refused", 3);
    registry.CloseKey();
  }
}

void BM_ActivityRefresh1000(benchmark::State& state) {
  testing::TempRoot root;
  TRunningService service;
  StoreMailboxes();
  StoreRecords();
  TfMain window(QString::fromStdString(root.path()));
  window.show();
  window.findChild<QTabWidget*>("pgMain")->setCurrentIndex(kActivityPage);
  auto* list = window.findChild<QTreeWidget*>("lvActivity");
  if (list->topLevelItemCount() != kMailboxes) {
    state.SkipWithError("the activity list does not show every mailbox");
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    QMetaObject::invokeMethod(&window, "RefreshActivity");
    // Painting the list belongs to the refresh the user sees.
    QApplication::processEvents();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    samples.push_back(took.count() * 1e3);
  }
  std::sort(samples.begin(), samples.end());
  state.counters["median_ms"] = samples[samples.size() / 2];
  state.counters["p90_ms"] = samples[samples.size() * 9 / 10];
}
BENCHMARK(BM_ActivityRefresh1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
}  // namespace kestrin

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
