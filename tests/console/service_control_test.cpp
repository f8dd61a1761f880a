// TServiceControl without a window, against the real KestrinSvc installed in a temporary
// KESTRIN_ROOT: the restart after a save through each of its states, a save while the service is
// stopped, and a restart whose stop or whose start does not come within its wait. The store's
// write lock holds the service in a pending state where a test needs to see it.
#include <signal.h>

#include <QApplication>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>
#include <fstream>
#include <memory>
#include <string>

#include "console/u_Pictures.h"
#include "console/u_ServiceControl.h"
#include "platform/paths.h"
#include "platform/registry/registry.h"
#include "platform/scm/service_record.h"
#include "tests/console/console_test_support.h"
#include "tests/console/installed_service.h"
#include "tests/support/service_store_word.h"

using namespace kestrin;
using namespace kestrin::testing;
using namespace std::chrono_literals;

namespace {

constexpr int kWaitMs = 30000;

// A control as the window holds it, its page showing, with every status it showed in order.
class TWatchedControl {
 public:
  explicit TWatchedControl(TRestartWaits waits = {}) : control(nullptr, waits) {
    control.SetPageShown(true);
    QObject::connect(&control, &TServiceControl::Shown, [this](const TServiceView& view) {
      if (!view.Status) return;
      if (shown.isEmpty() || shown.last() != *view.Status) shown << *view.Status;
      if (on_status) on_status(*view.Status);
    });
    control.Open();
    control.Refresh();
  }

  TServiceControl control;
  QStringList shown;
  std::function<void(const QString&)> on_status;
};

}  // namespace

class TServiceControlTest : public QObject, private TWindowTestState {
  Q_OBJECT

 private slots:
  void init() { Begin(); }
  void cleanup() { End(); }

  // A store that is not a database: the page says which store, and why it cannot be read,
  // instead of only that the service is not installed.
  void damagedStoreIsNamed() {
    {
      std::ofstream store(platform::RegistryFile(), std::ios::binary);
      store << std::string(8192, 'x');
    }
    TWatchedControl watched;
    QCOMPARE(watched.shown.size(), 1);
    const QString expected =
        QStringLiteral(
            "Kestrin Service is not installed or the installation is broken.\nThe "
            "store %1 is damaged: ")
            .arg(QString::fromStdString(platform::RegistryFile()));
    QVERIFY2(watched.shown.first().startsWith(expected), qPrintable(watched.shown.first()));
  }

  // While the service runs and says it cannot write its store, the page shows that as a second
  // line below "Started", seen by the page's own watch; once it can write again, only "Started".
  void unwritableStoreIsShownWhileRunning() {
    TInstalledService service;
    QVERIFY(service.Start());
    TWatchedControl watched;
    QCOMPARE(watched.shown, QStringList{"Started"});
    const std::string root = platform::KestrinRoot();
    const std::string problem = "Cannot write the store " + root +
                                ": its file system is read-only; no message is sent until it "
                                "can be written";
    QVERIFY(WriteServiceStoreWord(platform::RunFolder(root, "KestrinSvc"), problem));
    const QString unwritable =
        "Started\nThe service cannot write its store: " + QString::fromStdString(problem);
    QTRY_COMPARE_WITH_TIMEOUT(watched.shown.last(), unwritable, kWaitMs);
    QVERIFY(WriteServiceStoreWord(platform::RunFolder(root, "KestrinSvc"), ""));
    QTRY_COMPARE_WITH_TIMEOUT(watched.shown.last(), QString("Started"), kWaitMs);
  }

  // What the page says of a stopped service, by how its process ended.
  void stoppedText_data() {
    QTest::addColumn<uint32_t>("code");
    QTest::addColumn<int>("ended");  // a wait status; -1 for none known
    QTest::addColumn<QString>("text");
    QTest::newRow("stopped") << 0u << -1 << "Stopped";
    QTest::newRow("start failed") << uint32_t(platform::ERROR_FILE_NOT_FOUND) << -1 << "Stopped";
    QTest::newRow("ended, how unknown")
        << uint32_t(platform::ERROR_PROCESS_ABORTED) << -1 << "Stopped unexpectedly";
    QTest::newRow("exit code 3") << uint32_t(platform::ERROR_PROCESS_ABORTED) << (3 << 8)
                                 << "Stopped unexpectedly (exit code 3)";
    QTest::newRow("killed") << uint32_t(platform::ERROR_PROCESS_ABORTED) << int(SIGKILL)
                            << "Stopped unexpectedly (killed by signal 9, SIGKILL)";
    QTest::newRow("segfault") << uint32_t(platform::ERROR_PROCESS_ABORTED) << int(SIGSEGV)
                              << "Stopped unexpectedly (killed by signal 11, SIGSEGV)";
  }
  void stoppedText() {
    QFETCH(uint32_t, code);
    QFETCH(int, ended);
    QFETCH(QString, text);
    platform::ServiceStatusProcess status;
    status.status.current_state = platform::SERVICE_STOPPED;
    status.status.win32_exit_code = code;
    if (ended >= 0) status.exit_status = ended;
    QCOMPARE(StoppedText(status), text);
  }

