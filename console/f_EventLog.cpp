#include "console/f_EventLog.h"

#include <QDateTime>
#include <QHeaderView>
#include <QLocale>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <algorithm>
#include <exception>

#include "common/u_Product.h"
#include "console/u_Accelerators.h"
#include "console/u_FailureRecord.h"
#include "platform/control_text.h"
#include "console/u_ButtonFocus.h"
#include "platform/eventlog/eventlog.h"
#include "ui_f_EventLog.h"

namespace kestrin {

namespace {
constexpr int kRefreshMs = 1000;
// Where a row keeps the number of its entry, by which it is found again after a rebuild.
constexpr int kRecordRole = Qt::UserRole;

QTreeWidgetItem* RowOfRecord(QTreeWidget& list, const QVariant& record) {
  if (!record.isValid()) return nullptr;
  for (int i = 0; i < list.topLevelItemCount(); ++i)
    if (list.topLevelItem(i)->data(0, kRecordRole) == record) return list.topLevelItem(i);
  return nullptr;
}
}  // namespace

std::optional<uint16_t> EventTypeForFilter(int index) {
  switch (index) {
    case 1: return platform::EVENTLOG_ERROR_TYPE;
    case 2: return platform::EVENTLOG_WARNING_TYPE;
    case 3: return platform::EVENTLOG_INFORMATION_TYPE;
    default: return std::nullopt;
  }
}

QString EventTypeName(uint16_t type) {
  switch (type) {
    case platform::EVENTLOG_ERROR_TYPE: return QStringLiteral("Error");
    case platform::EVENTLOG_WARNING_TYPE: return QStringLiteral("Warning");
    case platform::EVENTLOG_INFORMATION_TYPE: return QStringLiteral("Information");
    default: return QString::number(type);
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
  connect(ui->btnClose, &QPushButton::clicked, this, &QDialog::close);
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
  if (newest == FShownNewest && ui->cType->currentIndex() == FShownFilter) return;
  // A reader who scrolled down keeps the entries in view where new ones arrive above them; one at
  // the top sees the new ones come in. The selected entry stays selected. A new filter starts at
  // the top.
  QTreeWidget& list = *ui->lvEvents;
  const bool same_filter = ui->cType->currentIndex() == FShownFilter;
  QVariant top_record, current_record;
  if (same_filter) {
    if (list.verticalScrollBar()->value() > 0)
      if (const QTreeWidgetItem* top = list.itemAt(QPoint(1, 1)))
        top_record = top->data(0, kRecordRole);
    if (const QTreeWidgetItem* current = list.currentItem())
      current_record = current->data(0, kRecordRole);
  }
  FShownNewest = newest;
  FShownFilter = ui->cType->currentIndex();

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
    auto* row = new QTreeWidgetItem(
        QStringList{EventTypeName(entry->type), locale.toString(when, QLocale::ShortFormat),
                    QString(text).replace(QLatin1Char('\n'), QLatin1Char(' '))});
    row->setToolTip(2, PlainToolTip(text));
    row->setData(0, kRecordRole, QVariant::fromValue<qlonglong>(entry->record));
    switch (entry->type) {
      case platform::EVENTLOG_ERROR_TYPE: row->setIcon(0, icons[0]); break;
      case platform::EVENTLOG_WARNING_TYPE: row->setIcon(0, icons[1]); break;
      default: row->setIcon(0, icons[2]); break;
    }
    rows << row;
  }
  list.setUpdatesEnabled(false);
  list.clear();
  list.addTopLevelItems(rows);
  if (QTreeWidgetItem* current = RowOfRecord(list, current_record)) list.setCurrentItem(current);
  if (QTreeWidgetItem* top = RowOfRecord(list, top_record))
    list.scrollToItem(top, QAbstractItemView::PositionAtTop);
  else
    list.scrollToTop();
  list.setUpdatesEnabled(true);
}

}  // namespace kestrin
