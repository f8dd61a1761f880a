// Run now against the real KestrinSvc installed in a temporary KESTRIN_ROOT: RequestRun (the
// function the window's "Run now" and kestrinctl's run both call) makes the running service start
// one pass at once, for every mailbox or for the one asked for, and none for a paused mailbox.
// Each mailbox's server refuses the connection, so each pass is one failure in its record.
#include <QTest>

#include <chrono>
#include <string>
#include <thread>

#include "common/u_Activity.h"
#include "common/u_RunNow.h"
#include "platform/errors/errors.h"
#include "tests/console/console_test_support.h"
#include "tests/console/installed_service.h"

using namespace kestrin;
using namespace kestrin::testing;

namespace {

// A port on loopback where nothing listens: every connection is refused at once.
constexpr int32_t kRefusingPort = 1;

int32_t Passes(const std::string& key) { return TActivity(key).ReadCounters().FailureCount; }

// Waits (bounded) until the mailbox's record shows the number of passes.
bool PassesReach(const std::string& key, int32_t passes) {
  const auto deadline = std::chrono::steady_clock::now() + TInstalledService::kStateWait;
  while (Passes(key) < passes) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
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
      AddDestination(setup, "D", "Destination", "to@example.net", "127.0.0.1").Port =
          kRefusingPort;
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

QTEST_MAIN(TRunNowTest)
#include "run_now_test.moc"
