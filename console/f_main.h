// TfMain, the management window: the destination and mailbox pages, the Service page, the
// activity page and the About page, with Help, OK, Cancel and Apply below them.
//
// TfMain(program folder): runs the start-up: the help file beside the program (Help disabled when
//   it is missing), the configuration loaded from the store (a store that cannot be opened is
//   reported in a box and the window opens empty), the service connection, one activity refresh.
//   Nothing is written until Apply, or OK with unsaved changes; Cancel discards them. Closing the
//   window otherwise (its close box, Alt+F4) with changes not applied asks first: Save (apply
//   and close), Discard (close without them) or Cancel (stay). The window opens at the size it
//   was closed at (u_WindowSize), or at one that shows every column of the activity page.
// The account lists take several selected rows: Delete asks once, naming them all (and the
//   mailboxes that forward to a destination being deleted); Properties, a double-click and
//   Enter open the one selected account. A save keeps the rows selected.
//   A save writes only what was changed in the window (MergeSetup): a value changed in the store
//   since the window read it stays, and one changed in both places is asked about (keep the
//   window's, take the store's, or save nothing). The window then shows what the store holds.
// EditAccount(account): runs the dialog of the account's kind (TfSMTPAccount, TfPOP3Account)
//   modally; true when it was confirmed, and the account then holds the dialog's values.
// A save the store refuses is shown in a box (ShowException); the window stays open and Apply
//   stays enabled. After a save while the service runs, the service is restarted
//   (TServiceControl::AfterSave, which also drives the Service page); a restart that ends with a
//   problem says so in a box. A close asked for during a restart (OK, Cancel, the close box)
//   happens when it ends.
// Tab walks the controls of the page showing in the order the form declares them (the page tabs,
// the page, Help, OK, Cancel, Apply); the form sets no tab order of its own, as one set on the
// page control splits Qt's focus chain in two. Accelerators act through TAccelerators.
// The window may be made larger than its designed size; the lists follow, and the account lists
// widen their columns in proportion to their designed widths; a cell of theirs too narrow for its
// text shows it whole in a tooltip. The activity list
// shows Failures and Last Failure right after Status, sizes its columns to the first rows it
// shows ("Account" to no more than 200 pixels), and gives Status the room the others leave (no
// less than 80 pixels), so that it stretches with the window and the failure columns stay in
// view. A row whose last failure is later than its last success shows what failed as its Status
// (ActivityRowTexts); each row's tooltip gives its mailbox's recorded failures
// (ReadFailureRecord, FailureToolTip), and a cell too narrow for its text shows it whole there.
// Rows can be selected: Ctrl+C (and "Copy" in the row menu) copies them with their failures;
// Enter, a double-click or "Failures..." in the row menu shows their failures in a window of
// their own (fFailureDetails), selectable text. "Event log..." on the activity page opens
// TfEventLog beside the window.
// "Run now" on the Service page (enabled while the service runs) asks it for a pass of every
// mailbox at once (RequestRun); a mailbox's row on the mailbox and activity pages has a menu:
// "Run now" for that mailbox (as the store holds it: saved and not paused there), and "Pause" or
// "Resume", a change of the configuration like any other (saved by Apply). A refused Run now is
// shown in a box (RunRequestText). A paused mailbox reads "<Name> (paused)" in the mailbox list
// and "Paused" as its status on the activity page while it is not working.
// The private slots are the window's event handlers and operations; tests and the benchmark may
// invoke them by name. Window thread only.
//
// The window's code is split by job, all of it sharing this header: f_main.cpp sets up the
// widgets and runs the window (save, close, help, keys, the Service page's wiring);
// f_main_Accounts.cpp the destination and mailbox pages; f_main_Activity.cpp the activity page;
// f_main_Run.cpp Run now and the mailboxes' menu (run now, pause, resume);
// f_main_Lists.h the columns and rows of the lists, shared by them.
//
// Free functions behind the window, testable without it:
// ForwardToText(destinations, forward_to): "<Name> (<E-mail>)" of the destination forward_to
//   names (FindByKey, letter case aside); kNoDestinationText when it names none that exists;
//   empty when forward_to is.
// ServerText(account): "<Server>:<Port>" ("[<address>]:<Port>" for an IPv6 address); empty
//   without a server.
// NameList(names): "A", "A and B", "A, B and C".
// DeleteQuestion(names, forwarding): "Are you sure you want to delete <names>?", and when
//   mailboxes forward to the destinations being deleted, a paragraph naming them and saying what
//   becomes of them.
// SameRemoteMailbox(mailboxes, mailbox): another account of mailboxes (another key) for the same
//   remote mailbox (SameRemoteMailbox of common/u_Accounts.h); nullptr when none. The
//   mailbox dialog's OK is refused for such an account (DuplicateMailboxText says why) and the
//   dialog stays open.
// UniqueServers(accounts): each account's Server once, letter case ignored, as first met.
// NewAccountKey(): a new GUID in braces, upper case ("{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}").
// IntervalFromText(text): the interval box's text as minutes; 1 when empty or not a whole number.
// IntervalTextAccepted(text): the text is a whole number the interval box takes (1 to 1440);
//   while it is not, a hint beside the box (lIntervalHint) says what it takes.
// PausedName(mailbox): the mailbox's name as its row shows it: "<Name> (paused)" while paused.
// StoreProblem(): why the configuration store cannot be opened, naming the file and how to fix
//   it; empty when it can.
// StoreReadOnly(): the store exists and this user may read it but not write it. The window then
//   says so in a notice above the pages (ReadOnlyNotice()), disables Add, Delete, Apply, Start,
//   Stop and the dialogs' OK, and makes the interval box read-only, instead of letting them fail;
//   OK then only closes.
#pragma once

