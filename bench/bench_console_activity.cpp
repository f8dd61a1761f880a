// The window's activity page: one refresh with 1000 mailboxes, reading every record and updating
// the rows of the list in place, as the page does once a second (the target is under 100 ms).
// Runs offscreen in a fresh temporary KESTRIN_ROOT with the real KestrinSvc installed and running
// (the page shows rows only while the service runs); the service starts with no mailboxes, so it
// never touches the records written here.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTabWidget>
#include <QTreeWidget>
#include <string>

#include "bench/bench_support.h"
#include "common/u_Setup.h"
#include "console/f_main.h"
#include "tests/console/installed_service.h"
#include "tests/support/temp_root.h"

namespace kestrin {
namespace {

constexpr int kMailboxes = 1000;
constexpr int kActivityPage = 3;

void StoreMailboxes() {
  TSetup setup;
  setup.Interval = 1;
  setup.MaxThreads = 10;
  auto& destination = *setup.SMTPAccounts.Add(TSMTPAccount::Create("{D}"));
  destination.Name = "Destination";
  for (int i = 0; i < kMailboxes; ++i) {
    TPOP3Account& mailbox =
        (*setup.POP3Accounts.Add(TPOP3Account::Create(bench::BenchMailboxKey(i))));
    mailbox.Name = "Mailbox " + std::to_string(i);
    mailbox.Server = "pop.example.org";
    mailbox.Login = "user" + std::to_string(i);
    mailbox.ForwardTo = "{D}";
  }
  setup.Save();
}

void BM_ActivityRefresh1000(benchmark::State& state) {
  testing::TempRoot root;
  testing::TInstalledService service;
  if (!service.Start()) {
    state.SkipWithError("KestrinSvc did not start");
    return;
  }
  StoreMailboxes();
  bench::StoreBusyRecords(kMailboxes);
  TfMain window(QString::fromStdString(root.path()));
  window.show();
  window.findChild<QTabWidget*>("pgMain")->setCurrentIndex(kActivityPage);
  auto* list = window.findChild<QTreeWidget*>("lvActivity");
  if (list->topLevelItemCount() != kMailboxes) {
    state.SkipWithError("the activity list does not show every mailbox");
    return;
  }
  bench::TimeEach(state, [&] {
    QMetaObject::invokeMethod(&window, "RefreshActivity");
    // Painting the list belongs to the refresh the user sees.
    QApplication::processEvents();
  });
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
