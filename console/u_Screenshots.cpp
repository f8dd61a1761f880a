#include "console/u_Screenshots.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <cstdio>

#include "console/f_EventLog.h"
#include "console/f_main.h"
#include "console/u_AccountTest.h"

namespace kestrin {

namespace {

bool Save(QWidget& widget, const QString& file) {
  if (widget.grab().save(file)) return true;
  std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
  return false;
}

template <class T>
T& Find(QObject& form, const char* name) {
  T* control = form.findChild<T*>(name);
  if (!control) qFatal("no control %s", name);
  return *control;
}

// How long a picture waits for the dialog's Test before it shows it still testing.
constexpr int kTestWaitMs = 30000;

// Runs the dialog's Test and waits until it reports, for at most kTestWaitMs.
void RunTest(QWidget& dialog) {
  auto* test = dialog.findChild<TAccountTest*>();
  if (!test) return;
  QEventLoop wait;
  QObject::connect(test, &TAccountTest::Finished, &wait, &QEventLoop::quit);
  QTimer::singleShot(kTestWaitMs, &wait, &QEventLoop::quit);
  Find<QPushButton>(dialog, "btnTest").click();
  wait.exec();
}

// Opens a dialog through its page's buttons, runs its Test, saves it, then cancels it.
bool SaveDialog(TfMain& window, const char* list, const char* edit, const char* add,
                const QString& file) {
  bool saved = false;
  QTimer::singleShot(0, [&] {
    QWidget* dialog = QApplication::activeModalWidget();
    if (!dialog) return;
    QApplication::processEvents();
    RunTest(*dialog);
    saved = Save(*dialog, file);
    QMetaObject::invokeMethod(dialog, "reject");
  });
  auto& rows = Find<QTreeWidget>(window, list);
  if (rows.topLevelItemCount() > 0) {
    rows.setCurrentItem(rows.topLevelItem(0));
    Find<QPushButton>(window, edit).click();
  } else {
    Find<QPushButton>(window, add).click();
  }
  return saved;
}

}  // namespace

bool SaveScreenshots(TfMain& window, const QString& folder) {
  const QDir target(folder);
  if (!QDir().mkpath(target.path())) {
    std::fprintf(stderr, "cannot create %s\n", qPrintable(folder));
    return false;
  }
  auto& pages = Find<QTabWidget>(window, "pgMain");
  const char* names[] = {"destinations", "mailboxes", "service", "activity", "about"};
  bool ok = true;
  for (int page = 0; page < pages.count(); ++page) {
    pages.setCurrentIndex(page);
    QApplication::processEvents();
    ok = Save(window, target.filePath(QStringLiteral("main-%1.png").arg(names[page]))) && ok;
  }
  pages.setCurrentIndex(3);
  Find<QPushButton>(window, "btnEventLog").click();
  if (auto* log = window.findChild<TfEventLog*>()) {
    QApplication::processEvents();
    ok = Save(*log, target.filePath("dialog-eventlog.png")) && ok;
    log->close();
  }
  pages.setCurrentIndex(0);
  ok = SaveDialog(window, "lvSMTP", "btnEditSMTP", "btnAddSMTP",
                  target.filePath("dialog-smtp.png")) &&
       ok;
  pages.setCurrentIndex(1);
  ok =
      SaveDialog(window, "lvPOP3", "btnEditPOP", "btnAddPOP", target.filePath("dialog-pop3.png")) &&
      ok;
  pages.setCurrentIndex(0);
  return ok;
}

}  // namespace kestrin
