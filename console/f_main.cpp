// TfMain's set-up and running: the widgets, the start-up, the keys and the button strip, the
// save (merged with the store) with OK, Cancel, Apply and Help, and the Service page wired to its
// TServiceControl. The account pages are in f_main_Accounts.cpp, the activity page in
// f_main_Activity.cpp.
#include "console/f_main.h"

#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QHeaderView>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QToolTip>
#include <QTreeWidget>

#include "common/u_Product.h"
#include "common/u_Registry.h"
#include "common/u_SetupMerge.h"
#include "console/f_main_Lists.h"
#include "console/u_Accelerators.h"
#include "console/u_ButtonFocus.h"
#include "console/u_Deployment.h"
#include "console/u_Fonts.h"
#include "console/u_Help.h"
#include "console/u_MessageBox.h"
#include "console/u_Pictures.h"
#include "console/u_WindowSize.h"
#include "platform/errors/errors.h"
#include "platform/registry/registry.h"
#include "ui_f_main.h"

namespace kestrin {

using namespace platform;

namespace {

constexpr char kHelpContextProperty[] = "helpContext";
constexpr int kMinInterval = 1;
constexpr int kMaxInterval = 1440;
// Dark red, the colour of the About page's links.
constexpr QRgb kAboutLinkColor = qRgb(153, 0, 0);
// The colour of a hint that says what a box accepts, dark red too.
constexpr QRgb kHintColor = qRgb(153, 0, 0);
constexpr char kUnsavedQuestion[] =
    "The changes made in this window have not been applied.\n\nSave applies them and closes "
    "the window, Discard closes it without them, Cancel keeps the window open.";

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

bool IntervalTextAccepted(const QString& text) {
  bool whole = false;
  const int minutes = text.trimmed().toInt(&whole);
  return whole && minutes >= kMinInterval && minutes <= kMaxInterval;
}

int IntervalFromText(const QString& text) {
  bool whole = false;
  const int minutes = text.trimmed().toInt(&whole);
  if (!whole) return kMinInterval;
  return std::clamp(minutes, kMinInterval, kMaxInterval);
}

QString StoreProblem() {
  Registry registry;
  // Opened as for a write, which makes a store where there is none yet: a new installation's
  // window starts with an empty configuration, not with a problem.
  if (registry.OpenKey("", false)) return {};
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
      FService(new TServiceControl(this)),
      timeUpdate(new QTimer(this)),
      ImageList2(AccountIcons()),
      ilstStateIcons(StateIcons()) {
  ui->setupUi(this);
  setObjectName("fMain");
  new TAccelerators(this);
  ShowButtonFocus(*this);
  setFont(FormFont("Tahoma", 11));
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  // The window may not be made smaller than its designed size; it opens at the size the user
  // left it at, or at one that shows every column of the activity page, within the screen.
  setMinimumSize(kDesignedSize);
  resize(OpeningSize());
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
  ui->lvActivity->setSelectionMode(QAbstractItemView::ExtendedSelection);
  ui->lvActivity->setContextMenuPolicy(Qt::ActionsContextMenu);
  auto* copy = new QAction(QStringLiteral("&Copy"), ui->lvActivity);
  copy->setObjectName("actCopyActivity");
  connect(copy, &QAction::triggered, this, &TfMain::CopyActivity);
  auto* details = new QAction(QStringLiteral("&Failures..."), ui->lvActivity);
  details->setObjectName("actFailureDetails");
  connect(details, &QAction::triggered, this, &TfMain::ShowFailureDetails);
  ui->lvActivity->addActions({copy, details});
  connect(ui->lvActivity, &QTreeWidget::itemDoubleClicked, this, &TfMain::ShowFailureDetails);
  for (QTreeWidget* list : {ui->lvSMTP, ui->lvPOP3}) {
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list->setTextElideMode(Qt::ElideRight);
  }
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

  timeUpdate->setObjectName("timeUpdate");
  timeUpdate->setInterval(kActivityRefreshMs);
  connect(timeUpdate, &QTimer::timeout, this, &TfMain::timeUpdateTimer);
  FService->setObjectName("FService");
  FService->SetStopWaits([this] { return StopWaitText(FSetup->POP3Accounts); });
  connect(FService, &TServiceControl::Shown, this, &TfMain::ShowService);
  connect(FService, &TServiceControl::RestartFinished, this, &TfMain::RestartFinished);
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
  connect(ui->lvSMTP, &QTreeWidget::itemDoubleClicked, this, &TfMain::btnEditSMTPClick);
  connect(ui->lvPOP3, &QTreeWidget::itemDoubleClicked, this, &TfMain::btnEditPOPClick);
  // What the interval box accepts, said while its text is something else.
  lIntervalHint = new QLabel(ui->pnlService);
  lIntervalHint->setObjectName("lIntervalHint");
  lIntervalHint->setText(
      QStringLiteral("Enter whole minutes, %1 to %2.").arg(kMinInterval).arg(kMaxInterval));
  lIntervalHint->move(ui->lMinutes->x() + ui->lMinutes->width(), ui->lMinutes->y());
  lIntervalHint->adjustSize();
  QPalette hint_colours = lIntervalHint->palette();
  hint_colours.setColor(QPalette::WindowText, QColor(kHintColor));
  lIntervalHint->setPalette(hint_colours);
  lIntervalHint->hide();
  // The box's own signals tell only of values it takes; its editor tells of every text.
  connect(ui->seTimeInterval->findChild<QLineEdit*>(), &QLineEdit::textChanged, this, [this] {
    lIntervalHint->setVisible(!IntervalTextAccepted(ui->seTimeInterval->cleanText()));
  });
  // Key preview: the window sees key presses before the focused control does.
  qApp->installEventFilter(this);
  SetUpRunNow();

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
  FService->Open();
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
}

void TfMain::FormDestroy() {
  timeUpdate->stop();
  FActivityItems.reset();
  FSetup.reset();
}

bool TfMain::eventFilter(QObject* watched, QEvent* event) {
  // The account lists: columns that follow the list's width, and cut texts in tooltips.
  if (event->type() == QEvent::Resize) {
    if (watched == ui->lvSMTP->viewport()) FitColumns(*ui->lvSMTP, kSMTPColumns);
    if (watched == ui->lvPOP3->viewport()) FitColumns(*ui->lvPOP3, kPOP3Columns);
    if (watched == ui->lvActivity->viewport() && FActivityColumnsSized) FitActivityColumns();
  }
  if (event->type() == QEvent::ToolTip)
    for (QTreeWidget* list : {ui->lvSMTP, ui->lvPOP3})
      if (watched == list->viewport() && ShowCutCellText(*list, static_cast<QHelpEvent&>(*event)))
        return true;
  if (event->type() == QEvent::KeyPress && watched == ui->seTimeInterval)
    ShowRefusedIntervalKey(*static_cast<QKeyEvent*>(event));
  if (event->type() == QEvent::KeyPress && watched->isWidgetType() &&
      static_cast<QWidget*>(watched)->window() == this)
    return FormKeyDown(watched, static_cast<QKeyEvent*>(event));
  return QDialog::eventFilter(watched, event);
}

// The interval box refuses, without a word, a digit that would take it past its largest value
// ("1441" stays "144"): the hint says what it takes, until the text changes.
void TfMain::ShowRefusedIntervalKey(const QKeyEvent& key) {
  if (key.text().size() != 1 || !key.text().front().isDigit() || ui->seTimeInterval->isReadOnly())
    return;
  const QLineEdit& edit = *ui->seTimeInterval->findChild<QLineEdit*>();
  QString text = edit.text();
  int at = edit.cursorPosition();
  if (edit.hasSelectedText()) {
    at = edit.selectionStart();
    text.remove(at, edit.selectedText().size());
  }
  text.insert(at, key.text());
  if (!IntervalTextAccepted(text)) lIntervalHint->show();
}

bool TfMain::FormKeyDown(QObject* target, QKeyEvent* event) {
  const Qt::KeyboardModifiers held =
      event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
  // Ctrl+C on the activity list copies its selected rows, not only the cell at the cursor.
  if (event->matches(QKeySequence::Copy) && target == ui->lvActivity) {
    CopyActivity();
    return true;
  }
  // Enter on an account list opens the selected account instead of pressing OK.
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  if (enter && held == Qt::NoModifier) {
    const std::pair<QTreeWidget*, QPushButton*> lists[] = {{ui->lvSMTP, ui->btnEditSMTP},
                                                           {ui->lvPOP3, ui->btnEditPOP}};
    for (const auto& [list, edit] : lists) {
      if (target != list) continue;
      if (edit->isEnabled()) edit->click();
      return true;
    }
    if (target == ui->lvActivity) {
      ShowFailureDetails();
      return true;
    }
  }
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
  ShowAccounts();
  const QSignalBlocker loading(ui->seTimeInterval);
  ui->seTimeInterval->setValue(FSetup->Interval);
}

namespace {
// Asks which of two changes of one value is saved.
TMergeChoice AskConflict(QWidget* parent, const TMergeConflict& conflict) {
  const QString question =
      QStringLiteral(
          "%1 was changed in this window and, since the window read the "
          "configuration, also in the store (by kestrin-reg or another window):\n\n"
          "%2\n\nYes saves this window's version, No keeps the store's, Cancel "
          "saves nothing.")
          .arg(QString::fromStdString(conflict.Subject),
               QString::fromStdString(conflict.DifferencesText()));
  switch (MessageDlg(parent, QStringLiteral("Changed in two places"), question,
                     QMessageBox::Question,
                     QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel)) {
    case QMessageBox::Yes:
      return TMergeChoice::Window;
    case QMessageBox::No:
      return TMergeChoice::Store;
    default:
      return TMergeChoice::Cancel;
  }
}
}  // namespace

bool TfMain::SaveSetup() {
  try {
    FSetup->Interval = IntervalFromText(ui->seTimeInterval->cleanText());
    TSetup stored;
    stored.Load();
    TSetup merged;
    if (!MergeSetup(
            *FStoredSetup, *FSetup, stored,
            [this](const TMergeConflict& conflict) { return AskConflict(this, conflict); }, merged))
      return false;
    merged.Save();
  } catch (const std::exception& error) {
    ShowException(this, error);
    return false;
  }
  SetModified(false);
  KeepSelection([this] { LoadSetup(); });
  return true;
}

bool TfMain::ApplyChanges() {
  if (!SaveSetup()) return false;
  FService->AfterSave();
  return true;
}

void TfMain::btnApplyClick() { ApplyChanges(); }

void TfMain::btnOKClick() {
  if (FModified && !FReadOnly && !ApplyChanges()) return;
  close();
}

void TfMain::btnCancelClick() {
  FDiscardOnClose = true;
  close();
  FDiscardOnClose = false;
}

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
  FService->SetPageShown(ui->pgMain->currentWidget() == ui->tsService);
  if (ui->pgMain->currentWidget() == ui->tsService) FService->Refresh();
}

void TfMain::ShowService(const TServiceView& view) {
  if (view.Status) ui->lStatus->setText(*view.Status);
  if (view.Picture >= 0)
    ui->imgServiceStatus->setPixmap(ilstStateIcons[view.Picture].pixmap(16, 16));
  ui->btnServiceStart->setEnabled(view.CanStart && !FReadOnly);
  ui->btnServiceStop->setEnabled(view.CanStop && !FReadOnly);
  if (view.StopWaits) {
    ui->lStopWaits->setText(*view.StopWaits);
    ui->lStopWaits->setVisible(!view.StopWaits->isEmpty());
  }
}

void TfMain::appEventsActivate() {
  if (ui->pgMain->currentWidget() == ui->tsService) FService->Refresh();
}

void TfMain::btnServiceStartClick() { FService->Start(); }

void TfMain::btnServiceStopClick() { FService->Stop(); }

void TfMain::seTimeIntervalChange() { SetModified(true); }

void TfMain::RestartFinished(const QString& problem) {
  if (!problem.isEmpty())
    MessageDlg(this, QApplication::applicationName(), problem, QMessageBox::Warning,
               QMessageBox::Ok);
  if (FCloseAfterRestart) close();
}

void TfMain::closeEvent(QCloseEvent* event) {
  // Closed from the title bar (or Alt+F4) with changes not applied: apply, discard or stay.
  // Cancel means "close without saving" and asks nothing.
  if (FModified && !FReadOnly && !FDiscardOnClose && !FCloseAfterRestart) {
    switch (MessageDlg(this, QApplication::applicationName(), kUnsavedQuestion,
                       QMessageBox::Question,
                       QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel)) {
      case QMessageBox::Save:
        if (ApplyChanges()) break;
        event->ignore();  // the save failed and said why: the changes are still here
        return;
      case QMessageBox::Discard:
        break;
      default:
        event->ignore();
        return;
    }
  }
  // A window closed during a restart would leave the service stopped: it closes once the
  // service runs again (or the restart gave up and said why).
  if (FService->Restarting()) {
    FCloseAfterRestart = true;
    event->ignore();
    return;
  }
  SaveWindowSize(size());
  QDialog::closeEvent(event);
}

}  // namespace kestrin
