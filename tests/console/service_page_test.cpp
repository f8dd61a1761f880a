// The Service page against the real KestrinSvc installed in a temporary KESTRIN_ROOT: not
// installed, start and stop with the polling, the restart after Apply (driven by a timer, also
// when the service takes long to stop), and the window of a user who may read the store but not
// change it.
#include <signal.h>

#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>

#include "common/u_Activity.h"
#include "common/u_Registry.h"
#include "common/u_SetupKeys.h"
#include "console/f_main.h"
#include "console/u_Pictures.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"
#include "tests/console/console_test_support.h"
#include "tests/console/installed_service.h"
#include "tests/support/fake_server.h"
#include "tests/support/store_reader.h"

using namespace kestrin;
using namespace kestrin::testing;

namespace {

constexpr int kUiWaitMs = 30000;

QImage StatusPicture(TfMain& window) {
  return Control<QLabel>(window, "imgServiceStatus").pixmap().toImage();
}

QImage StatePicture(int index) { return StateIcons()[index].pixmap(16, 16).toImage(); }

std::unique_ptr<TfMain> OpenServicePage(const QString& folder) {
  auto window = std::make_unique<TfMain>(folder);
  window->show();
  Control<QTabWidget>(*window, "pgMain").setCurrentIndex(2);
  return window;
}

// Counts the paint events a widget receives.
class TPaintCounter : public QObject {
 public:
  explicit TPaintCounter(QWidget& widget) { widget.installEventFilter(this); }
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

}  // namespace

class TServicePageTest : public QObject, private TWindowTestState {
  Q_OBJECT

 private slots:
  void init() { Begin(); }
  void cleanup() { End(); }

  // Nothing installed, no store yet: the page says so, naming the store it looked for.
  void notInstalled() {
    auto window = OpenServicePage(folder());
    QCOMPARE(Control<QLabel>(*window, "lStatus").text(),
             QString("Kestrin Service is not installed or the installation is broken.\nThe "
                     "store %1 does not exist.")
                 .arg(QString::fromStdString(platform::RegistryFile())));
    QVERIFY(!Control<QPushButton>(*window, "btnServiceStart").isEnabled());
    QVERIFY(!Control<QPushButton>(*window, "btnServiceStop").isEnabled());
    QVERIFY(Control<QLabel>(*window, "imgServiceStatus").pixmap().isNull());
    // Without a service handle the polling is never switched off.
    QVERIFY(Control<QTimer>(*window, "tmUpdateStatus").isActive());
  }

  void startAndStop() {
    TInstalledService service;
    auto window = OpenServicePage(folder());
    auto& status = Control<QLabel>(*window, "lStatus");
    auto& start = Control<QPushButton>(*window, "btnServiceStart");
    auto& stop = Control<QPushButton>(*window, "btnServiceStop");
    auto& polling = Control<QTimer>(*window, "tmUpdateStatus");
    QCOMPARE(status.text(), QString("Stopped"));
    QCOMPARE(StatusPicture(*window), StatePicture(kStateStopped));
    QVERIFY(start.isEnabled());
    QVERIFY(!stop.isEnabled());
    QVERIFY(!polling.isActive());

    TStoreWriteLock held;
    start.click();
    QTRY_COMPARE_WITH_TIMEOUT(status.text(), QString("Starting..."), kUiWaitMs);
    QCOMPARE(StatusPicture(*window), StatePicture(kStatePending));
    QVERIFY(!start.isEnabled());
    QVERIFY(!stop.isEnabled());
    QVERIFY(polling.isActive());
    QCOMPARE(polling.interval(), 100);
    held.Release();
    QTRY_COMPARE_WITH_TIMEOUT(status.text(), QString("Started"), kUiWaitMs);
    QCOMPARE(StatusPicture(*window), StatePicture(kStateRunning));
    QVERIFY(stop.isEnabled());
    QVERIFY(!start.isEnabled());
    QVERIFY(!polling.isActive());

    stop.click();
    QTRY_COMPARE_WITH_TIMEOUT(status.text(), QString("Stopped"), kUiWaitMs);
    QVERIFY(start.isEnabled());
    QVERIFY(!polling.isActive());
    QCOMPARE(service.State(), platform::SERVICE_STOPPED);
    QVERIFY(messages_->shown.isEmpty());
  }

