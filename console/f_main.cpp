#include "console/f_main.h"

#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QHelpEvent>
#include <QComboBox>
#include <QFile>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLocale>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QToolTip>
#include <QTreeWidget>
#include <QUuid>
#include <chrono>
#include <set>

#include "common/u_Activity.h"
#include "common/u_Product.h"
#include "common/u_Registry.h"
#include "console/f_EventLog.h"
#include "console/f_POP3Account.h"
#include "console/f_SMTPAccount.h"
#include "console/u_Accelerators.h"
#include "console/u_ButtonFocus.h"
#include "console/u_ActivityView.h"
#include "console/u_Deployment.h"
#include "console/u_FailureRecord.h"
#include "console/u_Fonts.h"
#include "console/u_Help.h"
#include "console/u_MessageBox.h"
#include "console/u_Pictures.h"
#include "console/u_SetupMerge.h"
#include "platform/errors/errors.h"
#include "platform/registry/registry.h"
#include "ui_f_main.h"

namespace kestrin {

using namespace platform;

namespace {

constexpr char kHelpContextProperty[] = "helpContext";
constexpr int kUpdateStatusMs = 100;
constexpr int kActivityRefreshMs = 1000;
constexpr int kMinInterval = 1;
constexpr int kMaxInterval = 1440;
// Dark red, the colour of the About page's links.
constexpr QRgb kAboutLinkColor = qRgb(153, 0, 0);

struct TColumn {
  const char* caption;
  int width;
  Qt::Alignment alignment;
};

constexpr TColumn kSMTPColumns[] = {
    {"Name", 200, Qt::AlignLeft}, {"E-mail address", 150, Qt::AlignLeft},
    {"Server", 150, Qt::AlignLeft}};
constexpr TColumn kPOP3Columns[] = {
    {"Name", 150, Qt::AlignLeft}, {"Login", 80, Qt::AlignLeft}, {"Server", 100, Qt::AlignLeft},
    {"Forward To", 200, Qt::AlignLeft}};
constexpr TColumn kActivityColumns[] = {
    {"Account", 120, Qt::AlignLeft},      {"Status", 150, Qt::AlignLeft},
    {"Time", 60, Qt::AlignLeft},          {"Messages", 70, Qt::AlignRight},
    {"Total Size", 70, Qt::AlignRight},   {"Last Success", 115, Qt::AlignLeft},
    {"Failures", 70, Qt::AlignRight},     {"Last Failure", 115, Qt::AlignLeft}};
constexpr int kActivityAccountMinWidth = 100;
// The mailboxes a stop waits for that the Service page names one by one; its label has room for
// them and a line saying how many more there are.
constexpr qsizetype kStopWaitLines = 3;
constexpr int kActivityStatusColumn = 1;
constexpr int kActivityFailuresColumn = 6;
constexpr int kActivityLastFailureColumn = 7;
// What the Status column keeps when it gives way to the failure columns; a cut status shows
// whole in its tooltip.
constexpr int kActivityStatusMinWidth = 80;
// Where a row of the activity list keeps the text of its last failures for the tooltips.
constexpr int kFailureRole = Qt::UserRole + 1;
// What a cell gives its text besides the column's width: the padding on both sides.
constexpr int kCellMargins = 12;
// The button strip: the distance of OK, Cancel and Apply from its right edge and between them.
constexpr int kButtonStripMargin = 6;
constexpr int kButtonGap = 5;

template <std::size_t N>
void SetUpListView(QTreeWidget& list, const TColumn (&columns)[N]) {
  QTreeWidgetItem* header = list.headerItem();
  for (std::size_t i = 0; i < N; ++i) {
    const int column = static_cast<int>(i);
    header->setText(column, columns[i].caption);
    header->setTextAlignment(column, columns[i].alignment | Qt::AlignVCenter);
    list.header()->resizeSection(column, columns[i].width);
  }
  list.header()->setSectionsClickable(false);
  list.header()->setSectionsMovable(false);
  list.header()->setStretchLastSection(false);
  list.header()->setSortIndicatorShown(false);
  list.setIconSize(QSize(16, 16));
  list.sortByColumn(0, Qt::AscendingOrder);
  // The selection stays visible when the list loses the focus.
  QPalette colours = list.palette();
  colours.setColor(QPalette::Inactive, QPalette::Highlight,
                   colours.color(QPalette::Active, QPalette::Highlight));
  colours.setColor(QPalette::Inactive, QPalette::HighlightedText,
                   colours.color(QPalette::Active, QPalette::HighlightedText));
  list.setPalette(colours);
  // The focus shows on the list's frame too: an empty list has no row to draw it on.
  list.setStyleSheet(QStringLiteral("QTreeView:focus { border: 1px solid palette(highlight); }"));
}

// Widens the columns of an account list in proportion to their designed widths where the list
// has more room than they take; with less room they keep their designed widths.
template <std::size_t N>
void FitColumns(QTreeWidget& list, const TColumn (&columns)[N]) {
  int designed = 0;
  for (const TColumn& column : columns) designed += column.width;
  const int room = std::max(list.viewport()->width(), designed);
  int left = room;
  for (std::size_t i = 0; i + 1 < N; ++i) {
    const int width = columns[i].width * room / designed;
    list.header()->resizeSection(static_cast<int>(i), width);
    left -= width;
  }
  list.header()->resizeSection(static_cast<int>(N - 1), left);
}

// A cell's text in a tooltip where its column is too narrow for it; true when the event was
// answered so.
bool ShowCutCellText(QTreeWidget& list, QHelpEvent& event) {
  const QTreeWidgetItem* item = list.itemAt(event.pos());
  const int column = list.header()->logicalIndexAt(event.pos().x());
  if (!item || column < 0) return false;
  const QString text = item->text(column);
  int room = list.header()->sectionSize(column) - kCellMargins;
  if (column == 0) room -= list.iconSize().width();
  if (QFontMetrics(list.font()).horizontalAdvance(text) <= room) {
    QToolTip::hideText();
    return true;
  }
  QToolTip::showText(event.globalPos(), text, list.viewport());
  return true;
}

void SetUpInfoStrip(QLabel& strip) {
  QPalette colours = strip.palette();
  colours.setColor(QPalette::Window, colours.color(QPalette::ToolTipBase));
  colours.setColor(QPalette::WindowText, colours.color(QPalette::ToolTipText));
  strip.setPalette(colours);
}

}  // namespace

// A row of one of the window's lists: sorts by its caption with the locale's text comparison.
class TfMain::TListItem : public QTreeWidgetItem {
 public:
  bool operator<(const QTreeWidgetItem& other) const override {
    return QString::localeAwareCompare(text(0), other.text(0)) < 0;
  }
};

// A row of an account page: refers to its account, owned by FSetup's list of that kind.
template <class T>
class TfMain::TAccountItem : public TListItem {
 public:
  explicit TAccountItem(T& account) : Account(account) {}
  T& Account;
};

QString ForwardToText(const TSMTPAccounts& destinations, const std::string& forward_to) {
  if (const TSMTPAccount* destination = destinations.FindByKey(forward_to))
    return QStringLiteral("%1 (%2)").arg(QString::fromStdString(destination->Name),
                                         QString::fromStdString(destination->EMail));
  return QString::fromStdString(forward_to);
}

std::string NewAccountKey() {
  return QUuid::createUuid().toString(QUuid::WithBraces).toUpper().toStdString();
}

int IntervalFromText(const QString& text) {
  bool whole = false;
  const int minutes = text.trimmed().toInt(&whole);
  if (!whole) return kMinInterval;
  return std::clamp(minutes, kMinInterval, kMaxInterval);
}

QString StoreProblem() {
  Registry registry;
  if (registry.OpenKeyReadOnly("")) return {};
  return QStringLiteral(
             "The configuration store %1 cannot be opened:\n%2\n\nKestrin shows an empty "
             "configuration, and changes cannot be saved until the store can be opened.\n\n"
             "To fix it, run Kestrin as the user who runs the service, or with KESTRIN_ROOT set "
             "to the service's folder; to let you watch, that user can open the folder and the "
             "store to you for reading (see \"Where things live\" in the README).")
      .arg(QString::fromStdString(RegistryFile()), QString::fromStdString(registry.LastError()));
}

bool StoreReadOnly() {
  const std::string file = RegistryFile();
  return access(file.c_str(), F_OK) == 0 && access(file.c_str(), W_OK) != 0;
}

QString StopWaitText(const TPOP3Accounts& mailboxes) {
  QStringList waits;
  for (const TPOP3Account& mailbox : mailboxes) {
    const TActivityState state = TActivity(mailbox.Key).ReadState();
    if (!state.Active) continue;
    waits << QStringLiteral("%1: %2").arg(QString::fromStdString(mailbox.Name),
                                          QString::fromStdString(state.Description));
  }
  if (waits.isEmpty()) return {};
  const qsizetype more = waits.size() - kStopWaitLines;
  if (more > 0) {
    waits.resize(kStopWaitLines);
    waits << QStringLiteral("and %1 more (see the Current activity page)").arg(more);
  }
  return QStringLiteral("The stop waits for:\n") + waits.join('\n');
}

QString ReadOnlyNotice() {
  return QStringLiteral(
             "Read-only view: you may read this configuration (%1) but not change it, so Add, "
             "Delete, Apply, Start, Stop and OK in the account dialogs are disabled, and the "
             "interval cannot be edited. To change "
             "it, run Kestrin as the user who owns that file.")
      .arg(QString::fromStdString(RegistryFile()));
}

TfMain::TfMain(const QString& program_folder, QWidget* parent)
    : QDialog(parent),
      ui(std::make_unique<Ui::TfMain>()),
      tmUpdateStatus(new QTimer(this)),
      timeUpdate(new QTimer(this)),
      tmRestart(new QTimer(this)),
      ImageList2(AccountIcons()),
      ilstStateIcons(StateIcons()) {
  ui->setupUi(this);
  setObjectName("fMain");
  new TAccelerators(this);
  ShowButtonFocus(*this);
  setFont(FormFont("Tahoma", 11));
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  // The window opens at its designed size and may be made larger: the lists follow.
  setMinimumSize(564, 359);
  resize(564, 359);
  setWindowIcon(QIcon(Picture("kestrin", QSize(32, 32))));
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());