#include <QDialog>
#include <QStringList>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "common/u_Accounts.h"
#include "common/u_Setup.h"
#include "console/u_ServiceControl.h"

class QCloseEvent;
class QLabel;
class QKeyEvent;
class QPushButton;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

namespace Ui {
class TfMain;
}

namespace kestrin {

class TfEventLog;

using TAccountKeys = std::set<std::string, TAccountKeyLess>;

// What the mailbox list shows under "Forward To" for a mailbox whose destination is gone.
inline constexpr char kNoDestinationText[] = "(no destination: it was deleted)";

QString ForwardToText(const TSMTPAccounts& destinations, const std::string& forward_to);
QString ServerText(const TMailAccount& account);
QString NameList(const QStringList& names);
QString DeleteQuestion(const QStringList& names, const QStringList& forwarding);
const TPOP3Account* SameRemoteMailbox(const TPOP3Accounts& mailboxes, const TPOP3Account& mailbox);
QString DuplicateMailboxText(const TPOP3Account& entered, const TPOP3Account& existing);
std::string NewAccountKey();
int IntervalFromText(const QString& text);
bool IntervalTextAccepted(const QString& text);

template <class T>
QStringList UniqueServers(const TAccountList<T>& accounts) {
  QStringList servers;
  for (const T& account : accounts) {
    const QString server = QString::fromStdString(account.Server);
    if (!servers.contains(server, Qt::CaseInsensitive)) servers.append(server);
  }
  return servers;
}
QString PausedName(const TPOP3Account& mailbox);
QString StoreProblem();
bool StoreReadOnly();
QString ReadOnlyNotice();

class TfMain : public QDialog {
  Q_OBJECT
 public:
  explicit TfMain(const QString& program_folder, QWidget* parent = nullptr);
  ~TfMain() override;

  bool EditAccount(TSMTPAccount& account);
  bool EditAccount(TPOP3Account& account);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private slots:
  void pgMainChange();
  void lvSMTPChange();
  void lvPOP3Change();
  void btnAddSMTPClick();
  void btnEditSMTPClick();
  void btnDeleteSMTPClick();
  void btnAddPOPClick();
  void btnEditPOPClick();
  void btnDeletePOPClick();
  void btnApplyClick();
  void btnOKClick();
  void btnCancelClick();
  void btnHelpClick();
  void appEventsActivate();
  void btnServiceStartClick();
  void btnServiceStopClick();
  void seTimeIntervalChange();
  void timeUpdateTimer();
  void btnEventLogClick();

