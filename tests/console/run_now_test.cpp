// Run now against the real KestrinSvc installed in a temporary KESTRIN_ROOT: RequestRun (the
// function the window's "Run now" and kestrinctl's run both call) makes the running service start
// one pass at once, for every mailbox or for the one asked for, and none for a paused mailbox.
// Each mailbox's server refuses the connection, so each pass is one failure in its record.
#include <QApplication>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <chrono>
#include <string>

#include "common/u_Activity.h"
#include "common/u_RunNow.h"
#include "console/f_main.h"
#include "platform/errors/errors.h"
#include "tests/console/console_test_support.h"
#include "tests/console/installed_service.h"

using namespace kestrin;
using namespace kestrin::testing;

namespace {

// A port on loopback where nothing listens: every connection is refused at once.
constexpr int32_t kRefusingPort = 1;

int32_t Passes(const std::string& key) { return TActivity(key).ReadCounters().FailureCount; }

// Waits (bounded, the window's timers running meanwhile) until the mailbox's record shows the
// number of passes.
bool PassesReach(const std::string& key, int32_t passes) {
  (void)QTest::qWaitFor(
      [&] { return Passes(key) >= passes; },
      std::chrono::duration_cast<std::chrono::milliseconds>(TInstalledService::kStateWait).count());
  return Passes(key) == passes;
}

}  // namespace

class TRunNowTest : public QObject, private TWindowTestState {
  Q_OBJECT

 private slots:
  void init() { Begin(); }
  void cleanup() { End(); }

  void runNowStartsOnePassAndLeavesPausedMailboxesAlone() {
    StoreSetup([](TSetup& setup) {
      setup.Interval = 60;  // no pass of the interval's own while the test runs
      AddDestination(setup, "D", "Destination", "to@example.net", "127.0.0.1").Port = kRefusingPort;
      for (const char* key : {"A", "B", "P"})
        AddMailbox(setup, key, key, "127.0.0.1", "D").Port = kRefusingPort;
      setup.POP3Accounts.FindByKey("P")->Paused = true;
    });
    QCOMPARE(RequestRun(""), platform::ERROR_SERVICE_DOES_NOT_EXIST);
    QCOMPARE(QString::fromStdString(RunRequestText(platform::ERROR_SERVICE_DOES_NOT_EXIST)),
             QString("Kestrin Service is not installed."));
    TInstalledService service;
    QCOMPARE(RequestRun("A"), platform::ERROR_SERVICE_NOT_ACTIVE);
    QVERIFY(service.Start());
    QVERIFY(PassesReach("A", 1));  // the pass at start
    QVERIFY(PassesReach("B", 1));

    QCOMPARE(RequestRun(""), platform::ERROR_SUCCESS);
    QVERIFY(PassesReach("A", 2));
    QVERIFY(PassesReach("B", 2));

    QCOMPARE(RequestRun("A"), platform::ERROR_SUCCESS);
    QVERIFY(PassesReach("A", 3));
    // B's requests after it, each a pass of B alone: A's request was taken, and ran once.
    for (const int32_t b : {3, 4}) {
      QCOMPARE(RequestRun("B"), platform::ERROR_SUCCESS);
      QVERIFY(PassesReach("B", b));
    }
    QCOMPARE(Passes("A"), 3);

    // The paused mailbox: no pass at start, none for every mailbox, none for itself.
    QCOMPARE(RequestRun("P"), platform::ERROR_SUCCESS);
    QCOMPARE(RequestRun(""), platform::ERROR_SUCCESS);
    QVERIFY(PassesReach("B", 5));
    QVERIFY(PassesReach("A", 4));
    QCOMPARE(RequestRun("B"), platform::ERROR_SUCCESS);
    QVERIFY(PassesReach("B", 6));
    QCOMPARE(Passes("P"), 0);
  }
};

// Picks the action of the context menu that shows next, by its text (without the '&').
void ChooseFromMenu(const QString& text) {
  QTimer::singleShot(0, [text] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu) qFatal("no menu is showing");
    for (QAction* action : menu->actions())
      if (action->text().remove('&') == text) {
        if (!action->isEnabled()) qFatal("%s is disabled", qPrintable(text));
        action->trigger();
      }
    menu->close();
  });
}