  for (QLabel* strip : {ui->lInfoSMTP, ui->lInfoPOP3, ui->lInfoService, ui->lInfoActivity})
    SetUpInfoStrip(*strip);
  SetUpListView(*ui->lvSMTP, kSMTPColumns);
  SetUpListView(*ui->lvPOP3, kPOP3Columns);
  SetUpListView(*ui->lvActivity, kActivityColumns);
  // Only the "Account" column has a minimum width; the header's own minimum would hold for all.
  connect(ui->lvActivity->header(), &QHeaderView::sectionResized, this,
          [this](int column, int, int width) {
            if (column == 0 && width < kActivityAccountMinWidth)
              ui->lvActivity->header()->resizeSection(0, kActivityAccountMinWidth);
          });
  ui->lvActivity->setSelectionMode(QAbstractItemView::NoSelection);
  // A failing mailbox is seen at a glance: its failures follow its status, before the counts.
  ui->lvActivity->header()->moveSection(kActivityFailuresColumn, kActivityStatusColumn + 1);
  ui->lvActivity->header()->moveSection(kActivityLastFailureColumn, kActivityStatusColumn + 2);
  ui->tsSMTP->setProperty(kHelpContextProperty, kHelpDestinations);
  ui->tsPOP3->setProperty(kHelpContextProperty, kHelpMailboxes);
  ui->tsService->setProperty(kHelpContextProperty, kHelpService);
  ui->tsActivity->setProperty(kHelpContextProperty, kHelpActivity);
  ui->tsAbout->setProperty(kHelpContextProperty, kHelpAbout);
  ui->btnEditSMTP->setEnabled(false);
  ui->btnDeleteSMTP->setEnabled(false);
  ui->btnEditPOP->setEnabled(false);
  ui->btnDeletePOP->setEnabled(false);