  // Running, then a save: stop pending, stopped, start pending, running again, each shown on the
  // page; the busy cursor meanwhile, and no problem at the end.
  void restartGoesThroughEveryState() {
    TInstalledService service;
    QVERIFY(service.Start());
    const double started = TInstalledService::StartTime();
    TWatchedControl watched;
    QSignalSpy finished(&watched.control, &TServiceControl::RestartFinished);
    QCOMPARE(watched.shown, QStringList{"Started"});

    auto stopping = std::make_unique<TStoreWriteLock>();
    std::unique_ptr<TStoreWriteLock> starting;
    // Seen in the tick that starts the service again: the lock holds the start pending.
    watched.on_status = [&](const QString& status) {
      if (status == "Stopped" && !starting) starting = std::make_unique<TStoreWriteLock>();
    };
    watched.control.AfterSave();
    QCOMPARE(watched.control.Phase(), TServiceControl::TRestartPhase::Stopping);
    QVERIFY(QApplication::overrideCursor() &&
            QApplication::overrideCursor()->shape() == Qt::WaitCursor);
    QTRY_COMPARE_WITH_TIMEOUT(watched.shown.last(), QString("Stopping..."), kWaitMs);
    QCOMPARE(watched.control.Phase(), TServiceControl::TRestartPhase::Stopping);
    stopping.reset();

    QTRY_COMPARE_WITH_TIMEOUT(watched.shown.last(), QString("Starting..."), kWaitMs);
    QCOMPARE(watched.control.Phase(), TServiceControl::TRestartPhase::Starting);
    QVERIFY(watched.control.Restarting());
    starting->Release();

    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, kWaitMs);
    QCOMPARE(finished.first().first().toString(), QString());
    QCOMPARE(watched.shown,
             (QStringList{"Started", "Stopping...", "Stopped", "Starting...", "Started"}));
    QCOMPARE(watched.control.Phase(), TServiceControl::TRestartPhase::Idle);
    QVERIFY(QApplication::overrideCursor() == nullptr);
    QCOMPARE(service.State(), platform::SERVICE_RUNNING);
    QVERIFY(TInstalledService::StartTime() > started);
  }

  void saveWhileStoppedLeavesItStopped() {
    TInstalledService service;
    TWatchedControl watched;
    QSignalSpy finished(&watched.control, &TServiceControl::RestartFinished);
    watched.control.AfterSave();
    QVERIFY(!watched.control.Restarting());
    QVERIFY(QApplication::overrideCursor() == nullptr);
    QCOMPARE(finished.size(), 0);
    QCOMPARE(watched.shown, QStringList{"Stopped"});
    QCOMPARE(service.State(), platform::SERVICE_STOPPED);
    QCOMPARE(TInstalledService::StartTime(), 0.0);
  }

  // A stop that does not come within its wait ends the restart with a text saying so, and the
  // service is not started again once it has stopped.
  void stopThatDoesNotComeInTime() {
    TInstalledService service;
    QVERIFY(service.Start());
    const double started = TInstalledService::StartTime();
    TWatchedControl watched({.Stop = 1s, .Start = kRestartStartWait});
    QSignalSpy finished(&watched.control, &TServiceControl::RestartFinished);
    {
      TStoreWriteLock held;
      watched.control.AfterSave();
      QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, kWaitMs);
      QCOMPARE(watched.control.Phase(), TServiceControl::TRestartPhase::Idle);
      QCOMPARE(service.State(), platform::SERVICE_STOP_PENDING);
    }
    QCOMPARE(finished.first().first().toString(),
             QString("The Kestrin service did not stop within 1 seconds, so it was not started "
                     "again. The configuration is saved; start the service on the Service page "
                     "once it has stopped."));
    QVERIFY(QApplication::overrideCursor() == nullptr);
    QVERIFY(service.WaitFor(platform::SERVICE_STOPPED));
    QTRY_COMPARE_WITH_TIMEOUT(watched.shown.last(), QString("Stopped"), kWaitMs);
    QCOMPARE(TInstalledService::StartTime(), started);
  }

  // A start that does not report running within its wait ends the restart with a text saying so.
  void startThatDoesNotComeInTime() {
    TInstalledService service;
    QVERIFY(service.Start());
    TWatchedControl watched({.Stop = kRestartStopWait, .Start = 1s});
    QSignalSpy finished(&watched.control, &TServiceControl::RestartFinished);
    std::unique_ptr<TStoreWriteLock> starting;
    watched.on_status = [&](const QString& status) {
      if (status == "Stopped" && !starting) starting = std::make_unique<TStoreWriteLock>();
    };
    watched.control.AfterSave();
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, kWaitMs);
    QCOMPARE(finished.first().first().toString(),
             QString("The Kestrin service was started again but did not report that it runs "
                     "within 1 seconds. See the Service page for its state."));
    QCOMPARE(watched.control.Phase(), TServiceControl::TRestartPhase::Idle);
    QCOMPARE(watched.shown.last(), QString("Starting..."));
    QVERIFY(QApplication::overrideCursor() == nullptr);
    QVERIFY(starting);
    starting.reset();
    QVERIFY(service.WaitFor(platform::SERVICE_RUNNING));
  }
};

QTEST_MAIN(TServiceControlTest)
#include "service_control_test.moc"