  void changeOutsideSeenOnReturn() {
    TInstalledService service;
    auto window = OpenServicePage(folder());
    auto& status = Control<QLabel>(*window, "lStatus");
    QCOMPARE(status.text(), QString("Stopped"));
    QVERIFY(service.Start());
    QCOMPARE(status.text(), QString("Stopped"));  // the polling is off while the state is stable
    Control<QTabWidget>(*window, "pgMain").setCurrentIndex(0);
    Control<QTabWidget>(*window, "pgMain").setCurrentIndex(2);
    QCOMPARE(status.text(), QString("Started"));
  }

  // A service that stops, or dies, while the page shows "Started" is seen without any step of the
  // user's: a stop from elsewhere shows "Stopped", a killed process how it ended.
  void endSeenWhileShown_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("shown");
    QTest::newRow("stopped elsewhere") << "stop"
                                       << "Stopped";
    QTest::newRow("killed") << "SIGKILL"
                            << "Stopped unexpectedly (killed by signal 9, SIGKILL)";
  }
  void endSeenWhileShown() {
    QFETCH(QString, how);
    QFETCH(QString, shown);
    TInstalledService service;
    QVERIFY(service.Start());
    auto window = OpenServicePage(folder());
    auto& status = Control<QLabel>(*window, "lStatus");
    QCOMPARE(status.text(), QString("Started"));
    auto& watch = Control<QTimer>(*window, "tmWatchStatus");
    QVERIFY(watch.isActive());
    QVERIFY(watch.interval() <= 2000);
    platform::ScHandle manager = platform::OpenSCManager(platform::SC_MANAGER_ALL_ACCESS);
    platform::ScHandle handle =
        platform::OpenService(manager, "KestrinSvc", platform::SERVICE_ALL_ACCESS);
    platform::ServiceStatusProcess process;
    QVERIFY(platform::QueryServiceStatusEx(handle, process));
    QVERIFY(process.process_id > 0);
    if (how == "stop") {
      platform::ServiceStatus stopped;
      QVERIFY(platform::ControlService(handle, platform::SERVICE_CONTROL_STOP, stopped));
    } else {
      // The process this test started, and no other.
      QCOMPARE(::kill(process.process_id, SIGKILL), 0);
    }
    QTRY_COMPARE_WITH_TIMEOUT(status.text(), shown, kUiWaitMs);
    QCOMPARE(StatusPicture(*window), StatePicture(kStateStopped));
    QVERIFY(Control<QPushButton>(*window, "btnServiceStart").isEnabled());
    // Away from the page nothing is read.
    Control<QTabWidget>(*window, "pgMain").setCurrentIndex(0);
    QVERIFY(!watch.isActive());
  }