  ui->btnServiceStart->setIcon(QIcon(Picture("start", QSize(20, 20))));
  ui->btnServiceStop->setIcon(QIcon(Picture("stop", QSize(20, 20))));
  ui->btnServiceStart->setIconSize(QSize(20, 20));
  ui->btnServiceStop->setIconSize(QSize(20, 20));

  QFont bold = ui->lSoftwareVersion->font();
  bold.setBold(true);
  ui->lSoftwareVersion->setFont(bold);
  ui->imgIcon->setPixmap(Picture("kestrin", QSize(32, 32)));
  ui->imgMaker->setPixmap(Picture("kestrin", QSize(32, 32)));
  ui->imgLogo->setPixmap(Picture("logo", QSize(226, 150)));
  ui->lMakerNotice->setText(kMakerNotice);
  const std::pair<TLinkLabel*, const char*> links[] = {
      {ui->lnkProduct, kProductUrl}, {ui->lnkSupport, kSupportUrl}, {ui->lnkMaker, kMakerUrl}};
  for (const auto& [link, url] : links) {
    QFont font = FormFont("MS Sans Serif", 11);
    font.setUnderline(true);
    link->setFont(font);
    link->SetLinkColor(QColor(kAboutLinkColor));
    link->SetURL(url);
    link->setText(url);
  }

