// TfMain's activity page: a row per mailbox from its activity records while the service runs,
// refreshed every kActivityRefreshMs while the page shows, with the failures in view and cut
// texts and the last failures in tooltips; and the event log beside the window.
#include <QHeaderView>
#include <QLocale>
#include <QTreeWidget>
#include <set>

#include "common/u_Activity.h"
#include "console/f_EventLog.h"
#include "console/f_main.h"
#include "console/f_main_Lists.h"
#include "console/u_ActivityView.h"
#include "console/u_FailureRecord.h"
#include "ui_f_main.h"

namespace kestrin {

void TfMain::RefreshActivity() {
  QTreeWidget& list = *ui->lvActivity;
  if (!FService->Running()) {
    list.hide();
    return;
  }
  list.show();
  list.setUpdatesEnabled(false);
  std::set<std::string, TAccountKeyLess> keys;
  for (const TPOP3Account& mailbox : FSetup->POP3Accounts) keys.insert(mailbox.Key);
  for (auto entry = FActivityItems->begin(); entry != FActivityItems->end();) {
    if (keys.count(entry->first)) {
      ++entry;
      continue;
    }
    delete entry->second;
    entry = FActivityItems->erase(entry);
  }
  bool added_rows = false;
  for (const TPOP3Account& account : FSetup->POP3Accounts) {
    auto [entry, added] = FActivityItems->try_emplace(account.Key, nullptr);
    if (!added) {
      FillActivityItem(*entry->second, account);
      continue;
    }
    auto* item = new TListItem;
    for (int column = 0; column < static_cast<int>(std::size(kActivityColumns)); ++column)
      item->setTextAlignment(column, kActivityColumns[column].alignment | Qt::AlignVCenter);
    FillActivityItem(*item, account);
    list.addTopLevelItem(item);
    entry->second = item;
    added_rows = true;
  }
  // Changed captions keep their rows in order as they change; new rows are put in place here.
  if (added_rows) list.sortItems(0, Qt::AscendingOrder);
  // The first rows size the columns to what they show; later the user's widths stay.
  if (added_rows && !FActivityColumnsSized) {
    for (int column = 0; column < static_cast<int>(std::size(kActivityColumns)); ++column) {
      list.resizeColumnToContents(column);
      if (list.columnWidth(column) < kActivityColumns[column].width)
        list.setColumnWidth(column, kActivityColumns[column].width);
    }
    FActivityColumnsSized = true;
  }
  if (FActivityColumnsSized && !FActivityColumnsFitted && list.isVisible()) {
    KeepFailuresInView();
    FActivityColumnsFitted = true;
    for (int i = 0; i < list.topLevelItemCount(); ++i) SetActivityToolTips(*list.topLevelItem(i));
  }
  list.setUpdatesEnabled(true);
}

void TfMain::KeepFailuresInView() {
  QHeaderView& header = *ui->lvActivity->header();
  const int right = header.sectionPosition(kActivityLastFailureColumn) +
                    header.sectionSize(kActivityLastFailureColumn);
  const int overflow = right - ui->lvActivity->viewport()->width();
  if (overflow <= 0) return;
  header.resizeSection(kActivityStatusColumn,
                       std::max(kActivityStatusMinWidth,
                                header.sectionSize(kActivityStatusColumn) - overflow));
}

void TfMain::FillActivityItem(QTreeWidgetItem& item, const TPOP3Account& account) {
  TActivityState state;
  TActivityCounters counters;
  {
    TActivity reader(account.Key);
    state = reader.ReadState();
    counters = reader.ReadCounters();
  }
  const TActivityRow row = ActivityRowTexts(state, counters, platform::Now(), QLocale());
  item.setText(0, QString::fromStdString(account.Name));
  for (int i = 0; i < row.texts.size(); ++i) item.setText(i + 1, row.texts[i]);
  // The service leaves a mailbox paused in the store alone.
  if (const TPOP3Account* stored = FStoredSetup->POP3Accounts.FindByKey(account.Key);
      stored && stored->Paused && !state.Active)
    item.setText(kActivityStatusColumn, QStringLiteral("Paused"));
  item.setIcon(0, ilstStateIcons[row.picture]);
  item.setData(0, kFailureRole, FailureToolTip(ReadFailureRecord(account.Key), QLocale()));
  SetActivityToolTips(item);
}

void TfMain::SetActivityToolTips(QTreeWidgetItem& item) {
  const QTreeWidget& list = *ui->lvActivity;
  const QString failure = item.data(0, kFailureRole).toString();
  for (int column = 0; column < list.columnCount(); ++column) {
    const QString text = item.text(column);
    int room = list.header()->sectionSize(column) - kCellMargins;
    if (column == 0) room -= list.iconSize().width();
    const bool fits = QFontMetrics(list.font()).horizontalAdvance(text) <= room;
    item.setToolTip(column, CellToolTip(text, fits, failure));
  }
}

void TfMain::timeUpdateTimer() { RefreshActivity(); }

void TfMain::btnEventLogClick() {
  if (!FEventLog) FEventLog = new TfEventLog(this);
  FEventLog->show();
  FEventLog->raise();
  FEventLog->activateWindow();
}

}  // namespace kestrin
