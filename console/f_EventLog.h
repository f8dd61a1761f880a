// TfEventLog, the service's own entries in the event log: newest first, each with its type's
// picture, its date and time and its text, filtered by type ("All entries", "Errors", "Warnings",
// "Information"). It reads the same log the service writes (platform/eventlog), entries of the
// service's source (kServiceName) only, and reads it again every second while it is shown; the
// list is rebuilt only when the newest entry or the filter changed. A log that cannot be read is
// said in the dialog instead of the entries. Not modal: it stays open beside the main window.
// The type and date-and-time columns are as wide as their texts; the text column takes the rest,
// each row's whole text in its tooltip. A rebuild keeps the selected entry, and for a reader who
// has scrolled down the entry at the top of the view, so that new entries arriving above do not
// move the list under the reader.
//
// "Find:" keeps the entries whose text holds every word typed (letter case aside); with no entry
// to show, the dialog says "No entries". Several entries can be selected; Copy (and Ctrl+C in
// the list) puts them on the clipboard, one line each: type, date and time, and the whole text,
// tab-separated.
//
// EventTypeForFilter(index): the event type an item of the filter box stands for; none for "All".
// EntryMatches(text, search): text holds every blank-separated word of search, letter case aside
//   (every text matches an empty search).
// EventTypeName(type): "Error", "Warning" or "Information" (the type's number otherwise).
// Window thread only.
#pragma once

#include <QDialog>
#include <cstdint>
#include <memory>
#include <optional>

class QTimer;

namespace Ui {
class TfEventLog;
}

namespace kestrin {

std::optional<uint16_t> EventTypeForFilter(int index);
QString EventTypeName(uint16_t type);
bool EntryMatches(const QString& text, const QString& search);

class TfEventLog : public QDialog {
  Q_OBJECT
 public:
  explicit TfEventLog(QWidget* parent);
  ~TfEventLog() override;

 public slots:
  void Refresh();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void CopySelected();

  std::unique_ptr<Ui::TfEventLog> ui;
  QTimer* tmRefresh;
  int64_t FShownNewest = -1;
  int FShownFilter = -1;
  QString FShownSearch;
};

}  // namespace kestrin