  tmUpdateStatus->setObjectName("tmUpdateStatus");
  timeUpdate->setObjectName("timeUpdate");
  tmUpdateStatus->setInterval(kUpdateStatusMs);
  timeUpdate->setInterval(kActivityRefreshMs);
  connect(tmUpdateStatus, &QTimer::timeout, this, &TfMain::tmUpdateStatusTimer);
  connect(timeUpdate, &QTimer::timeout, this, &TfMain::timeUpdateTimer);
  tmRestart->setObjectName("tmRestart");
  tmRestart->setInterval(kRestartPollMs);
  connect(tmRestart, &QTimer::timeout, this, &TfMain::tmRestartTimer);
  connect(qApp, &QGuiApplication::applicationStateChanged, this,
          [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive) appEventsActivate();
          });
  connect(ui->pgMain, &QTabWidget::currentChanged, this, &TfMain::pgMainChange);
  connect(ui->lvSMTP, &QTreeWidget::itemSelectionChanged, this, &TfMain::lvSMTPChange);
  connect(ui->lvPOP3, &QTreeWidget::itemSelectionChanged, this, &TfMain::lvPOP3Change);
  connect(ui->btnAddSMTP, &QPushButton::clicked, this, &TfMain::btnAddSMTPClick);
  connect(ui->btnEditSMTP, &QPushButton::clicked, this, &TfMain::btnEditSMTPClick);
  connect(ui->btnDeleteSMTP, &QPushButton::clicked, this, &TfMain::btnDeleteSMTPClick);
  connect(ui->btnAddPOP, &QPushButton::clicked, this, &TfMain::btnAddPOPClick);
  connect(ui->btnEditPOP, &QPushButton::clicked, this, &TfMain::btnEditPOPClick);
  connect(ui->btnDeletePOP, &QPushButton::clicked, this, &TfMain::btnDeletePOPClick);
  connect(ui->btnEventLog, &QPushButton::clicked, this, &TfMain::btnEventLogClick);
  connect(ui->btnApply, &QPushButton::clicked, this, &TfMain::btnApplyClick);
  connect(ui->btnOK, &QPushButton::clicked, this, &TfMain::btnOKClick);
  connect(ui->btnCancel, &QPushButton::clicked, this, &TfMain::btnCancelClick);
  connect(ui->btnHelp, &QPushButton::clicked, this, &TfMain::btnHelpClick);
  connect(ui->btnServiceStart, &QPushButton::clicked, this, &TfMain::btnServiceStartClick);
  connect(ui->btnServiceStop, &QPushButton::clicked, this, &TfMain::btnServiceStopClick);
  connect(ui->seTimeInterval, &QSpinBox::textChanged, this, &TfMain::seTimeIntervalChange);
  // Key preview: the window sees key presses before the focused control does.
  qApp->installEventFilter(this);

  FormCreate(program_folder);
}

TfMain::~TfMain() {
  qApp->removeEventFilter(this);
  FormDestroy();
}

void TfMain::FormCreate(const QString& program_folder) {
  ui->lSoftwareVersion->setText(kAgentText);
  SetApplicationHelpFile(HelpFileName(program_folder));
  if (!QFile::exists(ApplicationHelpFile())) ui->btnHelp->setEnabled(false);
  ui->pgMain->setCurrentWidget(ui->tsSMTP);
  OpenServiceConnection();
  FActivityItems = std::make_unique<std::map<std::string, QTreeWidgetItem*, TAccountKeyLess>>();
  if (const QString problem = StoreProblem(); !problem.isEmpty())
    MessageDlg(this, QApplication::applicationName(), problem, QMessageBox::Warning,
               QMessageBox::Ok);
  FReadOnly = StoreReadOnly();
  if (FReadOnly) {
    ui->lReadOnly->setText(ReadOnlyNotice());
    SetUpInfoStrip(*ui->lReadOnly);
    ui->lReadOnly->setAutoFillBackground(true);
    ui->lReadOnly->show();
    ui->btnAddSMTP->setEnabled(false);
    ui->btnAddPOP->setEnabled(false);
    // Readable and focusable, so that the interval can be seen and copied, but not changed.
    ui->seTimeInterval->setReadOnly(true);
    ui->seTimeInterval->setButtonSymbols(QAbstractSpinBox::NoButtons);
    setWindowTitle(windowTitle() + QStringLiteral(" (read-only)"));
  }
  LoadSetup();
  RefreshActivity();
  tmUpdateStatus->start();
}