  void applyWhileRunningRestarts() {
    TInstalledService service;
    QVERIFY(service.Start());
    const double started = TInstalledService::StartTime();
    QVERIFY(started != 0);
    auto window = OpenServicePage(folder());
    Control<QSpinBox>(*window, "seTimeInterval").setValue(2);
    Control<QPushButton>(*window, "btnApply").click();
    QTRY_VERIFY_WITH_TIMEOUT(
        TInstalledService::StartTime() > started && service.State() == platform::SERVICE_RUNNING,
        kUiWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(QApplication::overrideCursor() == nullptr, kUiWaitMs);
    QVERIFY2(messages_->shown.isEmpty(), qPrintable(messages_->shown.value(0).text));
    QCOMPARE(Control<QLabel>(*window, "lStatus").text(), QString("Started"));
    TSetup stored;
    stored.Load();
    QCOMPARE(stored.Interval, 2);
  }

  // A worker held by a server that never answers (its Timeout five minutes) no longer holds the
  // service's stop: the worker gives up its wait within seconds of the stop request, the restart
  // after a save comes long before the server's Timeout would have run out while the window
  // paints and shows the state, and nothing is deleted.
  void restartDoesNotWaitForASilentServer() {
    constexpr int kStallSeconds = 300;
    FakeServer pop3({{Stall()}});
    StoreSetup([&](TSetup& setup) {
      AddDestination(setup, "{D1}", "Home", "home@example.org", "127.0.0.1");
      AddMailbox(setup, "{M1}", "Stalled", "127.0.0.1", "{D1}").Port = pop3.port();
    });
    {
      TSafeRegistry registry;
      registry.OpenKey(kSetupKey, true);
      registry.WriteInteger(kValTimeout, kStallSeconds);
      registry.CloseKey();
    }
    TInstalledService service;
    QVERIFY(service.Start());
    const double started = TInstalledService::StartTime();
    QTRY_VERIFY_WITH_TIMEOUT(TActivity("{M1}").ReadState().Active, kUiWaitMs);

    auto window = OpenServicePage(folder());
    auto& status = Control<QLabel>(*window, "lStatus");
    Control<QSpinBox>(*window, "seTimeInterval").setValue(2);
    Control<QPushButton>(*window, "btnApply").click();
    QVERIFY(Control<QTimer>(*window, "tmRestart").isActive());
    QTRY_COMPARE_WITH_TIMEOUT(status.text(), QString("Stopping..."), kUiWaitMs);
    QVERIFY(QApplication::overrideCursor() &&
            QApplication::overrideCursor()->shape() == Qt::WaitCursor);
    TPaintCounter painted(status);
    status.update();
    QTRY_VERIFY_WITH_TIMEOUT(painted.paints > 0, kUiWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(TInstalledService::StartTime() > started, kStallSeconds / 3 * 1000);
    QTRY_COMPARE_WITH_TIMEOUT(status.text(), QString("Started"), kUiWaitMs);
    QVERIFY(QApplication::overrideCursor() == nullptr);
    QVERIFY(!Control<QTimer>(*window, "tmRestart").isActive());
    QVERIFY2(messages_->shown.isEmpty(), qPrintable(messages_->shown.value(0).text));
    QVERIFY(pop3.received().find("DELE") == std::string::npos);
    QCOMPARE(TActivity("{M1}").ReadCounters().FailureCount, 0);  // a stop is no failure
  }

  // While the service stops, the page names the mailboxes whose work it still waits for, with
  // their state texts (which name the server), as their activity records say; once stopped, the
  // list goes. The store's write lock holds the service in its first stop step meanwhile.
  void stopShowsWhatItWaitsFor() {
    TInstalledService service;
    QVERIFY(service.Start());
    // The service read its (empty) configuration at start and never touches these records.
    StoreSetup([](TSetup& setup) {
      AddDestination(setup, "{D1}", "Home", "home@example.org", "smtp.example.org");
      AddMailbox(setup, "{M1}", "Office", "pop.office.example", "{D1}");
      AddMailbox(setup, "{M2}", "Private", "pop.private.example", "{D1}");
      AddMailbox(setup, "{M3}", "Idle", "pop.idle.example", "{D1}");
    });
    TActivity("{M1}").SetState(true, "Logging in as joe to pop.office.example");
    TActivity("{M2}").SetState(true, "Receiving message 2 of 9 from ann at pop.private.example");
    TActivity("{M3}").SetState(false, "Waiting");
    auto window = OpenServicePage(folder());
    auto& waits = Control<QLabel>(*window, "lStopWaits");
    QVERIFY(!waits.isVisible());

    {
      TStoreWriteLock lock;
      Control<QPushButton>(*window, "btnServiceStop").click();
      QTRY_COMPARE_WITH_TIMEOUT(Control<QLabel>(*window, "lStatus").text(), QString("Stopping..."),
                                kUiWaitMs);
      QTRY_VERIFY_WITH_TIMEOUT(waits.isVisible(), kUiWaitMs);
      QCOMPARE(waits.text(),
               QString("The stop waits for:\n"
                       "Office: Logging in as joe to pop.office.example\n"
                       "Private: Receiving message 2 of 9 from ann at pop.private.example"));
    }
    QVERIFY(service.WaitFor(platform::SERVICE_STOPPED));
    QTRY_VERIFY_WITH_TIMEOUT(!waits.isVisible(), kUiWaitMs);
  }

  void stopWaitTextNamesThreeAndCountsTheRest() {
    TSetup setup;
    for (int i = 1; i <= 5; ++i) {
      const std::string key = "{M" + std::to_string(i) + "}";
      AddMailbox(setup, key, "Box" + std::to_string(i), "pop.example.org", "");
      TActivity(key).SetState(i != 2, "Logging in to pop.example.org");
    }
    QCOMPARE(StopWaitText(setup.POP3Accounts),
             QString("The stop waits for:\nBox1: Logging in to pop.example.org\n"
                     "Box3: Logging in to pop.example.org\nBox4: Logging in to pop.example.org\n"
                     "and 1 more (see the Current activity page)"));
    TActivity("{M1}").SetState(false, "Waiting");
    TActivity("{M3}").SetState(false, "Waiting");
    TActivity("{M4}").SetState(false, "Waiting");
    TActivity("{M5}").SetState(false, "Waiting");
    QCOMPARE(StopWaitText(setup.POP3Accounts), QString());
  }

  // The store opened to readers by an administrator: the window of such a user shows the
  // configuration and the service's state with a notice that it may only read them; every
  // control that would change them is disabled, so nothing fails after a click.
  void readerOfTheStoreWatchesOnly() {
    if (!CanSwitchUser()) QSKIP("needs root to run the window as another user");
    StoreSetup([](TSetup& setup) {
      setup.Interval = 7;
      AddDestination(setup, "{D1}", "Office", "office@example.net", "smtp.example.net");
    });
    TInstalledService service;
    OpenStoreToReaders(root_->path());
    QVERIFY(service.Start());
    // The event log exists once the service wrote its first entry, and is opened like the store.
    QTRY_VERIFY_WITH_TIMEOUT(!platform::ReadEvents({.source = "KestrinSvc"}).empty(), kUiWaitMs);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const std::string file = root_->path() + "/eventlog.db" + suffix;
      QVERIFY2(chmod(file.c_str(), 0644) == 0, file.c_str());
    }

    QProcess reader;
    reader.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    reader.start("setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                             KESTRIN_READ_ONLY_WINDOW, "-platform", "offscreen"});
    QVERIFY(reader.waitForFinished(kUiWaitMs));
    QCOMPARE(reader.exitStatus(), QProcess::NormalExit);
    QCOMPARE(reader.exitCode(), 0);
    const QString shown = QString::fromUtf8(reader.readAllStandardOutput());
    const QStringList expected = {
        "status: Started",
        "picture: " + QString::number(kStateRunning),
        "start: disabled",
        "stop: disabled",
        "interval: 7",
        "destinations: 1",
        "notice: shown",
        "add: disabled",
        "properties: enabled",
        "delete: disabled",
        "properties ok: disabled",
        "interval after typing: 7",
        "apply after a change: disabled",
        "status after stop: Started",
        "event log: entries shown",
        "ok: window closed",
    };
    QCOMPARE(shown, expected.join('\n') + '\n');
    QCOMPARE(service.State(), platform::SERVICE_RUNNING);
  }

  void applyWhileStoppedLeavesItStopped() {
    TInstalledService service;
    auto window = OpenServicePage(folder());
    Control<QSpinBox>(*window, "seTimeInterval").setValue(4);
    Control<QPushButton>(*window, "btnApply").click();
    QVERIFY(messages_->shown.isEmpty());
    QCOMPARE(service.State(), platform::SERVICE_STOPPED);
    QCOMPARE(TInstalledService::StartTime(), 0.0);
    TSetup stored;
    stored.Load();
    QCOMPARE(stored.Interval, 4);
  }
};

QTEST_MAIN(TServicePageTest)
#include "service_page_test.moc"
