// The window as run by a user who may read the registry store but not change it. The Service
// page test starts it as another user in the root it prepared (KESTRIN_ROOT) and compares what
// it prints: one "name: value" line for each thing the window shows, the interval after keys were
// typed into its box, the state shown after Stop was clicked, whether the event log shows the
// service's entries, what OK did, and every message box the window raised. Not a test on its own.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>
#include <cstdio>

#include "console/f_main.h"
#include "console/u_Pictures.h"
#include "tests/console/console_test_support.h"

using namespace kestrin;
using namespace kestrin::testing;

namespace {

// The index of the state picture the page shows, or "none".
QString PictureShown(TfMain& window) {
  const QImage shown = Control<QLabel>(window, "imgServiceStatus").pixmap().toImage();
  for (std::size_t index = 0; index < StateIcons().size(); ++index)
    if (!shown.isNull() && shown == StateIcons()[index].pixmap(16, 16).toImage())
      return QString::number(index);
  return "none";
}

QString Enabled(const QWidget& control) { return control.isEnabled() ? "enabled" : "disabled"; }

void Print(const QString& name, const QString& value) {
  std::printf("%s: %s\n", qPrintable(name), qPrintable(value));
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  TMessageScript messages;
  {
    TfMain window(QCoreApplication::applicationDirPath());
    window.show();
    Control<QTabWidget>(window, "pgMain").setCurrentIndex(2);
    auto& stop = Control<QPushButton>(window, "btnServiceStop");
    Print("status", Control<QLabel>(window, "lStatus").text());
    Print("picture", PictureShown(window));
    Print("start", Enabled(Control<QPushButton>(window, "btnServiceStart")));
    Print("stop", Enabled(stop));
    Print("interval", QString::number(Control<QSpinBox>(window, "seTimeInterval").value()));
    Print("destinations",
          QString::number(Control<QTreeWidget>(window, "lvSMTP").topLevelItemCount()));
    Print("notice", Control<QLabel>(window, "lReadOnly").isVisible() ? "shown" : "hidden");
    Print("add", Enabled(Control<QPushButton>(window, "btnAddSMTP")));
    auto& destinations = Control<QTreeWidget>(window, "lvSMTP");
    destinations.setCurrentItem(destinations.topLevelItem(0));
    Print("properties", Enabled(Control<QPushButton>(window, "btnEditSMTP")));
    Print("delete", Enabled(Control<QPushButton>(window, "btnDeleteSMTP")));
    WhenModal([](QDialog& dialog) {
      Print("properties ok", Enabled(Control<QPushButton>(dialog, "btnOK")));
      dialog.reject();
    });
    Control<QPushButton>(window, "btnEditSMTP").click();
    auto& interval = Control<QSpinBox>(window, "seTimeInterval");
    interval.setFocus();
    interval.selectAll();
    QTest::keyClicks(&interval, "9");
    QTest::keyClick(&interval, Qt::Key_Up);
    Print("interval after typing", QString::number(interval.value()));
    interval.setValue(8);
    Print("apply after a change", Enabled(Control<QPushButton>(window, "btnApply")));
    stop.click();
    Print("status after stop", Control<QLabel>(window, "lStatus").text());
    Control<QTabWidget>(window, "pgMain").setCurrentIndex(3);
    Control<QPushButton>(window, "btnEventLog").click();
    auto* log = window.findChild<QDialog*>("fEventLog");
    const int entries = log ? Control<QTreeWidget>(*log, "lvEvents").topLevelItemCount() : 0;
    Print("event log", entries > 0 && !Control<QLabel>(*log, "lProblem").isVisible()
                           ? "entries shown"
                           : "no entries");
    if (log) log->close();
    Control<QPushButton>(window, "btnOK").click();
    Print("ok", window.isVisible() ? "window stays open" : "window closed");
  }
  for (const TMessageRequest& shown : messages.shown) Print("message", shown.text);
  return 0;
}