void TfMain::FormDestroy() {
  timeUpdate->stop();
  FActivityItems.reset();
  if (FService) CloseServiceHandle(FService);
  if (FSCManager) CloseServiceHandle(FSCManager);
  FSetup.reset();
}

bool TfMain::eventFilter(QObject* watched, QEvent* event) {
  // The account lists: columns that follow the list's width, and cut texts in tooltips.
  if (event->type() == QEvent::Resize) {
    if (watched == ui->lvSMTP->viewport()) FitColumns(*ui->lvSMTP, kSMTPColumns);
    if (watched == ui->lvPOP3->viewport()) FitColumns(*ui->lvPOP3, kPOP3Columns);
  }
  if (event->type() == QEvent::ToolTip)
    for (QTreeWidget* list : {ui->lvSMTP, ui->lvPOP3})
      if (watched == list->viewport() && ShowCutCellText(*list, static_cast<QHelpEvent&>(*event)))
        return true;
  if (event->type() == QEvent::KeyPress && watched->isWidgetType() &&
      static_cast<QWidget*>(watched)->window() == this)
    return FormKeyDown(static_cast<QKeyEvent*>(event));
  return QDialog::eventFilter(watched, event);
}

bool TfMain::FormKeyDown(QKeyEvent* event) {
  const Qt::KeyboardModifiers held =
      event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
  if (event->key() != Qt::Key_F1 || held != Qt::NoModifier) return false;
  ShowPageHelp();
  return true;
}

void TfMain::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  // OK, Cancel and Apply stay at the strip's right edge, Help at its left.
  int right = ui->pnlButtons->width() - kButtonStripMargin;
  for (QPushButton* button : {ui->btnApply, ui->btnCancel, ui->btnOK}) {
    right -= button->width();
    button->move(right, button->y());
    right -= kButtonGap;
  }
}

