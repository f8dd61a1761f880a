// The Service page against the real KestrinSvc whose store lives on a small ext4 file system the
// test mounts (root only): the disk turns read-only by an error of its own under the running
// service. Labelled "slow" with the other disk tests.
#include <QLabel>
#include <QTabWidget>
#include <fstream>
#include <string>

#include "common/u_RunNow.h"
#include "console/f_main.h"
#include "platform/scm/service_record.h"
#include "tests/console/console_test_support.h"
#include "tests/console/installed_service.h"
#include "tests/support/real_servers.h"
#include "tests/support/small_filesystem.h"

using namespace kestrin;
using namespace kestrin::testing;

namespace {

constexpr int kUiWaitMs = 30000;

// KESTRIN_ROOT names `path` while it lives, the test's own root again after.
class TRootAt {
 public:
  explicit TRootAt(const std::string& path) : FPrevious(qgetenv("KESTRIN_ROOT")) {
    qputenv("KESTRIN_ROOT", QByteArray::fromStdString(path));
  }
  ~TRootAt() { qputenv("KESTRIN_ROOT", FPrevious); }
  TRootAt(const TRootAt&) = delete;
  TRootAt& operator=(const TRootAt&) = delete;

 private:
  QByteArray FPrevious;
};

}  // namespace

class TStoreDiskTest : public QObject, private TWindowTestState {
  Q_OBJECT

 private slots:
  void init() { Begin(); }
  void cleanup() { End(); }

  // The disk that holds the store (and the service's run folder) turns read-only by an error of
  // its own under the running service: nothing can be written there, the service's health file
  // still says "writable", and the page shows what the service holds in memory: "Started" and,
  // below it, that the service cannot write its store.
  void storeTurnedReadOnlyIsShown() {
    if (const std::string missing = SmallFileSystem::Missing(); !missing.empty()) {
      if (InCi()) QFAIL(missing.c_str());
      QSKIP(missing.c_str());
    }
    SmallFileSystem disk(16 * 1024);
    const TRootAt store_on_disk(disk.path());
    TInstalledService service;
    QVERIFY(service.Start());
    TfMain window(folder());
    window.show();
    Control<QTabWidget>(window, "pgMain").setCurrentIndex(2);
    auto& status = Control<QLabel>(window, "lStatus");
    QTRY_COMPARE_WITH_TIMEOUT(status.text(), QString("Started"), kUiWaitMs);

    QVERIFY(disk.BreakDown());
    // A pass finds the store unwritable, with or without mail waiting.
    QCOMPARE(RequestRun(""), 0u);
    const std::string told =
        "Started\nThe service cannot write its store: Cannot write the store " + disk.path() + ": ";
    QTRY_VERIFY_WITH_TIMEOUT(status.text().startsWith(QString::fromStdString(told)), kUiWaitMs);
    QVERIFY2(status.text().endsWith("; no message is sent until it can be written"),
             qPrintable(status.text()));
    std::ifstream health(platform::RunFolder(disk.path(), "KestrinSvc") + "/store");
    std::string word;
    std::getline(health, word);
    QCOMPARE(word, std::string("writable"));
  }
};

QTEST_MAIN(TStoreDiskTest)
#include "store_disk_test.moc"