  void ShowPageHelp();
  void RefreshActivity();
  void btnRunNowClick();

 private:
  class TListItem;
  template <class T>
  class TAccountItem;

  void FormCreate(const QString& program_folder);
  void FormDestroy();
  // The window's key preview: target is the widget the key press goes to.
  bool FormKeyDown(QObject* target, QKeyEvent* event);
  void ShowRefusedIntervalKey(const QKeyEvent& key);
  void SetModified(bool value);
  void LoadSetup();
  // The account pages (destinations and mailboxes), written once for both kinds.
  void ShowAccounts();
  void FillItem(TSMTPAccount& account, QTreeWidgetItem& item);
  void FillItem(TPOP3Account& account, QTreeWidgetItem& item);
  template <class T>
  void FillList(QTreeWidget& view, TAccountList<T>& accounts);
  template <class T>
  void AddAccount(QTreeWidget& view, TAccountList<T>& accounts);
  template <class T>
  void EditSelected(QTreeWidget& view);
  template <class T>
  void DeleteSelected(QTreeWidget& view, TAccountList<T>& accounts);
  template <class T>
  static TAccountItem<T>* SelectedItem(const QTreeWidget& view);
  template <class T>
  static QList<TAccountItem<T>*> AllItems(const QTreeWidget& view);
  template <class T>
  static QList<TAccountItem<T>*> SelectedItems(const QTreeWidget& view);
  template <class T>
  static TAccountKeys SelectedKeys(const QTreeWidget& view);
  template <class T>
  static void SelectKeys(QTreeWidget& view, const TAccountKeys& keys);
  // Runs reload (which refills the account lists) and selects again the accounts that were
  // selected before it.
  void KeepSelection(const std::function<void()>& reload);
  void RefillMailboxRows();
  void AccountSelectionChange(const QTreeWidget& view, QWidget& edit, QWidget& remove);
  bool SaveSetup();
  bool ApplyChanges();
  void ShowService(const TServiceView& view);
  void RestartFinished(const QString& problem);
  void FillActivityItem(QTreeWidgetItem& item, const TPOP3Account& account);
  void FitActivityColumns();
  // The selected activity rows: with_columns, each row's cells in the order shown, tab-separated;
  // otherwise its name; then its recorded failures (FailureToolTip). Rows apart by a blank line.
  QString SelectedActivityText(bool with_columns) const;
  void CopyActivity();
  void ShowFailureDetails();
  void SetActivityToolTips(QTreeWidgetItem& item);
  // Run now and pause (f_main_Run.cpp).
  void SetUpRunNow();
  void RunNow(const std::string& mailboxKey);
  TPOP3Account* MailboxAt(const QTreeWidget& list, const QTreeWidgetItem& item) const;
  void MailboxMenu(QTreeWidget& list, const QPoint& at);
  void TogglePaused(const std::string& mailboxKey);

  std::unique_ptr<Ui::TfMain> ui;
  std::unique_ptr<TSetup> FSetup;
  std::unique_ptr<TSetup> FStoredSetup;  // the configuration as the window last read it
  TServiceControl* FService;             // owned by the window
  bool FModified = false;
  bool FReadOnly = false;
  std::unique_ptr<std::map<std::string, QTreeWidgetItem*, TAccountKeyLess>> FActivityItems;
  bool FActivityColumnsSized = false;
  bool FActivityColumnsFitted = false;  // the failure columns brought into view once
  TfEventLog* FEventLog = nullptr;      // owned by the window, made at its first showing
  QPushButton* btnRunNow = nullptr;     // owned by the Service page
  QDialog* FFailureDetails = nullptr;   // owned by the window, made at its first showing
  QTimer* timeUpdate;
  bool FCloseAfterRestart = false;
  bool FDiscardOnClose = false;  // Cancel closes without asking about unsaved changes
  QLabel* lIntervalHint;
  std::array<QIcon, 2> ImageList2;
  std::array<QIcon, 3> ilstStateIcons;
};

}  // namespace kestrin