void TfMain::keyPressEvent(QKeyEvent* event) {
  // Escape is not bound to Cancel: the window stays open.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

void TfMain::SetModified(bool value) {
  if (value == FModified) return;
  FModified = value;
  ui->btnApply->setEnabled(value && !FReadOnly);
}

void TfMain::LoadSetup() {
  // The rows point into the lists they show: they go before the lists do.
  ui->lvSMTP->clear();
  ui->lvPOP3->clear();
  FSetup = std::make_unique<TSetup>();
  FSetup->Load();
  FStoredSetup = std::make_unique<TSetup>();
  FStoredSetup->Load();
  FillList(*ui->lvSMTP, FSetup->SMTPAccounts);
  FillList(*ui->lvPOP3, FSetup->POP3Accounts);
  const QSignalBlocker loading(ui->seTimeInterval);
  ui->seTimeInterval->setValue(FSetup->Interval);
}

template <class T>
void TfMain::FillList(QTreeWidget& view, TAccountList<T>& accounts) {
  view.setUpdatesEnabled(false);
  for (T& account : accounts) {
    auto* item = new TAccountItem<T>(account);
    FillItem(account, *item);
    view.addTopLevelItem(item);
  }
  view.setUpdatesEnabled(true);
}

void TfMain::FillItem(TSMTPAccount& account, QTreeWidgetItem& item) {
  item.setText(0, QString::fromStdString(account.Name));
  item.setText(1, QString::fromStdString(account.EMail));
  item.setText(2, QString::fromStdString(account.Server));
  item.setIcon(0, ImageList2[kPictureComputer]);
}

void TfMain::FillItem(TPOP3Account& account, QTreeWidgetItem& item) {
  item.setText(0, QString::fromStdString(account.Name));
  item.setText(1, QString::fromStdString(account.Login));
  item.setText(2, QString::fromStdString(account.Server));
  item.setText(3, ForwardToText(FSetup->SMTPAccounts, account.ForwardTo));
  item.setIcon(0, ImageList2[kPictureEnvelopes]);
}

// The rows of an account page are all of its kind.
template <class T>
TfMain::TAccountItem<T>* TfMain::SelectedItem(const QTreeWidget& view) {
  const QList<QTreeWidgetItem*> selected = view.selectedItems();
  return selected.isEmpty() ? nullptr : static_cast<TAccountItem<T>*>(selected.first());
}

void TfMain::AccountSelectionChange(const QTreeWidget& view, QWidget& edit, QWidget& remove) {
  const bool selected = !view.selectedItems().isEmpty();
  edit.setEnabled(selected);
  remove.setEnabled(selected && !FReadOnly);
}

void TfMain::lvSMTPChange() {
  AccountSelectionChange(*ui->lvSMTP, *ui->btnEditSMTP, *ui->btnDeleteSMTP);
}

void TfMain::lvPOP3Change() {
  AccountSelectionChange(*ui->lvPOP3, *ui->btnEditPOP, *ui->btnDeletePOP);
}

bool TfMain::EditAccount(TSMTPAccount& account) {
  TfSMTPAccount dialog(this);
  dialog.HelpButton()->setEnabled(ui->btnHelp->isEnabled());
  dialog.OKButton()->setEnabled(!FReadOnly);
  dialog.ServerBox()->addItems(UniqueServers(FSetup->SMTPAccounts));
  dialog.SetTimeout(FSetup->Timeout);
  dialog.LoadAccount(account);
  // Modal to this window only, so that the help viewer beside it can be used.
  dialog.setWindowModality(Qt::WindowModal);
  if (dialog.exec() != QDialog::Accepted) return false;
  dialog.StoreAccount(account);
  return true;
}

bool TfMain::EditAccount(TPOP3Account& account) {
  TfPOP3Account dialog(this);
  dialog.HelpButton()->setEnabled(ui->btnHelp->isEnabled());
  dialog.OKButton()->setEnabled(!FReadOnly);
  dialog.ServerBox()->addItems(UniqueServers(FSetup->POP3Accounts));
  dialog.SetTimeout(FSetup->Timeout);
  for (const TSMTPAccount& destination : FSetup->SMTPAccounts)
    dialog.AddDestination(QString::fromStdString(destination.Key),
                          QStringLiteral("%1 (%2)").arg(QString::fromStdString(destination.Name),
                                                        QString::fromStdString(destination.EMail)));
  dialog.LoadAccount(account);
  // Modal to this window only, so that the help viewer beside it can be used.
  dialog.setWindowModality(Qt::WindowModal);
  if (dialog.exec() != QDialog::Accepted) return false;
  dialog.StoreAccount(account);
  return true;
}

template <class T>
void TfMain::AddAccount(QTreeWidget& view, TAccountList<T>& accounts) {
  std::unique_ptr<T> account = T::Create(NewAccountKey());
  if (!EditAccount(*account)) return;
  T& added = *accounts.Add(std::move(account));
  auto* item = new TAccountItem<T>(added);
  FillItem(added, *item);
  view.addTopLevelItem(item);
  view.setCurrentItem(item);
  SetModified(true);
}

template <class T>
void TfMain::EditSelected(QTreeWidget& view) {
  TAccountItem<T>* item = SelectedItem<T>(view);
  if (!item || !EditAccount(item->Account)) return;
  FillItem(item->Account, *item);
  SetModified(true);
}

template <class T>
void TfMain::DeleteSelected(QTreeWidget& view, TAccountList<T>& accounts) {
  TAccountItem<T>* item = SelectedItem<T>(view);
  if (!item) return;
  const QString question = QStringLiteral("Are you sure you want to delete %1?")
                               .arg(QString::fromStdString(item->Account.Name));
  if (MessageDlg(this, "Confirm", question, QMessageBox::Question,
                 QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
    return;
  const T* account = &item->Account;
  delete item;
  accounts.Remove(account);
  view.clearSelection();
  SetModified(true);
}

void TfMain::btnAddSMTPClick() { AddAccount(*ui->lvSMTP, FSetup->SMTPAccounts); }

void TfMain::btnAddPOPClick() { AddAccount(*ui->lvPOP3, FSetup->POP3Accounts); }

void TfMain::btnEditSMTPClick() { EditSelected<TSMTPAccount>(*ui->lvSMTP); }

void TfMain::btnEditPOPClick() { EditSelected<TPOP3Account>(*ui->lvPOP3); }

void TfMain::btnDeleteSMTPClick() { DeleteSelected(*ui->lvSMTP, FSetup->SMTPAccounts); }

void TfMain::btnDeletePOPClick() { DeleteSelected(*ui->lvPOP3, FSetup->POP3Accounts); }

namespace {
// Asks which of two changes of one value is saved.
TMergeChoice AskConflict(QWidget* parent, const TMergeConflict& conflict) {
  const QString question =
      QStringLiteral("%1 was changed in this window and, since the window read the "
                     "configuration, also in the store (by kestrin-reg or another window):\n\n"
                     "%2\n\nYes saves this window's version, No keeps the store's, Cancel "
                     "saves nothing.")
          .arg(conflict.Subject, conflict.Differences.join('\n'));
  switch (MessageDlg(parent, QStringLiteral("Changed in two places"), question,
                     QMessageBox::Question,
                     QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel)) {
    case QMessageBox::Yes: return TMergeChoice::Window;
    case QMessageBox::No: return TMergeChoice::Store;
    default: return TMergeChoice::Cancel;
  }
}
}  // namespace

bool TfMain::SaveSetup() {
  try {
    FSetup->Interval = IntervalFromText(ui->seTimeInterval->cleanText());
    TSetup stored;
    stored.Load();
    TSetup merged;
    if (!MergeSetup(*FStoredSetup, *FSetup, stored,
                    [this](const TMergeConflict& conflict) { return AskConflict(this, conflict); },
                    merged))
      return false;
    merged.Save();
  } catch (const std::exception& error) {
    ShowException(this, error);
    return false;
  }
  SetModified(false);
  LoadSetup();
  return true;
}

bool TfMain::ApplyChanges() {
  if (!SaveSetup()) return false;
  ServiceStatus status;
  if (FService && QueryServiceStatus(FService, status) && status.current_state == SERVICE_RUNNING)
    RestartService();
  return true;
}

void TfMain::btnApplyClick() { ApplyChanges(); }

void TfMain::btnOKClick() {
  if (FModified && !FReadOnly && !ApplyChanges()) return;
  close();
}

void TfMain::btnCancelClick() { close(); }

void TfMain::btnHelpClick() { ShowPageHelp(); }

void TfMain::ShowPageHelp() {
  ShowHelpTopic(ui->pgMain->currentWidget()->property(kHelpContextProperty).toInt());
}

void TfMain::pgMainChange() {
  if (ui->pgMain->currentWidget() == ui->tsActivity) {
    RefreshActivity();
    timeUpdate->start();
  } else {
    timeUpdate->stop();
  }
  if (ui->pgMain->currentWidget() == ui->tsService) UpdateServiceStatus();
}

void TfMain::OpenServiceConnection() {
  FSCManager = OpenSCManager(GENERIC_EXECUTE);
  if (FSCManager) {
    FService = OpenService(FSCManager, kServiceName, GENERIC_READ | GENERIC_EXECUTE);
    // A user who may not control the service may still watch it.
    if (!FService && GetLastError() == ERROR_ACCESS_DENIED)
      FService = OpenService(FSCManager, kServiceName, GENERIC_READ);
    return;
  }
  if (GetLastError() != ERROR_ACCESS_DENIED) return;
  FSCManager = OpenSCManager(GENERIC_READ);
  if (FSCManager) FService = OpenService(FSCManager, kServiceName, GENERIC_READ);
}

void TfMain::UpdateServiceStatus() {
  ui->btnServiceStart->setEnabled(false);
  ui->btnServiceStop->setEnabled(false);
  if (!FService) {
    ui->lStatus->setText("Kestrin Service is not installed or the installation is broken.");
    return;
  }
  ServiceStatus status;
  if (!QueryServiceStatus(FService, status)) return;
  int picture = -1;
  QString stop_waits;
  switch (status.current_state) {
    case SERVICE_STOPPED:
      ui->lStatus->setText("Stopped");
      picture = kStateStopped;
      ui->btnServiceStart->setEnabled(!FReadOnly);
      tmUpdateStatus->stop();
      break;
    case SERVICE_START_PENDING:
      ui->lStatus->setText("Starting...");
      picture = kStatePending;
      tmUpdateStatus->start();
      break;
    case SERVICE_STOP_PENDING:
      ui->lStatus->setText("Stopping...");
      picture = kStatePending;
      stop_waits = StopWaitText(FSetup->POP3Accounts);
      tmUpdateStatus->start();
      break;
    case SERVICE_RUNNING:
      ui->lStatus->setText("Started");
      picture = kStateRunning;
      ui->btnServiceStop->setEnabled(!FReadOnly);
      tmUpdateStatus->stop();
      break;
    default:
      tmUpdateStatus->start();
      break;
  }
  if (picture >= 0) ui->imgServiceStatus->setPixmap(ilstStateIcons[picture].pixmap(16, 16));
  ui->lStopWaits->setText(stop_waits);
  ui->lStopWaits->setVisible(!stop_waits.isEmpty());
}

void TfMain::tmUpdateStatusTimer() { UpdateServiceStatus(); }

void TfMain::appEventsActivate() {
  if (ui->pgMain->currentWidget() == ui->tsService) UpdateServiceStatus();
}

void TfMain::btnServiceStartClick() {
  if (!FService) return;
  StartService(FService, {});
  UpdateServiceStatus();
}

void TfMain::btnServiceStopClick() {
  if (!FService) return;
  ServiceStatus status;
  ControlService(FService, SERVICE_CONTROL_STOP, status);
  UpdateServiceStatus();
}

void TfMain::seTimeIntervalChange() { SetModified(true); }


namespace {
QString ServiceErrorText(uint32_t error) {
  return QString::fromStdString(SystemErrorText(error)).trimmed();
}
}  // namespace

void TfMain::RestartService() {
  if (FRestartPhase != TRestartPhase::Idle) return;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  ServiceStatus status;
  if (!ControlService(FService, SERVICE_CONTROL_STOP, status) &&
      GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
    FinishRestart(QStringLiteral("The Kestrin service could not be stopped, so it still runs with "
                                 "the configuration it read when it started: %1")
                      .arg(ServiceErrorText(GetLastError())));
    return;
  }
  FRestartPhase = TRestartPhase::Stopping;
  FRestartDeadline = std::chrono::steady_clock::now() + kRestartStopWait;
  tmRestart->start();
}

void TfMain::tmRestartTimer() {
  ServiceStatus status;
  if (!QueryServiceStatus(FService, status)) {
    FinishRestart(QStringLiteral("The state of the Kestrin service cannot be read (%1), so the "
                                 "window cannot tell whether it stopped or runs again. The "
                                 "configuration is saved; see the Service page.")
                      .arg(ServiceErrorText(GetLastError())));
    return;
  }
  if (ui->pgMain->currentWidget() == ui->tsService) UpdateServiceStatus();
  const bool late = std::chrono::steady_clock::now() >= FRestartDeadline;
  if (FRestartPhase == TRestartPhase::Stopping) {
    if (status.current_state == SERVICE_STOPPED) {
      if (!StartService(FService, {}) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
        FinishRestart(QStringLiteral("The Kestrin service stopped but could not be started "
                                     "again: %1")
                          .arg(ServiceErrorText(GetLastError())));
        return;
      }
      FRestartPhase = TRestartPhase::Starting;
      FRestartDeadline = std::chrono::steady_clock::now() + kRestartStartWait;
    } else if (late) {
      FinishRestart(QStringLiteral("The Kestrin service did not stop within %1 seconds, so it "
                                   "was not started again. The configuration is saved; start "
                                   "the service on the Service page once it has stopped.")
                        .arg(kRestartStopWait.count() / 1000));
    }
    return;
  }
  if (status.current_state == SERVICE_RUNNING) {
    FinishRestart({});
  } else if (late) {
    FinishRestart(QStringLiteral("The Kestrin service was started again but did not report that "
                                 "it runs within %1 seconds. See the Service page for its state.")
                      .arg(kRestartStartWait.count() / 1000));
  }
}

void TfMain::FinishRestart(const QString& problem) {
  tmRestart->stop();
  FRestartPhase = TRestartPhase::Idle;
  QApplication::restoreOverrideCursor();
  UpdateServiceStatus();
  if (!problem.isEmpty())
    MessageDlg(this, QApplication::applicationName(), problem, QMessageBox::Warning,
               QMessageBox::Ok);
  if (FCloseAfterRestart) close();
}

bool TfMain::RestartRunning() const { return FRestartPhase != TRestartPhase::Idle; }

void TfMain::closeEvent(QCloseEvent* event) {
  // A window closed during a restart would leave the service stopped: it closes once the
  // service runs again (or the restart gave up and said why).
  if (RestartRunning()) {
    FCloseAfterRestart = true;
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

bool TfMain::ServiceRunning() {
  ServiceStatus status;
  return FService && QueryServiceStatus(FService, status) &&
         status.current_state == SERVICE_RUNNING;
}

void TfMain::RefreshActivity() {
  QTreeWidget& list = *ui->lvActivity;
  if (!ServiceRunning()) {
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
  const TActivityRow row = ActivityRowTexts(state, counters, Now(), QLocale());
  item.setText(0, QString::fromStdString(account.Name));
  for (int i = 0; i < row.texts.size(); ++i) item.setText(i + 1, row.texts[i]);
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
