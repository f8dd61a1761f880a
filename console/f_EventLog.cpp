#include "console/f_EventLog.h"

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLocale>
#include <QScrollBar>
#include <QSet>
#include <QStyle>
#include <QTimer>
#include <algorithm>
#include <exception>

#include "common/u_Product.h"
#include "console/u_Accelerators.h"
#include "console/u_ButtonFocus.h"
#include "console/u_FailureRecord.h"
#include "platform/control_text.h"
#include "platform/eventlog/eventlog.h"
#include "ui_f_EventLog.h"

namespace kestrin {

namespace {
constexpr int kRefreshMs = 1000;
// Where a row keeps the number of its entry, by which it is found again after a rebuild, and
// its whole text, lines kept, for a copy.
constexpr int kRecordRole = Qt::UserRole;
constexpr int kTextRole = Qt::UserRole + 1;

QTreeWidgetItem* RowOfRecord(QTreeWidget& list, const QVariant& record) {
  if (!record.isValid()) return nullptr;
  for (int i = 0; i < list.topLevelItemCount(); ++i)
    if (list.topLevelItem(i)->data(0, kRecordRole) == record) return list.topLevelItem(i);
  return nullptr;
}
}  // namespace

std::optional<uint16_t> EventTypeForFilter(int index) {
  switch (index) {
    case 1:
      return platform::EVENTLOG_ERROR_TYPE;
    case 2:
      return platform::EVENTLOG_WARNING_TYPE;
    case 3:
      return platform::EVENTLOG_INFORMATION_TYPE;
    default:
      return std::nullopt;
  }
}

bool EntryMatches(const QString& text, const QString& search) {
  for (const QString& word : search.split(' ', Qt::SkipEmptyParts))
    if (!text.contains(word, Qt::CaseInsensitive)) return false;
  return true;
}

QString EventTypeName(uint16_t type) {
  switch (type) {
    case platform::EVENTLOG_ERROR_TYPE:
      return QStringLiteral("Error");
    case platform::EVENTLOG_WARNING_TYPE:
      return QStringLiteral("Warning");
    case platform::EVENTLOG_INFORMATION_TYPE:
      return QStringLiteral("Information");
    default:
      return QString::number(type);
  }
}

TfEventLog::TfEventLog(QWidget* parent)
    : QDialog(parent), ui(std::make_unique<Ui::TfEventLog>()), tmRefresh(new QTimer(this)) {
  ui->setupUi(this);
  setObjectName("fEventLog");
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  new TAccelerators(this);
  ShowButtonFocus(*this);
  // The type and the time are never cut; the text takes the rest and shows whole in its tooltip.
  ui->lvEvents->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  ui->lvEvents->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  ui->lvEvents->header()->setStretchLastSection(true);
  ui->lvEvents->setIconSize(QSize(16, 16));
  tmRefresh->setObjectName("tmRefresh");
  tmRefresh->setInterval(kRefreshMs);
  connect(tmRefresh, &QTimer::timeout, this, &TfEventLog::Refresh);
  connect(ui->cType, &QComboBox::currentIndexChanged, this, &TfEventLog::Refresh);
  connect(ui->eSearch, &QLineEdit::textChanged, this, &TfEventLog::Refresh);
  connect(ui->btnClose, &QPushButton::clicked, this, &QDialog::close);
  connect(ui->btnCopy, &QPushButton::clicked, this, &TfEventLog::CopySelected);
  connect(ui->lvEvents, &QTreeWidget::itemSelectionChanged, this,
          [this] { ui->btnCopy->setEnabled(!ui->lvEvents->selectedItems().isEmpty()); });
  ui->btnCopy->setEnabled(false);
  ui->lvEvents->installEventFilter(this);
}

bool TfEventLog::eventFilter(QObject* watched, QEvent* event) {
  // Ctrl+C copies every selected entry, not only the cell at the cursor.
  if (watched == ui->lvEvents && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->matches(QKeySequence::Copy)) {
    CopySelected();
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

void TfEventLog::CopySelected() {
  QStringList lines;
  const QTreeWidget& list = *ui->lvEvents;
  for (int i = 0; i < list.topLevelItemCount(); ++i) {
    const QTreeWidgetItem* row = list.topLevelItem(i);
    if (!row->isSelected()) continue;
    lines << QStringList{row->text(0), row->text(1), row->data(2, kTextRole).toString()}.join('\t');
  }
  if (!lines.isEmpty()) QGuiApplication::clipboard()->setText(lines.join('\n'));
}

TfEventLog::~TfEventLog() = default;

void TfEventLog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  Refresh();
  tmRefresh->start();
}

void TfEventLog::hideEvent(QHideEvent* event) {
  tmRefresh->stop();
  QDialog::hideEvent(event);
}

void TfEventLog::Refresh() {
  platform::EventFilter filter;
  filter.source = kServiceName;
  filter.type = EventTypeForFilter(ui->cType->currentIndex());
  std::vector<platform::EventRecord> entries;
  try {
    entries = platform::ReadEvents(filter);
  } catch (const std::exception& error) {
    ui->lProblem->setText(QStringLiteral("The event log cannot be read: %1").arg(error.what()));
    ui->lProblem->show();
    return;
  }
  ui->lProblem->hide();
  const int64_t newest = entries.empty() ? 0 : entries.back().record;
  const QString search = ui->eSearch->text().trimmed();
  if (newest == FShownNewest && ui->cType->currentIndex() == FShownFilter && search == FShownSearch)
    return;
  // A reader who scrolled down keeps the entries in view where new ones arrive above them; one at
  // the top sees the new ones come in. The selected entries stay selected, so that a copy being
  // made is not undone by an entry the service writes meanwhile. A new filter starts at the top.
  QTreeWidget& list = *ui->lvEvents;
  const bool same_filter = ui->cType->currentIndex() == FShownFilter && search == FShownSearch;
  QVariant top_record, current_record;
  QSet<qlonglong> selected_records;
  if (same_filter) {
    if (list.verticalScrollBar()->value() > 0)
      if (const QTreeWidgetItem* top = list.itemAt(QPoint(1, 1)))
        top_record = top->data(0, kRecordRole);
    if (const QTreeWidgetItem* current = list.currentItem())
      current_record = current->data(0, kRecordRole);
    for (const QTreeWidgetItem* row : list.selectedItems())
      selected_records.insert(row->data(0, kRecordRole).toLongLong());
  }
  FShownNewest = newest;
  FShownFilter = ui->cType->currentIndex();
  FShownSearch = search;

  const QIcon icons[] = {style()->standardIcon(QStyle::SP_MessageBoxCritical),
                         style()->standardIcon(QStyle::SP_MessageBoxWarning),
                         style()->standardIcon(QStyle::SP_MessageBoxInformation)};
  const QLocale locale;
  QList<QTreeWidgetItem*> rows;
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(entry->time.time_since_epoch())
            .count());
    const QString text = QString::fromStdString(platform::EscapeControls(entry->text)).trimmed();
    if (!EntryMatches(text, search)) continue;
    auto* row = new QTreeWidgetItem(
        QStringList{EventTypeName(entry->type), locale.toString(when, QLocale::ShortFormat),
                    QString(text).replace(QLatin1Char('\n'), QLatin1Char(' '))});
    row->setToolTip(2, PlainToolTip(text));
    row->setData(2, kTextRole, text);
    row->setData(0, kRecordRole, QVariant::fromValue<qlonglong>(entry->record));
    switch (entry->type) {
      case platform::EVENTLOG_ERROR_TYPE:
        row->setIcon(0, icons[0]);
        break;
      case platform::EVENTLOG_WARNING_TYPE:
        row->setIcon(0, icons[1]);
        break;
      default:
        row->setIcon(0, icons[2]);
        break;
    }
    rows << row;
  }
  list.setUpdatesEnabled(false);
  list.clear();
  list.addTopLevelItems(rows);
  if (QTreeWidgetItem* current = RowOfRecord(list, current_record))
    list.setCurrentItem(current, 0, QItemSelectionModel::NoUpdate);
  for (QTreeWidgetItem* row : rows)
    if (selected_records.contains(row->data(0, kRecordRole).toLongLong())) row->setSelected(true);
  if (QTreeWidgetItem* top = RowOfRecord(list, top_record))
    list.scrollToItem(top, QAbstractItemView::PositionAtTop);
  else
    list.scrollToTop();
  list.setUpdatesEnabled(true);
  ui->lNoEntries->setVisible(rows.isEmpty());
}

}  // namespace kestrin
