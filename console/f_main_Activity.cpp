// TfMain's activity page: a row per mailbox from its activity records while the service runs,
// refreshed every kActivityRefreshMs while the page shows, with the failures in view and cut
// texts and the last failures in tooltips; the selected rows copied or their failures shown in
// a window of their own; and the event log beside the window.
#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLocale>
#include <QPlainTextEdit>
#include <QTreeWidget>
#include <QVBoxLayout>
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
    // A long mailbox name is cut (whole in its tooltip) rather than push the others away.
    if (list.columnWidth(0) > kActivityAccountMaxWidth)
      list.setColumnWidth(0, kActivityAccountMaxWidth);
    FActivityColumnsSized = true;
  }
  if (FActivityColumnsSized && !FActivityColumnsFitted && list.isVisible()) {
    FitActivityColumns();
    FActivityColumnsFitted = true;
  }
  list.setUpdatesEnabled(true);
}

void TfMain::FitActivityColumns() {
  // Status takes the room the other columns leave: it stretches with the window and gives way
  // (to no less than kActivityStatusMinWidth) so that the failure columns stay in view.
  QHeaderView& header = *ui->lvActivity->header();
  int others = 0;
  for (int column = 0; column < header.count(); ++column)
    if (column != kActivityStatusColumn) others += header.sectionSize(column);
  header.resizeSection(
      kActivityStatusColumn,
      std::max(kActivityStatusMinWidth, ui->lvActivity->viewport()->width() - others));
  for (int i = 0; i < ui->lvActivity->topLevelItemCount(); ++i)
    SetActivityToolTips(*ui->lvActivity->topLevelItem(i));
}

QString TfMain::SelectedActivityText(bool with_columns) const {
  const QTreeWidget& list = *ui->lvActivity;
  QStringList blocks;
  for (int i = 0; i < list.topLevelItemCount(); ++i) {
    const QTreeWidgetItem* item = list.topLevelItem(i);
    if (!item->isSelected()) continue;
    QStringList lines;
    if (with_columns) {
      QStringList cells;
      for (int visual = 0; visual < list.columnCount(); ++visual)
        cells << item->text(list.header()->logicalIndex(visual));
      lines << cells.join('\t');
    } else {
      lines << item->text(0);
    }
    const QString failures = item->data(0, kFailureRole).toString();
    lines << (failures.isEmpty() ? QStringLiteral("No failures recorded.") : failures);
    blocks << lines.join('\n');
  }
  return blocks.join(QStringLiteral("\n\n"));
}

void TfMain::CopyActivity() {
  const QString text = SelectedActivityText(true);
  if (!text.isEmpty()) QGuiApplication::clipboard()->setText(text);
}

void TfMain::ShowFailureDetails() {
  const QString text = SelectedActivityText(false);
  if (text.isEmpty()) return;
  if (!FFailureDetails) {
    FFailureDetails = new QDialog(this);
    FFailureDetails->setObjectName("fFailureDetails");
    FFailureDetails->setWindowTitle(QStringLiteral("Failures"));
    auto* layout = new QVBoxLayout(FFailureDetails);
    auto* details = new QPlainTextEdit(FFailureDetails);
    details->setObjectName("mFailures");
    details->setReadOnly(true);
    details->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    details->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    layout->addWidget(details);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, FFailureDetails);
    connect(buttons, &QDialogButtonBox::rejected, FFailureDetails, &QDialog::reject);
    layout->addWidget(buttons);
    FFailureDetails->resize(kFailureDetailsSize);
  }
  FFailureDetails->findChild<QPlainTextEdit*>("mFailures")->setPlainText(text);
  FFailureDetails->show();
  FFailureDetails->raise();
  FFailureDetails->activateWindow();
}

void TfMain::FillActivityItem(QTreeWidgetItem& item, const TPOP3Account& account) {
  TActivityState state;
  TActivityCounters counters;
  int32_t held = 0;
  {
    TActivity reader(account.Key);
    state = reader.ReadState();
    counters = reader.ReadCounters();
    held = reader.ReadHeldCount();
  }
  const TFailureRecord failures = ReadFailureRecord(account.Key);
  const TActivityRow row =
      ActivityRowTexts(state, counters, LatestFailureText(failures), platform::Now(), QLocale());
  item.setText(0, QString::fromStdString(account.Name));
  for (int i = 0; i < row.texts.size(); ++i) item.setText(i + 1, row.texts[i]);
  item.setText(kActivityMessagesColumn, MessagesWithHeld(item.text(kActivityMessagesColumn), held));
  // The service leaves a mailbox paused in the store alone.
  if (const TPOP3Account* stored = FStoredSetup->POP3Accounts.FindByKey(account.Key);
      stored && stored->Paused && !state.Active)
    item.setText(kActivityStatusColumn, QStringLiteral("Paused"));
  item.setIcon(0, ilstStateIcons[row.picture]);
  item.setData(0, kFailureRole, FailureToolTip(failures, QLocale()));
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