// The row of the list whose first column starts with the name.
QTreeWidgetItem* Row(QTreeWidget& list, const QString& name) {
  for (int i = 0; i < list.topLevelItemCount(); ++i)
    if (list.topLevelItem(i)->text(0).startsWith(name)) return list.topLevelItem(i);
  return nullptr;
}

void OpenMenuOn(QTreeWidget& list, const QString& name) {
  QTreeWidgetItem* row = Row(list, name);
  if (!row) qFatal("no row %s", qPrintable(name));
  emit list.customContextMenuRequested(list.visualItemRect(row).center());
}

class TRunNowWindowTest : public QObject, private TWindowTestState {
  Q_OBJECT

 private slots:
  void init() { Begin(); }
  void cleanup() { End(); }

  // The window's Run now (the Service page's button, a mailbox row's menu) and Pause, with the
  // real service: each Run now is one pass of what it names; a paused mailbox, once applied, is
  // "(paused)" in the list, "Paused" on the activity page, and gets no pass.
  void windowRunsNowAndPauses() {
    StoreSetup([](TSetup& setup) {
      setup.Interval = 60;
      AddDestination(setup, "D", "Destination", "to@example.net", "127.0.0.1").Port = kRefusingPort;
      for (const char* key : {"A", "B"})
        AddMailbox(setup, key, key, "127.0.0.1", "D").Port = kRefusingPort;
    });
    TInstalledService service;
    QVERIFY(service.Start());
    QVERIFY(PassesReach("A", 1));
    QVERIFY(PassesReach("B", 1));
    TfMain window(folder());
    window.show();
    auto& pages = Control<QTabWidget>(window, "pgMain");
    pages.setCurrentWidget(&Control<QWidget>(window, "tsService"));
    auto& run = Control<QPushButton>(window, "btnRunNow");
    QTRY_VERIFY(run.isEnabled());
    run.click();
    QVERIFY(PassesReach("A", 2));
    QVERIFY(PassesReach("B", 2));

    auto& mailboxes = Control<QTreeWidget>(window, "lvPOP3");
    pages.setCurrentWidget(&Control<QWidget>(window, "tsPOP3"));
    ChooseFromMenu("Run now");
    OpenMenuOn(mailboxes, "A");
    QVERIFY(PassesReach("A", 3));
    QCOMPARE(Passes("B"), 2);

    ChooseFromMenu("Pause");
    OpenMenuOn(mailboxes, "B");
    QCOMPARE(Row(mailboxes, "B")->text(0), QString("B (paused)"));
    QVERIFY(Control<QPushButton>(window, "btnApply").isEnabled());
    Control<QPushButton>(window, "btnApply").click();
    {
      TSetup stored;
      stored.Load();
      QVERIFY(stored.POP3Accounts.FindByKey("B")->Paused);
      QVERIFY(!stored.POP3Accounts.FindByKey("A")->Paused);
    }
    // The save restarted the service, whose start passes A alone.
    QVERIFY(PassesReach("A", 4));
    pages.setCurrentWidget(&Control<QWidget>(window, "tsActivity"));
    auto& activity = Control<QTreeWidget>(window, "lvActivity");
    QTRY_VERIFY(Row(activity, "B") && Row(activity, "B")->text(1) == "Paused");
    QTRY_VERIFY(run.isEnabled());
    run.click();
    QVERIFY(PassesReach("A", 5));
    QCOMPARE(Passes("B"), 2);
    // The paused mailbox's own Run now is not offered; Resume is, and applied it works again.
    ChooseFromMenu("Resume");
    OpenMenuOn(activity, "B");
    QCOMPARE(Row(mailboxes, "B")->text(0), QString("B"));
    Control<QPushButton>(window, "btnApply").click();
    QVERIFY(PassesReach("B", 3));
  }
};

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  TRunNowTest run_now;
  TRunNowWindowTest window;
  return QTest::qExec(&run_now, argc, argv) | QTest::qExec(&window, argc, argv);
}
#include "run_now_test.moc"
