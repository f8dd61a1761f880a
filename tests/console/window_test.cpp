// The management window and its account dialogs: start-up, add/edit/delete, the saved and
// modified states, the forward-to texts, the dialogs' validation and the server lists.
#include <sqlite3.h>

#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QFile>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QToolTip>
#include <QTreeWidget>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "common/u_SetupKeys.h"
#include "common/u_SetupMerge.h"
#include "console/f_EventLog.h"
#include "console/f_POP3Account.h"
#include "console/f_SMTPAccount.h"
#include "console/f_main.h"
#include "console/u_OAuthBoxes.h"
#include "console/u_WindowSize.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"
#include "tests/console/console_test_support.h"

using namespace kestrin;
using namespace kestrin::testing;

Q_DECLARE_METATYPE(kestrin::TOAuthCheck)

namespace {

std::unique_ptr<TfMain> OpenWindow(const QString& folder) {
  auto window = std::make_unique<TfMain>(folder);
  window->show();
  return window;
}

// The window on `page` with every control enabled: a row of each list selected and an unsaved
// change.
std::unique_ptr<TfMain> OpenWindowWithAllEnabled(const QString& folder, int page) {
  auto window = OpenWindow(folder);
  Control<QTabWidget>(*window, "pgMain").setCurrentIndex(page);
  for (const char* list : {"lvSMTP", "lvPOP3"})
    Control<QTreeWidget>(*window, list)
        .setCurrentItem(Control<QTreeWidget>(*window, list).topLevelItem(0));
  Control<QSpinBox>(*window, "seTimeInterval").setValue(3);
  return window;
}

// An account dialog ("smtp" or "pop3"); "... oauth": with OAuth 2.0 chosen, a custom provider.
std::unique_ptr<QDialog> AccountDialog(const QString& form) {
  std::unique_ptr<QDialog> dialog;
  if (form.startsWith("smtp")) {
    dialog = std::make_unique<TfSMTPAccount>(nullptr);
  } else {
    auto pop3 = std::make_unique<TfPOP3Account>(nullptr);
    pop3->AddDestination("{D1}", "Home (home@example.org)");
    dialog = std::move(pop3);
  }
  if (form.endsWith(" oauth")) Control<QComboBox>(*dialog, "cAuthentication").setCurrentIndex(1);
  return dialog;
}

// The form a keyboard test works in, shown: the window on a page with every control enabled, an
// account dialog (AccountDialog) or the event log.
std::unique_ptr<QWidget> ShowForm(const QString& folder, const QString& form, int page) {
  StoreSetup([](TSetup& setup) {
    AddDestination(setup, "{D1}", "Home", "home@example.org", "smtp.example.org");
    AddMailbox(setup, "{M1}", "Joe", "pop.example.org", "{D1}");
  });
  std::unique_ptr<QWidget> shown;
  if (form.startsWith("smtp") || form.startsWith("pop3")) {
    shown = AccountDialog(form);
  } else if (form == "eventlog") {
    shown = std::make_unique<TfEventLog>(nullptr);
  } else {
    QFile::copy(KESTRIN_HELP_FILE, folder + "/kestrinENU.chm");
    shown = OpenWindowWithAllEnabled(folder, page);
  }
  shown->show();
  return shown;
}

QStringList Column(QTreeWidget& list, int column) {
  QStringList texts;
  for (int i = 0; i < list.topLevelItemCount(); ++i) texts << list.topLevelItem(i)->text(column);
  return texts;
}

QTreeWidgetItem* RowNamed(QTreeWidget& list, const QString& name) {
  for (int i = 0; i < list.topLevelItemCount(); ++i)
    if (list.topLevelItem(i)->text(0) == name) return list.topLevelItem(i);
  return nullptr;
}

TSetup& Stored(std::unique_ptr<TSetup>& holder) {
  holder = std::make_unique<TSetup>();
  holder->Load();
  return *holder;
}

// Makes the store refuse every write from now on, as a full disk or a broken file would.
void RefuseWrites() {
  sqlite3* db = nullptr;
  QCOMPARE(sqlite3_open(platform::RegistryFile().c_str(), &db), SQLITE_OK);
  const char* sql =
      "CREATE TRIGGER refuse_insert BEFORE INSERT ON reg_values BEGIN "
      "SELECT RAISE(ABORT, 'writes refused by the test'); END;"
      "CREATE TRIGGER refuse_update BEFORE UPDATE ON reg_values BEGIN "
      "SELECT RAISE(ABORT, 'writes refused by the test'); END;";
  QCOMPARE(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

struct TPageControls {
  const char* list;
  const char* add;
  const char* edit;
  const char* remove;
  int page;
};
const TPageControls kDestinationPage{"lvSMTP", "btnAddSMTP", "btnEditSMTP", "btnDeleteSMTP", 0};
const TPageControls kMailboxPage{"lvPOP3", "btnAddPOP", "btnEditPOP", "btnDeletePOP", 1};

}  // namespace

class TWindowTest : public QObject, private TWindowTestState {
  Q_OBJECT

 private slots:
  void init() { Begin(); }
  void cleanup() { End(); }

  void startUp_data() {
    QTest::addColumn<int>("stored");
    QTest::addColumn<int>("shown");
    QTest::newRow("empty store") << 0 << 1;
    QTest::newRow("interval 5") << 5 << 5;
  }
  void startUp() {
    QFETCH(int, stored);
    QFETCH(int, shown);
    if (stored) StoreSetup([&](TSetup& setup) { setup.Interval = stored; });
    auto window = OpenWindow(folder());
    QCOMPARE(Control<QSpinBox>(*window, "seTimeInterval").value(), shown);
    QVERIFY(!Control<QPushButton>(*window, "btnApply").isEnabled());
    for (const char* name : {"btnEditSMTP", "btnDeleteSMTP", "btnEditPOP", "btnDeletePOP"})
      QVERIFY2(!Control<QPushButton>(*window, name).isEnabled(), name);
    QCOMPARE(Control<QTreeWidget>(*window, "lvSMTP").topLevelItemCount(), 0);
    QCOMPARE(Control<QTreeWidget>(*window, "lvPOP3").topLevelItemCount(), 0);
    QCOMPARE(Control<QTabWidget>(*window, "pgMain").currentWidget()->objectName(),
             QString("tsSMTP"));
    QCOMPARE(Control<QLabel>(*window, "lSoftwareVersion").text(), QString("Orvanta Kestrin/4.0"));
    QVERIFY(messages_->shown.isEmpty());
  }

  void addAccount_data() {
    QTest::addColumn<bool>("mailbox");
    QTest::addColumn<bool>("confirm");
    QTest::newRow("destination, OK") << false << true;
    QTest::newRow("destination, Cancel") << false << false;
    QTest::newRow("mailbox, OK") << true << true;
    QTest::newRow("mailbox, Cancel") << true << false;
  }
  void addAccount() {
    QFETCH(bool, mailbox);
    QFETCH(bool, confirm);
    StoreSetup([](TSetup& setup) {
      AddDestination(setup, "{D1}", "Home", "home@example.org", "smtp.example.org");
    });
    const TPageControls& page = mailbox ? kMailboxPage : kDestinationPage;
    auto window = OpenWindow(folder());
    auto& list = Control<QTreeWidget>(*window, page.list);
    const int rows = list.topLevelItemCount();
    Control<QTabWidget>(*window, "pgMain").setCurrentIndex(page.page);
    WhenModal([&](QDialog& dialog) {
      if (!confirm) {
        Control<QPushButton>(dialog, "btnCancel").click();
        return;
      }
      Control<QLineEdit>(dialog, "eName").setText("Added");
      Control<QComboBox>(dialog, "cServer").setEditText("mail.example.org");
      if (mailbox) {
        Control<QLineEdit>(dialog, "eLogin").setText("someone");
        Control<QLineEdit>(dialog, "ePassword").setText("secret");
        Control<QComboBox>(dialog, "cSMTP").setCurrentIndex(0);
      } else {
        Control<QLineEdit>(dialog, "eEMail").setText("added@example.org");
      }
      Control<QPushButton>(dialog, "btnOK").click();
    });
    Control<QPushButton>(*window, page.add).click();
    QVERIFY(messages_->shown.isEmpty());
    std::unique_ptr<TSetup> stored;
    if (!confirm) {
      QCOMPARE(list.topLevelItemCount(), rows);
      QVERIFY(!Control<QPushButton>(*window, "btnApply").isEnabled());
      QVERIFY(!Control<QPushButton>(*window, page.edit).isEnabled());
      return;
    }
    QCOMPARE(list.topLevelItemCount(), rows + 1);
    QCOMPARE(list.selectedItems().size(), 1);
    QCOMPARE(list.selectedItems().first()->text(0), QString("Added"));
    QVERIFY(Control<QPushButton>(*window, page.edit).isEnabled());
    QVERIFY(Control<QPushButton>(*window, page.remove).isEnabled());
    QVERIFY(Control<QPushButton>(*window, "btnApply").isEnabled());
    const int stored_count =
        mailbox ? Stored(stored).POP3Accounts.Count() : Stored(stored).SMTPAccounts.Count();
    QCOMPARE(stored_count, rows);  // nothing written before Apply

    Control<QPushButton>(*window, "btnApply").click();
    QVERIFY(!Control<QPushButton>(*window, "btnApply").isEnabled());
    const TSetup& saved = Stored(stored);
    QCOMPARE(mailbox ? saved.POP3Accounts.Count() : saved.SMTPAccounts.Count(), rows + 1);
    const TPOP3Account* added_mailbox = nullptr;
    const TMailAccount* found = nullptr;
    for (const TPOP3Account& account : saved.POP3Accounts)
      if (mailbox && account.Name == "Added") found = added_mailbox = &account;
    for (const TSMTPAccount& account : saved.SMTPAccounts)
      if (!mailbox && account.Name == "Added") found = &account;
    QVERIFY(found);
    const TMailAccount& added = *found;
    static const QRegularExpression guid(
        "^\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}$");
    QVERIFY2(guid.match(QString::fromStdString(added.Key)).hasMatch(), added.Key.c_str());
    if (mailbox) QCOMPARE(added_mailbox->ForwardTo, std::string("{D1}"));
  }

  void deleteAccount_data() {
    QTest::addColumn<bool>("mailbox");
    QTest::addColumn<bool>("yes");
    QTest::newRow("destination, Yes") << false << true;
    QTest::newRow("destination, No") << false << false;
    QTest::newRow("mailbox, Yes") << true << true;
    QTest::newRow("mailbox, No") << true << false;
  }
  void deleteAccount() {
    QFETCH(bool, mailbox);
    QFETCH(bool, yes);
    StoreSetup([](TSetup& setup) {
      AddDestination(setup, "{D1}", "Home", "home@example.org", "smtp.example.org");
      AddMailbox(setup, "{M1}", "Inbox", "pop.example.org", "{D1}");
    });
    const TPageControls& page = mailbox ? kMailboxPage : kDestinationPage;
    auto window = OpenWindow(folder());
    auto& list = Control<QTreeWidget>(*window, page.list);
    list.setCurrentItem(list.topLevelItem(0));
    QVERIFY(Control<QPushButton>(*window, page.remove).isEnabled());
    messages_->Answer(yes ? QMessageBox::Yes : QMessageBox::No);
    Control<QPushButton>(*window, page.remove).click();

    QCOMPARE(messages_->shown.size(), 1);
    const TMessageRequest& question = messages_->shown.first();
    QCOMPARE(question.caption, QString("Confirm"));
    QCOMPARE(question.text,
             mailbox ? QString("Are you sure you want to delete Inbox?")
                     : QString("Are you sure you want to delete Home?\n\nThe mailbox Inbox "
                               "forwards to it. It then has no destination and collects no mail "
                               "until another one is chosen in its Properties; its mail waits "
                               "on its server."));
    QCOMPARE(question.icon, QMessageBox::Question);
    QCOMPARE(question.buttons, QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(list.topLevelItemCount(), yes ? 0 : 1);
    QCOMPARE(list.selectedItems().isEmpty(), yes);
    QCOMPARE(Control<QPushButton>(*window, page.edit).isEnabled(), !yes);
    QCOMPARE(Control<QPushButton>(*window, page.remove).isEnabled(), !yes);
    QCOMPARE(Control<QPushButton>(*window, "btnApply").isEnabled(), yes);
    // The mailbox that forwarded to the deleted destination says that it has none.
    if (!mailbox)
      QCOMPARE(Column(Control<QTreeWidget>(*window, "lvPOP3"), 3),
               QStringList{yes ? kNoDestinationText : "Home (home@example.org)"});
  }

  // Several rows selected: one question names them all, and the mailboxes that forward to the
  // destinations going; Yes deletes them all.
  void deleteSeveral_data() {
    QTest::addColumn<bool>("mailbox");
    QTest::addColumn<QStringList>("selected");
    QTest::addColumn<QString>("question");
    QTest::addColumn<QStringList>("forwardTo");
    const QString after =
        " It then has no destination and collects no mail until another one is chosen in its "
        "Properties; its mail waits on its server.";
    const QString after_several =
        " They then have no destination and collect no mail until another one is chosen in "
        "their Properties; their mail waits on their servers.";
    QTest::newRow("a destination nothing forwards to")
        << false << QStringList{"Spare"} << "Are you sure you want to delete Spare?"
        << QStringList{"Work (me@work.example)", "Home (home@example.org)",
                       "Home (home@example.org)"};
    QTest::newRow("one destination, two mailboxes")
        << false << QStringList{"Home"}
        << "Are you sure you want to delete Home?\n\nThe mailboxes Bob and Joe forward to it." +
               after_several
        << QStringList{"Work (me@work.example)", kNoDestinationText, kNoDestinationText};
    QTest::newRow("three destinations")
        << false << QStringList{"Work", "Spare", "Home"}
        << "Are you sure you want to delete Home, Spare and Work?\n\nThe mailboxes Ann, Bob "
           "and Joe forward to them." +
               after_several
        << QStringList{kNoDestinationText, kNoDestinationText, kNoDestinationText};
    QTest::newRow("one mailbox forwards")
        << false << QStringList{"Work", "Spare"}
        << "Are you sure you want to delete Spare and Work?\n\nThe mailbox Ann forwards to "
           "them." +
               after
        << QStringList{kNoDestinationText, "Home (home@example.org)", "Home (home@example.org)"};
    QTest::newRow("two mailboxes")
        << true << QStringList{"Joe", "Ann"} << "Are you sure you want to delete Ann and Joe?"
        << QStringList{"Home (home@example.org)"};
  }
  void deleteSeveral() {
    QFETCH(bool, mailbox);
    QFETCH(QStringList, selected);
    QFETCH(QString, question);
    QFETCH(QStringList, forwardTo);
    StoreSetup([](TSetup& setup) {
      AddDestination(setup, "{D1}", "Home", "home@example.org", "smtp.example.org");
      AddDestination(setup, "{D2}", "Work", "me@work.example", "smtp.work.example");
      AddDestination(setup, "{D3}", "Spare", "spare@example.org", "smtp.example.org");
      AddMailbox(setup, "{M1}", "Joe", "pop.example.org", "{D1}");
      AddMailbox(setup, "{M2}", "Ann", "pop.example.org", "{D2}");
      AddMailbox(setup, "{M3}", "Bob", "pop.example.org", "{d1}");
    });
    const TPageControls& page = mailbox ? kMailboxPage : kDestinationPage;
    auto window = OpenWindow(folder());
    Control<QTabWidget>(*window, "pgMain").setCurrentIndex(page.page);
    auto& list = Control<QTreeWidget>(*window, page.list);
    const int rows = list.topLevelItemCount();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // Chosen as a user does: Ctrl and a click on each.
    for (const QString& name : selected)
      QTest::mouseClick(list.viewport(), Qt::LeftButton, Qt::ControlModifier,
                        list.visualItemRect(RowNamed(list, name)).center());
    QCOMPARE(list.selectedItems().size(), selected.size());
    QCOMPARE(Control<QPushButton>(*window, page.edit).isEnabled(), selected.size() == 1);
    QVERIFY(Control<QPushButton>(*window, page.remove).isEnabled());
    messages_->Answer(QMessageBox::No);
    Control<QPushButton>(*window, page.remove).click();
    QCOMPARE(messages_->shown.size(), 1);
    QCOMPARE(messages_->shown.first().text, question);
    QCOMPARE(list.topLevelItemCount(), rows);
    messages_->Answer(QMessageBox::Yes);
    Control<QPushButton>(*window, page.remove).click();
    QCOMPARE(list.topLevelItemCount(), rows - selected.size());
    QCOMPARE(Column(Control<QTreeWidget>(*window, "lvPOP3"), 3), forwardTo);
    QVERIFY(Control<QPushButton>(*window, "btnApply").isEnabled());
  }

  // Closing the window from its title bar with changes not applied asks: Save, Discard or stay.
  // Cancel closes without saving and asks nothing.
  void closeWithChanges_data() {
    QTest::addColumn<bool>("changed");
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("closed");
    QTest::addColumn<int>("stored");
    const int none = QMessageBox::NoButton;
    QTest::newRow("nothing changed") << false << "close box" << none << false << true << 1;
    QTest::newRow("Save") << true << "close box" << int(QMessageBox::Save) << true << true << 4;
    QTest::newRow("Discard") << true << "close box" << int(QMessageBox::Discard) << true << true
                             << 1;
    QTest::newRow("stay") << true << "close box" << int(QMessageBox::Cancel) << true << false << 1;
    QTest::newRow("Alt+F4, Save") << true << "Alt+F4" << int(QMessageBox::Save) << true << true
                                  << 4;
    QTest::newRow("Cancel button") << true << "Cancel" << none << false << true << 1;
  }
  void closeWithChanges() {
    QFETCH(bool, changed);
    QFETCH(QString, how);
    QFETCH(int, answer);
    QFETCH(bool, asked);
    QFETCH(bool, closed);
    QFETCH(int, stored);
    auto window = OpenWindow(folder());
    if (changed) Control<QSpinBox>(*window, "seTimeInterval").setValue(4);
    if (answer != QMessageBox::NoButton)
      messages_->Answer(static_cast<QMessageBox::StandardButton>(answer));
    if (how == "Cancel") {
      Control<QPushButton>(*window, "btnCancel").click();
    } else {
      // What the title bar's close box and Alt+F4 send through the window manager.
      QCloseEvent event;
      QApplication::sendEvent(window.get(), &event);
      if (event.isAccepted()) window->hide();
    }
    QCOMPARE(messages_->shown.size(), asked ? 1 : 0);
    if (asked) {
      QCOMPARE(messages_->shown.first().buttons,
               QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel);
      QVERIFY2(messages_->shown.first().text.startsWith(
                   "The changes made in this window have not been applied."),
               qPrintable(messages_->shown.first().text));
    }
    QCOMPARE(window->isVisible(), !closed);
    std::unique_ptr<TSetup> holder;
    QCOMPARE(Stored(holder).Interval, stored);
    if (!closed) QVERIFY(Control<QPushButton>(*window, "btnApply").isEnabled());
  }

  // Typed text the interval box does not take is answered with what it takes.
  // A digit the box refuses (past 1440) leaves its text as it was, and says so.
  void intervalSaysWhatItTakes_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("taken");
    QTest::addColumn<bool>("hint");
    QTest::newRow("0") << "0"
                       << "0" << true;
    QTest::newRow("empty") << ""
                           << "" << true;
    QTest::newRow("12") << "12"
                        << "12" << false;
    QTest::newRow("1440") << "1440"
                          << "1440" << false;
    QTest::newRow("1441") << "1441"
                          << "144" << true;
    QTest::newRow("99999") << "99999"
                           << "999" << true;
  }
  void intervalSaysWhatItTakes() {
    QFETCH(QString, typed);
    QFETCH(QString, taken);
    QFETCH(bool, hint);
    auto window = OpenWindow(folder());
    Control<QTabWidget>(*window, "pgMain").setCurrentIndex(2);
    auto& box = Control<QSpinBox>(*window, "seTimeInterval");
    auto& label = Control<QLabel>(*window, "lIntervalHint");
    QVERIFY(!label.isVisible());
    box.setFocus();
    box.selectAll();
    QTest::keyClick(&box, Qt::Key_Delete);
    QTest::keyClicks(&box, typed);
    QCOMPARE(box.cleanText(), taken);
    QCOMPARE(label.isVisible(), hint);
    QCOMPARE(label.text(), QString("Enter whole minutes, 1 to 1440."));
    box.selectAll();
    QTest::keyClicks(&box, "7");
    QCOMPARE(box.cleanText(), QString("7"));
    QVERIFY(!label.isVisible());
  }

  // A new mailbox forwards to the destination there is when there is just one.
  void newMailboxForwardsToTheOnlyDestination_data() {
    QTest::addColumn<int>("destinations");
    QTest::addColumn<QString>("chosen");
    QTest::newRow("one") << 1 << "Home (home@example.org)";
    QTest::newRow("two") << 2 << "";
    QTest::newRow("none") << 0 << "";
  }
  void newMailboxForwardsToTheOnlyDestination() {
    QFETCH(int, destinations);
    QFETCH(QString, chosen);
    StoreSetup([&](TSetup& setup) {
      if (destinations > 0)
        AddDestination(setup, "{D1}", "Home", "home@example.org", "smtp.example.org");
      if (destinations > 1)
        AddDestination(setup, "{D2}", "Work", "me@work.example", "smtp.work.example");
    });
    auto window = OpenWindow(folder());
    Control<QTabWidget>(*window, "pgMain").setCurrentIndex(1);
    QString shown = "not shown";
    WhenModal([&](QDialog& dialog) {
      shown = Control<QComboBox>(dialog, "cSMTP").currentText();
      Control<QPushButton>(dialog, "btnCancel").click();
    });
    Control<QPushButton>(*window, "btnAddPOP").click();
    QCOMPARE(shown, chosen);
  }

  // A double-click or Enter on a row opens its account; Enter does not press OK.
  void rowOpensProperties_data() {
    QTest::addColumn<QString>("list");
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("name");
    for (const char* how : {"double-click", "Enter"}) {
      QTest::addRow("destination, %s", how) << "lvSMTP" << 0 << how << "Home";
      QTest::addRow("mailbox, %s", how) << "lvPOP3" << 1 << how << "Joe";
    }
  }
  void rowOpensProperties() {
    QFETCH(QString, list);
    QFETCH(int, page);
    QFETCH(QString, how);
    QFETCH(QString, name);
    StoreSetup([](TSetup& setup) {
      AddDestination(setup, "{D1}", "Home", "home@example.org", "smtp.example.org");
      AddMailbox(setup, "{M1}", "Joe", "pop.example.org", "{D1}");
    });
    auto window = OpenWindow(folder());
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    Control<QTabWidget>(*window, "pgMain").setCurrentIndex(page);
    auto& view = Control<QTreeWidget>(*window, qPrintable(list));
    view.setFocus();
    view.setCurrentItem(view.topLevelItem(0));
    QString opened;
    WhenModal([&](QDialog& dialog) {
      opened = Control<QLineEdit>(dialog, "eName").text();
      Control<QPushButton>(dialog, "btnCancel").click();
    });
    if (how == "Enter") {
      QTest::keyClick(&view, Qt::Key_Return);
    } else {
      const QPoint at = view.visualItemRect(view.topLevelItem(0)).center();
      // A double-click arrives as a click, then the second press as a double-click.
      QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, at);
      QTest::mouseDClick(view.viewport(), Qt::LeftButton, {}, at);
    }
    QCOMPARE(opened, name);
    QVERIFY(window->isVisible());
  }

  // A second account for a remote mailbox the window already has (same server, port and login)
  // is refused with a box naming the first; the dialog opens again as it was left.
  void duplicateMailboxRefused_data() {
    QTest::addColumn<QString>("server");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("login");
    QTest::addColumn<bool>("refused");
    QTest::newRow("same") << "pop.example.org" << 110 << "user-Joe" << true;
    QTest::newRow("server in other case") << "POP.Example.org" << 110 << "user-Joe" << true;
    QTest::newRow("other port") << "pop.example.org" << 995 << "user-Joe" << false;
    QTest::newRow("other login") << "pop.example.org" << 110 << "user-Ann" << false;
    QTest::newRow("other server") << "pop.example.net" << 110 << "user-Joe" << false;
  }
  void duplicateMailboxRefused() {
    QFETCH(QString, server);
    QFETCH(int, port);
    QFETCH(QString, login);
    QFETCH(bool, refused);
    StoreSetup([](TSetup& setup) {
      AddDestination(setup, "{D1}", "Home", "home@example.org", "smtp.example.org");
      TPOP3Account& joe = AddMailbox(setup, "{M1}", "Joe", "pop.example.org", "{D1}");
      joe.Port = 110;
      // Its password goes inside TLS: confirming it asks nothing.
      joe.Security = TSecurity::StartTls;
    });
    auto window = OpenWindow(folder());
    Control<QTabWidget>(*window, "pgMain").setCurrentIndex(1);
    int opened = 0;
    QString login_kept;
    std::function<void(QDialog&)> act = [&](QDialog& dialog) {
      if (++opened == 1) {
        Control<QLineEdit>(dialog, "eName").setText("Again");
        Control<QComboBox>(dialog, "cServer").setEditText(server);
        Control<QLineEdit>(dialog, "eLogin").setText(login);
        Control<QLineEdit>(dialog, "ePassword").setText("secret");
        Control<QSpinBox>(dialog, "sePort").setValue(port);
        WhenModalOrNot(act);
        Control<QPushButton>(dialog, "btnOK").click();
        return;
      }
      login_kept = Control<QLineEdit>(dialog, "eLogin").text();
      Control<QPushButton>(dialog, "btnCancel").click();
    };
    WhenModal(act);
    Control<QPushButton>(*window, "btnAddPOP").click();
    QApplication::processEvents();
    auto& list = Control<QTreeWidget>(*window, "lvPOP3");
    if (!refused) {
      QVERIFY(messages_->shown.isEmpty());
      QCOMPARE(opened, 1);
      QCOMPARE(list.topLevelItemCount(), 2);
      return;
    }
    QCOMPARE(messages_->shown.size(), 1);
    QCOMPARE(messages_->shown.first().text,
             QString("The mailbox %1 on %2:%3 is already collected by \"Joe\". A second account "
                     "for it would forward its mail twice.\n\nChange the server, the port or the "
                     "login, or cancel.")
                 .arg(login, server)
                 .arg(port));
    QCOMPARE(opened, 2);
    QCOMPARE(login_kept, login);
    QCOMPARE(list.topLevelItemCount(), 1);
    QVERIFY(!Control<QPushButton>(*window, "btnApply").isEnabled());
    // The account itself, opened and confirmed, is no second account.
    list.setCurrentItem(list.topLevelItem(0));
    WhenModal([](QDialog& dialog) { Control<QPushButton>(dialog, "btnOK").click(); });
    Control<QPushButton>(*window, "btnEditPOP").click();
    QCOMPARE(messages_->shown.size(), 1);
    QVERIFY(Control<QPushButton>(*window, "btnApply").isEnabled());
  }

  // The mailbox dialog's "Leave on server..." opens a small dialog with the stored values, the
  // numbers enabled only while "Leave messages on the server" is checked (0 reads as "never",
  // "no limit"); its OK takes what it shows, its Cancel nothing, and the mailbox stores it.
  void leaveOnServerDialog() {
    StoreSetup([](TSetup& setup) {
      AddDestination(setup, "{D1}", "Home", "home@example.org", "smtp.example.org");
      AddMailbox(setup, "{M1}", "Joe", "pop.example.org", "{D1}");
    });
    auto window = OpenWindow(folder());
    Control<QTabWidget>(*window, "pgMain").setCurrentIndex(kMailboxPage.page);
    auto& list = Control<QTreeWidget>(*window, kMailboxPage.list);
    // The mailbox dialog: `change` in its small dialog, which `ok` closes with OK or Cancel.
    const auto edit = [&](const std::function<void(QDialog&)>& change, bool ok) {
      list.setCurrentItem(list.topLevelItem(0));
      WhenModal([&](QDialog& dialog) {
        WhenModal([&](QDialog& small) {
          QCOMPARE(small.objectName(), QString("fKeepOnServer"));
          change(small);
          Control<QPushButton>(small, ok ? "btnOK" : "btnCancel").click();
        });
        Control<QPushButton>(dialog, "btnLeaveOnServer").click();
        Control<QPushButton>(dialog, "btnOK").click();
      });
      Control<QPushButton>(*window, kMailboxPage.edit).click();
      if (Control<QPushButton>(*window, "btnApply").isEnabled())
        Control<QPushButton>(*window, "btnApply").click();
      std::unique_ptr<TSetup> stored;
      return Stored(stored).POP3Accounts.Items(0)->Keep;
    };
    const auto numbers_enabled = [](QDialog& small) {
      return Control<QSpinBox>(small, "seDeleteAfterDays").isEnabled() &&
             Control<QSpinBox>(small, "seDeleteLargerThan").isEnabled();
    };
    const auto set_keep = [&](QDialog& small) {
      QVERIFY(!Control<QCheckBox>(small, "cbLeaveOnServer").isChecked());
      QVERIFY(!Control<QSpinBox>(small, "seDeleteAfterDays").isEnabled());
      QVERIFY(!Control<QSpinBox>(small, "seDeleteLargerThan").isEnabled());
      QCOMPARE(Control<QSpinBox>(small, "seDeleteAfterDays").text(), QString("never"));
      QCOMPARE(Control<QSpinBox>(small, "seDeleteLargerThan").text(), QString("no limit"));
      Control<QCheckBox>(small, "cbLeaveOnServer").setChecked(true);
      QVERIFY(numbers_enabled(small));
      Control<QSpinBox>(small, "seDeleteAfterDays").setValue(30);
      Control<QSpinBox>(small, "seDeleteLargerThan").setValue(2048);
    };
    QCOMPARE(edit(set_keep, false), TKeepOnServer{});
    QCOMPARE(edit(set_keep, true), (TKeepOnServer{true, 30, 2048}));
    const TKeepOnServer deleted = edit(
        [&](QDialog& small) {
          QVERIFY(Control<QCheckBox>(small, "cbLeaveOnServer").isChecked());
          QVERIFY(numbers_enabled(small));
          QCOMPARE(Control<QSpinBox>(small, "seDeleteAfterDays").value(), 30);
          QCOMPARE(Control<QSpinBox>(small, "seDeleteLargerThan").value(), 2048);
          Control<QCheckBox>(small, "cbLeaveOnServer").setChecked(false);
          QVERIFY(!Control<QSpinBox>(small, "seDeleteAfterDays").isEnabled());
        },
        true);
    QCOMPARE(deleted, (TKeepOnServer{false, 30, 2048}));
  }

  // A new account starts with Security TLS and its port; an account opened again shows its own.
  void newAccountsStartWithTls_data() {
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("add");
    QTest::addColumn<int>("port");
    QTest::newRow("destination") << 0 << "btnAddSMTP" << 465;
    QTest::newRow("mailbox") << 1 << "btnAddPOP" << 995;
  }
  void newAccountsStartWithTls() {
    QFETCH(int, page);
    QFETCH(QString, add);
    QFETCH(int, port);
    StoreSetup([](TSetup& setup) {
      AddDestination(setup, "{D1}", "Home", "home@example.org", "smtp.example.org");
    });
    auto window = OpenWindow(folder());
    Control<QTabWidget>(*window, "pgMain").setCurrentIndex(page);
    QString security;
    int shown_port = 0;
    WhenModal([&](QDialog& dialog) {
      security = Control<QComboBox>(dialog, "cSecurity").currentText();
      shown_port = Control<QSpinBox>(dialog, "sePort").value();
      dialog.reject();
    });
    Control<QPushButton>(*window, qPrintable(add)).click();
    QCOMPARE(security, QString("TLS"));
    QCOMPARE(shown_port, port);
    // A stored account without a Security value is opened as it is stored: None.
    if (page == 0) {
      auto& list = Control<QTreeWidget>(*window, "lvSMTP");
      list.setCurrentItem(list.topLevelItem(0));
      WhenModal([&](QDialog& dialog) {
        security = Control<QComboBox>(dialog, "cSecurity").currentText();
        dialog.reject();
      });
      Control<QPushButton>(*window, "btnEditSMTP").click();
      QCOMPARE(security, QString("None"));
    }
  }

  // After Apply the rows that were selected are selected again.
  void applyKeepsTheSelection() {
    StoreSetup([](TSetup& setup) {
      AddDestination(setup, "{D1}", "Home", "home@example.org", "smtp.example.org");
      AddDestination(setup, "{D2}", "Work", "me@work.example", "smtp.work.example");
      AddDestination(setup, "{D3}", "Spare", "spare@example.org", "smtp.example.org");
      AddMailbox(setup, "{M1}", "Joe", "pop.example.org", "{D1}");
      AddMailbox(setup, "{M2}", "Ann", "pop.example.org", "{D2}");
    });
    auto window = OpenWindow(folder());
    auto& destinations = Control<QTreeWidget>(*window, "lvSMTP");
    auto& mailboxes = Control<QTreeWidget>(*window, "lvPOP3");
    RowNamed(destinations, "Work")->setSelected(true);
    RowNamed(destinations, "Home")->setSelected(true);
    mailboxes.setCurrentItem(RowNamed(mailboxes, "Joe"));
    Control<QSpinBox>(*window, "seTimeInterval").setValue(3);
    Control<QPushButton>(*window, "btnApply").click();
    QVERIFY(!Control<QPushButton>(*window, "btnApply").isEnabled());
    const auto names = [](QTreeWidget& list) {
      QStringList selected;
      for (QTreeWidgetItem* item : list.selectedItems()) selected << item->text(0);
      selected.sort();
      return selected;
    };
    QCOMPARE(names(destinations), (QStringList{"Home", "Work"}));
    QCOMPARE(names(mailboxes), QStringList{"Joe"});
    QVERIFY(Control<QPushButton>(*window, "btnDeleteSMTP").isEnabled());
    QVERIFY(Control<QPushButton>(*window, "btnEditPOP").isEnabled());
  }

  void okWithoutChangesWritesNothing() {
    auto window = OpenWindow(folder());
    Control<QPushButton>(*window, "btnOK").click();
    QVERIFY(!window->isVisible());
    platform::Registry registry;
    QVERIFY(!registry.KeyExists(kSetupKey));
  }

  void cancelDiscardsChanges() {
    StoreSetup([](TSetup& setup) {
      AddDestination(setup, "{D1}", "Home", "home@example.org", "smtp.example.org");
    });
    auto window = OpenWindow(folder());
    Control<QSpinBox>(*window, "seTimeInterval").setValue(2);
    QVERIFY(Control<QPushButton>(*window, "btnApply").isEnabled());
    messages_->Answer(QMessageBox::Yes);
    auto& list = Control<QTreeWidget>(*window, "lvSMTP");
    list.setCurrentItem(list.topLevelItem(0));
    Control<QPushButton>(*window, "btnDeleteSMTP").click();
    Control<QPushButton>(*window, "btnCancel").click();
    QVERIFY(!window->isVisible());
    std::unique_ptr<TSetup> stored;
    QCOMPARE(Stored(stored).Interval, 1);
    QCOMPARE(stored->SMTPAccounts.Count(), 1);
  }

  void applyAndOkWriteWhenModified() {
    auto window = OpenWindow(folder());
    auto& interval = Control<QSpinBox>(*window, "seTimeInterval");
    auto& apply = Control<QPushButton>(*window, "btnApply");
    interval.setValue(2);
    QVERIFY(apply.isEnabled());
    platform::Registry registry;
    QVERIFY(!registry.KeyExists(kSetupKey));  // the interval box alone writes nothing
    apply.click();
    QVERIFY(!apply.isEnabled());
    QVERIFY(window->isVisible());
    std::unique_ptr<TSetup> stored;
    QCOMPARE(Stored(stored).Interval, 2);
    interval.setValue(7);
    Control<QPushButton>(*window, "btnOK").click();
    QVERIFY(!window->isVisible());
    QCOMPARE(Stored(stored).Interval, 7);
    QVERIFY(messages_->shown.isEmpty());
  }

  // The window reads the store, the store is changed elsewhere (as kestrin-reg or a second
  // window would), the window changes something and applies: only the window's changes are
  // written; a value changed in both places is asked about.
  void applyKeepsChangesMadeElsewhere_data() {
    QTest::addColumn<QString>("elsewhere");
    QTest::addColumn<QString>("here");
    QTest::addColumn<int>("answer");
    QTest::addColumn<int>("interval");
    QTest::addColumn<int>("maxThreads");
    QTest::addColumn<bool>("verbose");
    QTest::addColumn<QStringList>("destinations");
    QTest::addColumn<int>("questions");
    const QStringList both{"Home smtp.example.org", "Work smtp.work.example"};
    const int none = QMessageBox::NoButton;
    QTest::newRow("settings elsewhere, interval here")
        << "settings"
        << "interval" << none << 5 << 3 << true << both << 0;
    QTest::newRow("account added elsewhere, another deleted here")
        << "add Office"
        << "delete Work" << none << 1 << 10 << false
        << QStringList{"Home smtp.example.org", "Office smtp.office.example"} << 0;
    QTest::newRow("account deleted elsewhere, interval here")
        << "delete Work"
        << "interval" << none << 5 << 10 << false << QStringList{"Home smtp.example.org"} << 0;
    QTest::newRow("interval both, window's kept")
        << "interval"
        << "interval" << int(QMessageBox::Yes) << 5 << 10 << false << both << 1;
    QTest::newRow("interval both, store's kept")
        << "interval"
        << "interval" << int(QMessageBox::No) << 9 << 10 << false << both << 1;
    QTest::newRow("interval both, cancelled")
        << "interval"
        << "interval" << int(QMessageBox::Cancel) << 9 << 10 << false << both << 1;
    QTest::newRow("account changed elsewhere, deleted here, store's kept")
        << "server Work"
        << "delete Work" << int(QMessageBox::No) << 1 << 10 << false
        << QStringList{"Home smtp.example.org", "Work smtp.moved.example"} << 1;
    QTest::newRow("account changed elsewhere, deleted here, window's kept")
        << "server Work"
        << "delete Work" << int(QMessageBox::Yes) << 1 << 10 << false
        << QStringList{"Home smtp.example.org"} << 1;
  }

  void applyKeepsChangesMadeElsewhere() {
    QFETCH(QString, elsewhere);
    QFETCH(QString, here);
    QFETCH(int, answer);
    QFETCH(int, interval);
    QFETCH(int, maxThreads);
    QFETCH(bool, verbose);
    QFETCH(QStringList, destinations);
    QFETCH(int, questions);
    StoreSetup([](TSetup& setup) {
      AddDestination(setup, "{D1}", "Home", "home@example.org", "smtp.example.org");
      AddDestination(setup, "{D2}", "Work", "me@work.example", "smtp.work.example");
    });
    auto window = OpenWindow(folder());

    if (elsewhere == "settings") {
      platform::Registry registry;
      QVERIFY(registry.OpenKey(kSetupKey, false));
      registry.WriteInteger(kValMaxThreads, 3);
      registry.WriteBool(kValVerbose, true);
    } else {
      TSetup other;
      other.Load();
      if (elsewhere == "interval") other.Interval = 9;
      if (elsewhere == "add Office")
        AddDestination(other, "{D3}", "Office", "me@office.example", "smtp.office.example");
      if (elsewhere == "delete Work")
        other.SMTPAccounts.Remove(other.SMTPAccounts.FindByKey("{D2}"));
      if (elsewhere == "server Work")
        other.SMTPAccounts.FindByKey("{D2}")->Server = "smtp.moved.example";
      other.Save();
    }

    if (here == "interval") Control<QSpinBox>(*window, "seTimeInterval").setValue(5);
    if (here == "delete Work") {
      auto& list = Control<QTreeWidget>(*window, "lvSMTP");
      list.setCurrentItem(RowNamed(list, "Work"));
      messages_->Answer(QMessageBox::Yes);
      Control<QPushButton>(*window, "btnDeleteSMTP").click();
    }
    const qsizetype before = messages_->shown.size();
    if (answer != QMessageBox::NoButton)
      messages_->Answer(static_cast<QMessageBox::StandardButton>(answer));
    Control<QPushButton>(*window, "btnApply").click();

    QCOMPARE(messages_->shown.size() - before, questions);
    if (questions) QCOMPARE(messages_->shown.last().caption, QString("Changed in two places"));
    std::unique_ptr<TSetup> stored;
    QCOMPARE(Stored(stored).Interval, interval);
    QCOMPARE(stored->MaxThreads, maxThreads);
    QCOMPARE(stored->Verbose, verbose);
    QStringList names;
    for (int i = 0; i < stored->SMTPAccounts.Count(); ++i)
      names << QString::fromStdString(stored->SMTPAccounts.Items(i)->Name + " " +
                                      stored->SMTPAccounts.Items(i)->Server);
    names.sort();
    QCOMPARE(names, destinations);
    // After a save the window shows what the store holds; a cancelled save keeps its changes.
    const bool cancelled = answer == QMessageBox::Cancel;
    QCOMPARE(Control<QPushButton>(*window, "btnApply").isEnabled(), cancelled);
    if (!cancelled) {
      QStringList shown = Column(Control<QTreeWidget>(*window, "lvSMTP"), 0);
      shown.sort();
      QStringList stored_names;
      for (const QString& line : destinations) stored_names << line.section(' ', 0, 0);
      QCOMPARE(shown, stored_names);
      QCOMPARE(Control<QSpinBox>(*window, "seTimeInterval").value(), interval);
    }
  }

  void refusedSaveKeepsWindowOpen() {
    auto window = OpenWindow(folder());
    Control<QSpinBox>(*window, "seTimeInterval").setValue(3);
    RefuseWrites();
    Control<QPushButton>(*window, "btnOK").click();
    QCOMPARE(messages_->shown.size(), 1);
    QCOMPARE(messages_->shown.first().caption, QApplication::applicationName());
    QCOMPARE(messages_->shown.first().icon, QMessageBox::Critical);
    QVERIFY2(messages_->shown.first().text.startsWith("Failed to set data for 'Interval'."),
             qPrintable(messages_->shown.first().text));
    QVERIFY(window->isVisible());
    QVERIFY(Control<QPushButton>(*window, "btnApply").isEnabled());
  }

  void storeThatCannotOpenIsReported() {
    // A root below a plain file can never be made, whoever runs the test.
    const std::string blocker = root_->path() + "/not-a-folder";
    std::ofstream(blocker) << "x";
    setenv("KESTRIN_ROOT", (blocker + "/root").c_str(), 1);
    auto window = OpenWindow(folder());
    QCOMPARE(messages_->shown.size(), 1);
    QVERIFY2(messages_->shown.first().text.contains(QString::fromStdString(blocker) +
                                                    "/root/registry.db"),
             qPrintable(messages_->shown.first().text));
    QVERIFY(window->isVisible());
    QCOMPARE(Control<QSpinBox>(*window, "seTimeInterval").value(), 1);
  }

  void forwardToTexts() {
    StoreSetup([](TSetup& setup) {
      AddDestination(setup, "{D1}", "Home", "home@example.org", "smtp.example.org");
      AddMailbox(setup, "{M1}", "Found", "pop.example.org", "{D1}");
      AddMailbox(setup, "{M2}", "Missing", "pop.example.org", "{GONE}");
      AddMailbox(setup, "{M3}", "Other case", "pop.example.org", "{d1}");
      AddMailbox(setup, "{M4}", "None", "pop.example.org", "");
    });
    auto window = OpenWindow(folder());
    auto& mailboxes = Control<QTreeWidget>(*window, "lvPOP3");
    const std::pair<const char*, const char*> expected[] = {
        {"Found", "Home (home@example.org)"},
        {"Missing", kNoDestinationText},
        {"Other case", "Home (home@example.org)"},
        {"None", ""}};
    for (const auto& [name, text] : expected) {
      QTreeWidgetItem* row = RowNamed(mailboxes, name);
      QVERIFY2(row, name);
      QCOMPARE(row->text(3), QString(text));
    }
    // The Server column shows the port too.
    QCOMPARE(RowNamed(mailboxes, "Found")->text(2), QString("pop.example.org:110"));
    QCOMPARE(Control<QTreeWidget>(*window, "lvSMTP").topLevelItem(0)->text(2),
             QString("smtp.example.org:25"));
    // Renaming the destination leaves the mailbox rows as they were filled.
    auto& destinations = Control<QTreeWidget>(*window, "lvSMTP");
    destinations.setCurrentItem(destinations.topLevelItem(0));
    WhenModal([](QDialog& dialog) {
      Control<QLineEdit>(dialog, "eName").setText("Office");
      Control<QPushButton>(dialog, "btnOK").click();
    });
    Control<QPushButton>(*window, "btnEditSMTP").click();
    QCOMPARE(destinations.topLevelItem(0)->text(0), QString("Office"));
    QCOMPARE(RowNamed(mailboxes, "Found")->text(3), QString("Home (home@example.org)"));
    // Editing the mailbox fills its row again.
    mailboxes.setCurrentItem(RowNamed(mailboxes, "Found"));
    WhenModal([](QDialog& dialog) { Control<QPushButton>(dialog, "btnOK").click(); });
    Control<QPushButton>(*window, "btnEditPOP").click();
    QCOMPARE(RowNamed(mailboxes, "Found")->text(3), QString("Office (home@example.org)"));
  }

  void serverLists_data() {
    QTest::addColumn<QStringList>("servers");
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<QString>("proposed");
    QTest::newRow("none") << QStringList{} << QStringList{} << "";
    QTest::newRow("one server") << QStringList{"smtp.example.org"}
                                << QStringList{"smtp.example.org"} << "smtp.example.org";
    QTest::newRow("one server, two spellings")
        << QStringList{"smtp.example.org", "SMTP.Example.ORG"} << QStringList{"smtp.example.org"}
        << "smtp.example.org";
    QTest::newRow("two servers") << QStringList{"b.example.org", "a.example.org", "B.example.org"}
                                 << QStringList{"b.example.org", "a.example.org"} << "";
  }
  void serverLists() {
    QFETCH(QStringList, servers);
    QFETCH(QStringList, items);
    QFETCH(QString, proposed);
    StoreSetup([&](TSetup& setup) {
      for (int i = 0; i < servers.size(); ++i) {
        const std::string n = std::to_string(i);
        AddDestination(setup, "{D" + n + "}", "D" + n, "d@example.org", servers[i].toStdString());
        AddMailbox(setup, "{M" + n + "}", "M" + n, servers[i].toStdString(), "{D" + n + "}");
      }
    });
    auto window = OpenWindow(folder());
    for (const TPageControls* page : {&kDestinationPage, &kMailboxPage}) {
      QStringList offered;
      QString text;
      WhenModal([&](QDialog& dialog) {
        auto& box = Control<QComboBox>(dialog, "cServer");
        for (int i = 0; i < box.count(); ++i) offered << box.itemText(i);
        text = box.currentText();
        Control<QPushButton>(dialog, "btnCancel").click();
      });
      Control<QPushButton>(*window, page->add).click();
      QCOMPARE(offered, items);
      // Only the destination dialog proposes the one server in use.
      QCOMPARE(text, page == &kDestinationPage ? proposed : QString());
    }
  }

  void smtpValidation_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("focus");
    QTest::newRow("all empty") << ""
                               << ""
                               << ""
                               << "Please provide name for this SMTP account."
                               << "eName";
    QTest::newRow("no name") << ""
                             << "a@b"
                             << "s"
                             << "Please provide name for this SMTP account."
                             << "eName";
    QTest::newRow("no @") << "n"
                          << "a.example.org"
                          << "s"
                          << "Please provide valid e-mail address."
                          << "eEMail";
    QTest::newRow("no server") << "n"
                               << "@"
                               << ""
                               << "Please provide address of SMTP server."
                               << "cServer";
    QTest::newRow("complete") << "n"
                              << "a@b"
                              << "s"
                              << ""
                              << "";
    QTest::newRow("blank name counts") << "  "
                                       << "a@b"
                                       << "s"
                                       << ""
                                       << "";
  }
  void smtpValidation() {
    QFETCH(QString, name);
    QFETCH(QString, email);
    QFETCH(QString, server);
    QFETCH(QString, message);
    QFETCH(QString, focus);
    TfSMTPAccount dialog(nullptr);
    TSMTPAccount account("{K}");
    dialog.LoadAccount(account);
    dialog.show();
    Control<QLineEdit>(dialog, "eName").setText(name);
    Control<QLineEdit>(dialog, "eEMail").setText(email);
    Control<QComboBox>(dialog, "cServer").setEditText(server);
    Control<QPushButton>(dialog, "btnOK").click();
    if (message.isEmpty()) {
      QVERIFY(messages_->shown.isEmpty());
      QCOMPARE(dialog.result(), int(QDialog::Accepted));
      dialog.StoreAccount(account);
      QCOMPARE(QString::fromStdString(account.Name), name);
      QCOMPARE(account.Key, std::string("{K}"));
      return;
    }
    QCOMPARE(messages_->shown.size(), 1);
    QCOMPARE(messages_->shown.first().caption, QString("Incomplete data"));
    QCOMPARE(messages_->shown.first().text, message);
    QCOMPARE(messages_->shown.first().icon, QMessageBox::Warning);
    QCOMPARE(messages_->shown.first().buttons, QMessageBox::Ok);
    QVERIFY(dialog.isVisible());
    QCOMPARE(dialog.focusWidget()->objectName(), focus);
  }

  // The destination dialog's protocol: LMTP proposes its port for SMTP's, a socket path under
  // LMTP leaves the port unused (disabled), and a path is refused where it cannot serve.
  void smtpProtocol_data() {
    QTest::addColumn<int>("security");  // the index chosen first
    QTest::addColumn<int>("protocol");  // the index chosen then
    QTest::addColumn<QString>("server");
    QTest::addColumn<int>("port");  // shown once the protocol was chosen
    QTest::addColumn<bool>("portEnabled");
    QTest::addColumn<QString>("message");  // empty: accepted
    QTest::addColumn<QString>("focus");
    QTest::newRow("LMTP over TCP") << 0 << 1 << "127.0.0.1" << 24 << true << ""
                                   << "";
    QTest::newRow("LMTP with STARTTLS") << 1 << 1 << "lmtp.example.org" << 24 << true << ""
                                        << "";
    QTest::newRow("LMTP by its socket") << 0 << 1 << "/run/dovecot/lmtp" << 24 << false << ""
                                        << "";
    QTest::newRow("SMTP by a path")
        << 0 << 0 << "/run/dovecot/lmtp" << 25 << true
        << "A socket path is a server only for LMTP: choose LMTP, or give the SMTP server's "
           "address."
        << "cServer";
    QTest::newRow("a socket with TLS")
        << 2 << 1 << "/run/dovecot/lmtp" << 24 << false
        << "A local socket is reached without TLS: choose Security None for a socket path."
        << "cServer";
  }
  void smtpProtocol() {
    QFETCH(int, security);
    QFETCH(int, protocol);
    QFETCH(QString, server);
    QFETCH(int, port);
    QFETCH(bool, portEnabled);
    QFETCH(QString, message);
    QFETCH(QString, focus);
    TfSMTPAccount dialog(nullptr);
    TSMTPAccount account("{K}");
    dialog.LoadAccount(account);
    dialog.show();
    QCOMPARE(Control<QComboBox>(dialog, "cProtocol").currentText(), QString("SMTP"));
    Control<QLineEdit>(dialog, "eName").setText("Local");
    Control<QLineEdit>(dialog, "eEMail").setText("joe@example.org");
    Control<QComboBox>(dialog, "cSecurity").setCurrentIndex(security);
    Control<QComboBox>(dialog, "cProtocol").setCurrentIndex(protocol);
    Control<QComboBox>(dialog, "cServer").setEditText(server);
    QCOMPARE(Control<QSpinBox>(dialog, "sePort").value(), port);
    QCOMPARE(Control<QSpinBox>(dialog, "sePort").isEnabled(), portEnabled);
    // A plain password or a pin is not asked about here.
    Control<QComboBox>(dialog, "cAuthentication").setCurrentIndex(0);
    Control<QPushButton>(dialog, "btnOK").click();
    if (message.isEmpty()) {
      QVERIFY2(messages_->shown.isEmpty(),
               qPrintable(messages_->shown.isEmpty() ? "" : messages_->shown.first().text));
      QCOMPARE(dialog.result(), int(QDialog::Accepted));
      dialog.StoreAccount(account);
      QCOMPARE(int(account.Protocol), protocol);
      QCOMPARE(account.Port, port);
      TfSMTPAccount again(nullptr);
      again.LoadAccount(account);
      QCOMPARE(Control<QComboBox>(again, "cProtocol").currentIndex(), protocol);
      QCOMPARE(Control<QSpinBox>(again, "sePort").isEnabled(), portEnabled);
      return;
    }
    QCOMPARE(messages_->shown.size(), 1);
    QCOMPARE(messages_->shown.first().caption, QString("Incomplete data"));
    QCOMPARE(messages_->shown.first().text, message);
    QVERIFY(dialog.isVisible());
    QCOMPARE(dialog.focusWidget()->objectName(), focus);
  }

  void pop3Validation_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("forwardTo");     // the account's stored destination key
    QTest::addColumn<QString>("password");      // "=" leaves the box as filled
    QTest::addColumn<int>("answer");            // to the password question
    QTest::addColumn<QStringList>("messages");  // caption: text, in order
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("stored");  // the password after StoreAccount
    QTest::addColumn<QString>("focus");
    const QString placeholder(15, '*');
    const QString long_text(125, 'x');
    const QString longest(124, 'x');
    QTest::newRow("no name")
        << ""
        << "u"
        << "{D1}"
        << "=" << 0 << QStringList{"Data incomplete: Please provide name for this POP3 mailbox."}
        << false << ""
        << "eName";
    QTest::newRow("no login")
        << "n"
        << ""
        << "{D1}"
        << "=" << 0
        << QStringList{"Data incomplete: Please provide login used for access to this mailbox."}
        << false << ""
        << "eLogin";
    QTest::newRow("deleted destination")
        << "n"
        << "u"
        << "{GONE}"
        << "" << 0 << QStringList{"Data incomplete: Please select SMTP address to forward mail to."}
        << false << ""
        << "cSMTP";
    QTest::newRow("destination key in other case") << "n"
                                                   << "u"
                                                   << "{d1}"
                                                   << "=" << 0 << QStringList{} << true << "old"
                                                   << "";
    QTest::newRow("untouched placeholder keeps the password")
        << "n"
        << "u"
        << "{D1}"
        << "=" << 0 << QStringList{} << true << "old"
        << "";
    QTest::newRow("empty password, Yes")
        << "n"
        << "u"
        << "{D1}"
        << "" << int(QMessageBox::Yes)
        << QStringList{"Confirm: No password provided. Is it correct?"} << true << ""
        << "";
    QTest::newRow("empty password, No")
        << "n"
        << "u"
        << "{D1}"
        << "" << int(QMessageBox::No)
        << QStringList{"Confirm: No password provided. Is it correct?"} << false << ""
        << "ePassword";
    QTest::newRow("typed password") << "n"
                                    << "u"
                                    << "{D1}"
                                    << "new" << 0 << QStringList{} << true << "new"
                                    << "";
    QTest::newRow("placeholder typed again")
        << "n"
        << "u"
        << "{D1}" << placeholder << 0 << QStringList{} << true << placeholder << "";
    QTest::newRow("longest login and password")
        << "n" << longest << "{D1}" << longest << 0 << QStringList{} << true << longest << "";
    QTest::newRow("login too long")
        << "n" << long_text << "{D1}"
        << "=" << 0
        << QStringList{"Data too long: The login is too long: at most 124 bytes can be stored."}
        << false << ""
        << "eLogin";
    QTest::newRow("password too long") << "n" << "u" << "{D1}" << long_text << 0
        << QStringList{"Data too long: The password is too long: at most 124 bytes can be "
                       "stored."} << false << "" << "ePassword";
  }
  void pop3Validation() {
    QFETCH(QString, name);
    QFETCH(QString, login);
    QFETCH(QString, forwardTo);
    QFETCH(QString, password);
    QFETCH(int, answer);
    QFETCH(QStringList, messages);
    QFETCH(bool, accepted);
    QFETCH(QString, stored);
    QFETCH(QString, focus);
    TfPOP3Account dialog(nullptr);
    dialog.AddDestination("{D0}", "Work (work@example.org)");
    dialog.AddDestination("{D1}", "Home (home@example.org)");
    TPOP3Account account("{M}");
    account.Name = "old name";
    account.Server = "pop.example.org";
    account.Password = "old";
    account.ForwardTo = forwardTo.toStdString();
    // Over TLS: a password in plain text would be asked about first.
    account.Security = TSecurity::Tls;
    dialog.LoadAccount(account);
    dialog.show();
    QCOMPARE(Control<QLineEdit>(dialog, "ePassword").text(), QString(15, '*'));
    Control<QLineEdit>(dialog, "eName").setText(name);
    Control<QLineEdit>(dialog, "eLogin").setText(login);
    if (password != "=") {
      // Typed as a person would, so that retyping the placeholder counts as a change.
      auto& box = Control<QLineEdit>(dialog, "ePassword");
      box.clear();
      QTest::keyClicks(&box, password);
    }
    if (answer) messages_->Answer(static_cast<QMessageBox::StandardButton>(answer));
    Control<QPushButton>(dialog, "btnOK").click();

    QStringList shown;
    for (const TMessageRequest& box : messages_->shown) shown << box.caption + ": " + box.text;
    QCOMPARE(shown, messages);
    QCOMPARE(dialog.result() == QDialog::Accepted, accepted);
    if (!accepted) {
      QVERIFY(dialog.isVisible());
      QCOMPARE(dialog.focusWidget()->objectName(), focus);
      return;
    }
    dialog.StoreAccount(account);
    QCOMPARE(QString::fromStdString(account.Password), stored);
    QCOMPARE(account.ForwardTo, std::string("{D1}"));
    QCOMPARE(account.Key, std::string("{M}"));
  }

  // The row for messages refused for good: Keep trying unless the mailbox holds them, the notice
  // address box usable only under Hold and notify; OK takes an empty address (the destination's)
  // or one e-mail address, and refuses anything else with the focus on the box.
  void holdRefusedRow_data() {
    QTest::addColumn<int>("choice");
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("keep trying") << 0 << "" << true;
    QTest::newRow("hold, the destination's address") << 1 << "" << true;
    QTest::newRow("hold, a postmaster") << 1 << "postmaster@example.org" << true;
    QTest::newRow("hold, no address") << 1 << "postmaster" << false;
    QTest::newRow("hold, two addresses") << 1 << "a@example.org, b@example.org" << false;
    QTest::newRow("hold, a line break") << 1 << "a@example.org\r\nBcc: b@example.org" << false;
  }
  void holdRefusedRow() {
    QFETCH(int, choice);
    QFETCH(QString, address);
    QFETCH(bool, accepted);
    TfPOP3Account dialog(nullptr);
    dialog.AddDestination("{D1}", "Home (home@example.org)");
    TPOP3Account account("{M}");
    account.Name = "Joe";
    account.Server = "pop.example.org";
    account.Login = "joe";
    account.Password = "secret";
    account.ForwardTo = "{D1}";
    account.Security = TSecurity::Tls;
    dialog.LoadAccount(account);
    dialog.show();
    auto& hold = Control<QComboBox>(dialog, "cHoldRefused");
    auto& box = Control<QLineEdit>(dialog, "eNoticeAddress");
    QCOMPARE(hold.currentText(), QString("Keep trying"));
    QVERIFY(!box.isEnabled());
    hold.setCurrentIndex(choice);
    QCOMPARE(box.isEnabled(), choice == 1);
    box.setText(address);
    Control<QPushButton>(dialog, "btnOK").click();

    QStringList shown;
    for (const TMessageRequest& request : messages_->shown)
      shown << request.caption + ": " + request.text;
    if (!accepted) {
      QCOMPARE(shown, QStringList{QString("Notice address: ") + kNoticeAddressText});
      QVERIFY(dialog.isVisible());
      QCOMPARE(dialog.focusWidget()->objectName(), QString("eNoticeAddress"));
      return;
    }
    QCOMPARE(shown, QStringList{});
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    dialog.StoreAccount(account);
    QCOMPARE(account.HoldRefused, choice == 1);
    QCOMPARE(QString::fromStdString(account.NoticeAddress), address);
    TfPOP3Account again(nullptr);
    again.LoadAccount(account);
    QCOMPARE(Control<QComboBox>(again, "cHoldRefused").currentIndex(), choice);
    QCOMPARE(Control<QLineEdit>(again, "eNoticeAddress").text(), address);
  }

  // Routing by recipient: the Routing dialog edits the table, the header order and the To/Cc
  // choice; its test field says where pasted headers or a typed address would go, by the
  // service's own routing over the table as shown; its OK refuses a route that names no
  // address, Cancel keeps what was there, and the mailbox stores what its OK took.
  void routingDialog() {
    TSMTPAccounts destinations;
    for (const auto& [key, name, email] : {std::tuple{"{D1}", "Home", "home@example.org"},
                                           std::tuple{"{D2}", "Team", "team@example.org"}}) {
      TSMTPAccount* destination = destinations.Add(TSMTPAccount::Create(key));
      destination->Name = name;
      destination->EMail = email;
    }
    TfPOP3Account dialog(nullptr);
    for (const TSMTPAccount& destination : destinations)
      dialog.AddDestination(QString::fromStdString(destination.Key),
                            QString::fromStdString(destination.Name));
    dialog.SetRouteDestinations(destinations);
    TPOP3Account account("{M}");
    account.Name = "Office";
    account.Server = "pop.example.org";
    account.Login = "office";
    account.Password = "secret";
    account.ForwardTo = "{D1}";
    account.Security = TSecurity::Tls;
    dialog.LoadAccount(account);
    dialog.show();
    auto& button = Control<QPushButton>(dialog, "btnRouting");
    QCOMPARE(button.toolTip(),
             QString("Routing by recipient is off: every message goes to this destination"));

    const auto open = [&dialog]() -> QDialog& {
      Control<QPushButton>(dialog, "btnRouting").click();
      auto* routing = dialog.findChild<QDialog*>("fRouting");
      if (!routing || !routing->isVisible()) qFatal("the Routing dialog did not open");
      return *routing;
    };
    // Cancel keeps the mailbox as it was.
    {
      QDialog& routing = open();
      Control<QCheckBox>(routing, "cbRouteByRecipient").setChecked(true);
      Control<QPushButton>(routing, "btnCancel").click();
      QTRY_VERIFY(!dialog.findChild<QDialog*>("fRouting"));
      QCOMPARE(button.toolTip(),
               QString("Routing by recipient is off: every message goes to this destination"));
    }
    QDialog& routing = open();
    Control<QCheckBox>(routing, "cbRouteByRecipient").setChecked(true);
    auto& table = Control<QTableWidget>(routing, "tblRoutes");
    Control<QPushButton>(routing, "btnAddRoute").click();
    table.item(0, 0)->setText("@team.example");
    qobject_cast<QComboBox*>(table.cellWidget(0, 1))->setCurrentIndex(1);
    table.item(0, 2)->setCheckState(Qt::Checked);
    Control<QPushButton>(routing, "btnAddRoute").click();
    table.item(1, 0)->setText("nobody");
    qobject_cast<QComboBox*>(table.cellWidget(1, 1))->setCurrentIndex(0);
    Control<QLineEdit>(routing, "eRecipientHeaders").setText("X-Original-To  Delivered-To");
    Control<QCheckBox>(routing, "cbRecipientToCc").setChecked(true);

    const QString tried[][2] = {
        {"Delivered-To: zed@example.org\nX-Original-To: dev@team.example\n\nbody\n",
         "This message would go to Team (team@example.org)."},
        {"zed@example.org", "This message would go to Home (home@example.org)."},
        {"To: a@team.example\nCc: zed@example.org\n",
         "This message would go to Team (team@example.org) and Home (home@example.org)."},
    };
    for (const auto& [pasted, shown] : tried) {
      Control<QPlainTextEdit>(routing, "eRoutingTest").setPlainText(pasted);
      Control<QPushButton>(routing, "btnRoutingTest").click();
      QCOMPARE(Control<QLabel>(routing, "lblRoutingResult").text(), shown);
    }

    Control<QPushButton>(routing, "btnOK").click();
    QCOMPARE(messages_->shown.size(), 1);
    QCOMPARE(messages_->shown.first().caption + ": " + messages_->shown.first().text,
             QString("Routing: The route \"nobody\" names no address: give an address "
                     "(name@example.org) or @ and a domain (@example.org)."));
    QVERIFY(routing.isVisible());
    table.setCurrentCell(1, 0);
    Control<QPushButton>(routing, "btnRemoveRoute").click();
    Control<QPushButton>(routing, "btnOK").click();
    QTRY_VERIFY(!dialog.findChild<QDialog*>("fRouting"));
    QCOMPARE(
        button.toolTip(),
        QString("Routing by recipient: 1 route(s); what matches none goes to this destination"));

    Control<QPushButton>(dialog, "btnOK").click();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    dialog.StoreAccount(account);
    TRouting expected;
    expected.ByRecipient = true;
    expected.Headers = "X-Original-To Delivered-To";
    expected.FromToCc = true;
    expected.Routes = {{"@team.example", "{D2}", true}};
    QVERIFY(account.Routing == expected);
    TfPOP3Account again(nullptr);
    again.SetRouteDestinations(destinations);
    again.LoadAccount(account);
    QCOMPARE(
        Control<QPushButton>(again, "btnRouting").toolTip(),
        QString("Routing by recipient: 1 route(s); what matches none goes to this destination"));
  }

  void newMailboxKeepsEmptyPassword() {
    TfPOP3Account dialog(nullptr);
    dialog.AddDestination("{D1}", "Home (home@example.org)");
    TPOP3Account account("{M}");
    dialog.LoadAccount(account);
    dialog.show();
    QCOMPARE(Control<QLineEdit>(dialog, "ePassword").text(), QString());
    Control<QLineEdit>(dialog, "eName").setText("n");
    Control<QComboBox>(dialog, "cServer").setEditText("s");
    Control<QLineEdit>(dialog, "eLogin").setText("u");
    Control<QComboBox>(dialog, "cSMTP").setCurrentIndex(0);
    // The box shows that there is no password, and OK asks whether that is meant.
    messages_->Answer(QMessageBox::Yes);
    Control<QPushButton>(dialog, "btnOK").click();
    QCOMPARE(messages_->shown.size(), 1);
    QCOMPARE(messages_->shown.first().text, QString("No password provided. Is it correct?"));
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    dialog.StoreAccount(account);
    QCOMPARE(account.Password, std::string());
    QCOMPARE(account.Port, 110);
  }

  // The password box stands for a stored password with asterisks, and is empty where there is
  // none; either way, an untouched box keeps what is stored.
  void passwordBoxShowsOnlyAStoredPassword_data() {
    QTest::addColumn<QString>("form");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("shown");
    QTest::newRow("mailbox without") << "pop3"
                                     << ""
                                     << "";
    QTest::newRow("mailbox with") << "pop3"
                                  << "secret" << QString(15, '*');
    QTest::newRow("destination without") << "smtp"
                                         << ""
                                         << "";
    QTest::newRow("destination with") << "smtp"
                                      << "secret" << QString(15, '*');
  }
  void passwordBoxShowsOnlyAStoredPassword() {
    QFETCH(QString, form);
    QFETCH(QString, password);
    QFETCH(QString, shown);
    std::unique_ptr<QDialog> dialog;
    std::string stored;
    if (form == "pop3") {
      TPOP3Account account("{M}");
      account.Login = "joe";
      account.Password = password.toStdString();
      auto mailbox = std::make_unique<TfPOP3Account>(nullptr);
      mailbox->LoadAccount(account);
      mailbox->StoreAccount(account);
      stored = account.Password;
      dialog = std::move(mailbox);
    } else {
      TSMTPAccount account("{D}");
      account.Login = "joe";
      account.Password = password.toStdString();
      auto destination = std::make_unique<TfSMTPAccount>(nullptr);
      destination->LoadAccount(account);
      destination->StoreAccount(account);
      stored = account.Password;
      dialog = std::move(destination);
    }
    QCOMPARE(Control<QLineEdit>(*dialog, "ePassword").text(), shown);
    QCOMPARE(QString::fromStdString(stored), password);
  }

  void portsAbove9999Survive() {
    TfSMTPAccount destination_dialog(nullptr);
    TSMTPAccount destination("{D}");
    destination.Port = 10025;
    destination_dialog.LoadAccount(destination);
    destination.Port = 0;
    destination_dialog.StoreAccount(destination);
    QCOMPARE(destination.Port, 10025);
    TfPOP3Account mailbox_dialog(nullptr);
    TPOP3Account mailbox("{M}");
    mailbox.Port = 65535;
    mailbox_dialog.LoadAccount(mailbox);
    mailbox.Port = 0;
    mailbox_dialog.StoreAccount(mailbox);
    QCOMPARE(mailbox.Port, 65535);
  }

  // Choosing a security mode proposes its standard port only while the port is the previous
  // mode's standard one; a loaded mode proposes nothing.
  void securityProposesStandardPorts_data() {
    QTest::addColumn<bool>("mailbox");
    QTest::addColumn<int>("loadedSecurity");
    QTest::addColumn<int>("loadedPort");
    QTest::addColumn<QList<int>>("chosen");  // the modes chosen one after another
    QTest::addColumn<QList<int>>("ports");   // the port shown after each choice
    QTest::newRow("destination: submission")
        << false << 0 << 25 << QList<int>{1, 2, 0} << QList<int>{587, 465, 25};
    QTest::newRow("destination: own port stays")
        << false << 0 << 2525 << QList<int>{1, 2} << QList<int>{2525, 2525};
    QTest::newRow("destination: loaded mode with another port")
        << false << 2 << 25 << QList<int>{1} << QList<int>{25};
    QTest::newRow("mailbox: STLS keeps 110")
        << true << 0 << 110 << QList<int>{1, 2, 0} << QList<int>{110, 995, 110};
    QTest::newRow("mailbox: loaded TLS on 995")
        << true << 2 << 995 << QList<int>{0} << QList<int>{110};
    QTest::newRow("mailbox: own port stays")
        << true << 0 << 1110 << QList<int>{2} << QList<int>{1110};
  }
  void securityProposesStandardPorts() {
    QFETCH(bool, mailbox);
    QFETCH(int, loadedSecurity);
    QFETCH(int, loadedPort);
    QFETCH(QList<int>, chosen);
    QFETCH(QList<int>, ports);
    std::unique_ptr<QDialog> dialog;
    TPOP3Account pop3("{M}");
    TSMTPAccount smtp("{D}");
    TMailAccount& account = mailbox ? static_cast<TMailAccount&>(pop3) : smtp;
    account.Security = static_cast<TSecurity>(loadedSecurity);
    account.Port = loadedPort;
    if (mailbox) {
      auto pop3_dialog = std::make_unique<TfPOP3Account>(nullptr);
      pop3_dialog->LoadAccount(pop3);
      dialog = std::move(pop3_dialog);
    } else {
      auto smtp_dialog = std::make_unique<TfSMTPAccount>(nullptr);
      smtp_dialog->LoadAccount(smtp);
      dialog = std::move(smtp_dialog);
    }
    dialog->show();
    auto& box = Control<QComboBox>(*dialog, "cSecurity");
    QCOMPARE(box.currentIndex(), loadedSecurity);
    QCOMPARE(Control<QSpinBox>(*dialog, "sePort").value(), loadedPort);
    QCOMPARE(box.itemText(0) + "/" + box.itemText(1) + "/" + box.itemText(2),
             QString("None/STARTTLS/TLS"));
    for (int i = 0; i < chosen.size(); ++i) {
      box.setCurrentIndex(chosen[i]);
      QCOMPARE(Control<QSpinBox>(*dialog, "sePort").value(), ports[i]);
    }
    if (mailbox)
      static_cast<TfPOP3Account&>(*dialog).StoreAccount(pop3);
    else
      static_cast<TfSMTPAccount&>(*dialog).StoreAccount(smtp);
    QCOMPARE(static_cast<int>(account.Security), chosen.last());
    QCOMPARE(account.Port, ports.last());
  }

  // The destination's login and password boxes follow the mailbox dialog's rules; a destination
  // without a login needs no password.
  void smtpCredentials_data() {
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("password");      // "=" leaves the box as filled
    QTest::addColumn<int>("answer");            // to the password question
    QTest::addColumn<QStringList>("messages");  // caption: text, in order
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("stored");  // the password after StoreAccount
    QTest::addColumn<QString>("focus");
    const QString placeholder(15, '*');
    const QString long_text(125, 'x');
    const QString longest(124, 'x');
    QTest::newRow("untouched placeholder keeps the password")
        << "sender"
        << "=" << 0 << QStringList{} << true << "old"
        << "";
    QTest::newRow("typed password") << "sender"
                                    << "new" << 0 << QStringList{} << true << "new"
                                    << "";
    QTest::newRow("placeholder typed again")
        << "sender" << placeholder << 0 << QStringList{} << true << placeholder << "";
    QTest::newRow("login, empty password, Yes")
        << "sender"
        << "" << int(QMessageBox::Yes)
        << QStringList{"Confirm: No password provided. Is it correct?"} << true << ""
        << "";
    QTest::newRow("login, empty password, No")
        << "sender"
        << "" << int(QMessageBox::No)
        << QStringList{"Confirm: No password provided. Is it correct?"} << false << ""
        << "ePassword";
    QTest::newRow("no login, empty password") << ""
                                              << "" << 0 << QStringList{} << true << ""
                                              << "";
    QTest::newRow("longest login and password")
        << longest << longest << 0 << QStringList{} << true << longest << "";
    QTest::newRow("login too long")
        << long_text << "=" << 0
        << QStringList{"Data too long: The login is too long: at most 124 bytes can be stored."}
        << false << ""
        << "eLogin";
    QTest::newRow("password too long") << "sender" << long_text << 0
        << QStringList{"Data too long: The password is too long: at most 124 bytes can be "
                       "stored."} << false << "" << "ePassword";
  }
  void smtpCredentials() {
    QFETCH(QString, login);
    QFETCH(QString, password);
    QFETCH(int, answer);
    QFETCH(QStringList, messages);
    QFETCH(bool, accepted);
    QFETCH(QString, stored);
    QFETCH(QString, focus);
    TfSMTPAccount dialog(nullptr);
    TSMTPAccount account("{D}");
    account.Name = "Office";
    account.EMail = "joe@example.org";
    account.Server = "smtp.example.org";
    account.Login = "old-login";
    account.Password = "old";
    account.Security = TSecurity::Tls;
    dialog.LoadAccount(account);
    dialog.show();
    QCOMPARE(Control<QLineEdit>(dialog, "eLogin").text(), QString("old-login"));
    QCOMPARE(Control<QLineEdit>(dialog, "ePassword").text(), QString(15, '*'));
    QCOMPARE(Control<QLineEdit>(dialog, "ePassword").echoMode(), QLineEdit::Password);
    Control<QLineEdit>(dialog, "eLogin").setText(login);
    if (password != "=") {
      auto& box = Control<QLineEdit>(dialog, "ePassword");
      box.clear();
      QTest::keyClicks(&box, password);
    }
    if (answer) messages_->Answer(static_cast<QMessageBox::StandardButton>(answer));
    Control<QPushButton>(dialog, "btnOK").click();

    QStringList shown;
    for (const TMessageRequest& box : messages_->shown) shown << box.caption + ": " + box.text;
    QCOMPARE(shown, messages);
    QCOMPARE(dialog.result() == QDialog::Accepted, accepted);
    if (!accepted) {
      QVERIFY(dialog.isVisible());
      QCOMPARE(dialog.focusWidget()->objectName(), focus);
      return;
    }
    dialog.StoreAccount(account);
    QCOMPARE(QString::fromStdString(account.Login), login);
    QCOMPARE(QString::fromStdString(account.Password), stored);
    QCOMPARE(account.Key, std::string("{D}"));
  }

  // Tab walks every control of the page or dialog in the window's order and comes back to the
  // first; Shift+Tab walks the same chain backwards. Controls on other pages are never reached.
  void focusChain_data() {
    QTest::addColumn<QString>("form");
    QTest::addColumn<int>("page");
    QTest::addColumn<QStringList>("chain");
    const QStringList strip{"btnHelp", "btnOK", "btnCancel", "btnApply"};
    QTest::newRow("destinations") << "main" << 0
                                  << QStringList{"pgMain", "lvSMTP", "btnAddSMTP", "btnEditSMTP",
                                                 "btnDeleteSMTP"} +
                                         strip;
    QTest::newRow("mailboxes") << "main" << 1
                               << QStringList{"pgMain", "lvPOP3", "btnAddPOP", "btnEditPOP",
                                              "btnDeletePOP"} +
                                      strip;
    QTest::newRow("service") << "main" << 2 << QStringList{"pgMain", "seTimeInterval"} + strip;
    QTest::newRow("activity") << "main" << 3 << QStringList{"pgMain", "btnEventLog"} + strip;
    QTest::newRow("about") << "main" << 4
                           << QStringList{"pgMain", "lnkProduct", "lnkSupport", "lnkMaker"} + strip;
    // Under Password the OAuth 2.0 controls are disabled and Tab passes them by; under OAuth 2.0
    // the password box is.
    const QStringList oauth{"cProvider", "eAuthorizeUrl", "eTokenUrl", "eScopes",
                            "eClientId", "eClientSecret", "btnSignIn"};
    QTest::newRow("destination dialog")
        << "smtp" << 0
        << QStringList{"eName",     "eEMail",       "cProtocol",       "cServer", "sePort",
                       "cSecurity", "eFingerprint", "cAuthentication", "eLogin",  "ePassword",
                       "btnTest",   "btnOK",        "btnCancel",       "btnHelp"};
    QTest::newRow("mailbox dialog")
        << "pop3" << 0
        << QStringList{"eName",           "cServer", "sePort",     "cSecurity", "eFingerprint",
                       "cAuthentication", "eLogin",  "ePassword",  "cSMTP",     "btnLeaveOnServer",
                       "cHoldRefused",    "btnTest", "btnRouting", "btnOK",     "btnCancel",
                       "btnHelp"};
    QTest::newRow("destination dialog, OAuth 2.0")
        << "smtp oauth" << 0
        << QStringList{"eName",     "eEMail",       "cProtocol",       "cServer", "sePort",
                       "cSecurity", "eFingerprint", "cAuthentication", "eLogin"} +
               oauth + QStringList{"btnTest", "btnOK", "btnCancel", "btnHelp"};
    QTest::newRow("mailbox dialog, OAuth 2.0")
        << "pop3 oauth" << 0
        << QStringList{"eName",        "cServer",         "sePort", "cSecurity",
                       "eFingerprint", "cAuthentication", "eLogin"} +
               oauth +
               QStringList{"cSMTP", "btnLeaveOnServer", "cHoldRefused", "btnTest", "btnRouting",
                           "btnOK", "btnCancel",        "btnHelp"};
  }
  void focusChain() {
    QFETCH(QString, form);
    QFETCH(int, page);
    QFETCH(QStringList, chain);
    StoreSetup([](TSetup& setup) {
      AddDestination(setup, "{D1}", "Home", "home@example.org", "smtp.example.org");
      AddMailbox(setup, "{M1}", "Joe", "pop.example.org", "{D1}");
    });
    QVERIFY(QFile::copy(KESTRIN_HELP_FILE, folder() + "/kestrinENU.chm"));
    std::unique_ptr<QWidget> shown;
    if (form.startsWith("smtp") || form.startsWith("pop3")) {
      shown = AccountDialog(form);
    } else {
      shown = OpenWindowWithAllEnabled(folder(), page);
    }
    shown->show();
    QVERIFY(QTest::qWaitForWindowActive(shown.get()));
    const auto name = [](QWidget* focus) {
      // A spin box or an editable combo box gives the focus to its inner line edit, a tab
      // widget to its tab bar.
      while (focus && (focus->objectName().isEmpty() || focus->objectName().startsWith("qt_")))
        focus = focus->parentWidget();
      return focus ? focus->objectName() : QString("(none)");
    };
    const auto walk = [&](Qt::KeyboardModifiers modifiers) {
      QStringList walked{name(QApplication::focusWidget())};
      for (int i = 0; i < chain.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, modifiers);
        walked << name(QApplication::focusWidget());
      }
      return walked;
    };
    QWidget* first = shown->findChild<QWidget*>(chain.first());
    first->setFocus(Qt::TabFocusReason);
    QCOMPARE(walk(Qt::NoModifier), chain + QStringList{chain.first()});
    QStringList backwards = chain + QStringList{chain.first()};
    std::reverse(backwards.begin(), backwards.end());
    QCOMPARE(walk(Qt::ShiftModifier), backwards);
  }

  // Alt+letter acts on the one control that carries the letter on the page or dialog showing.
  // "keys" are the letters pressed one after another; "effect" is what the last did: "focus
  // <control>", "page <page>", "dialog <form>", "window <form>", "asked <caption>", "help asked",
  // "applied", "closed", "test started" or "sign-in started".
  void accelerators_data() {
    QTest::addColumn<QString>("form");
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("effect");
    QTest::newRow("destinations: list") << "main" << 0 << "s"
                                        << "focus lvSMTP";
    QTest::newRow("destinations: Add") << "main" << 0 << "a"
                                       << "dialog TfSMTPAccount";
    QTest::newRow("destinations: Properties") << "main" << 0 << "r"
                                              << "dialog TfSMTPAccount";
    QTest::newRow("destinations: Delete") << "main" << 0 << "l"
                                          << "asked Confirm";
    QTest::newRow("destinations: Apply") << "main" << 0 << "p"
                                         << "applied";
    QTest::newRow("destinations: OK") << "main" << 0 << "o"
                                      << "closed";
    QTest::newRow("destinations: Cancel") << "main" << 0 << "e"
                                          << "closed";
    QTest::newRow("destinations: Help") << "main" << 0 << "h"
                                        << "help asked";
    QTest::newRow("mailboxes: list") << "main" << 1 << "i"
                                     << "focus lvPOP3";
    QTest::newRow("mailboxes: Add") << "main" << 1 << "a"
                                    << "dialog TfPOP3Account";
    QTest::newRow("mailboxes: Properties") << "main" << 1 << "r"
                                           << "dialog TfPOP3Account";
    QTest::newRow("mailboxes: Delete") << "main" << 1 << "l"
                                       << "asked Confirm";
    QTest::newRow("service: interval") << "main" << 2 << "t"
                                       << "focus seTimeInterval";
    QTest::newRow("service: Apply") << "main" << 2 << "p"
                                    << "applied";
    QTest::newRow("service: Run now, disabled without a running service") << "main" << 2 << "r"
                                                                          << "focus pgMain";
    QTest::newRow("activity: Event log") << "main" << 3 << "l"
                                         << "window fEventLog";
    QTest::newRow("tab: destinations") << "main" << 4 << "d"
                                       << "page tsSMTP";
    QTest::newRow("tab: mailboxes") << "main" << 0 << "m"
                                    << "page tsPOP3";
    QTest::newRow("tab: service") << "main" << 0 << "v"
                                  << "page tsService";
    QTest::newRow("tab: activity") << "main" << 0 << "c"
                                   << "page tsActivity";
    QTest::newRow("tab: About") << "main" << 0 << "b"
                                << "page tsAbout";
    QTest::newRow("mailbox: name") << "pop3" << 0 << "n"
                                   << "focus eName";
    QTest::newRow("mailbox: server") << "pop3" << 0 << "s"
                                     << "focus cServer";
    QTest::newRow("mailbox: port") << "pop3" << 0 << "r"
                                   << "focus sePort";
    QTest::newRow("mailbox: security") << "pop3" << 0 << "u"
                                       << "focus cSecurity";
    QTest::newRow("mailbox: login") << "pop3" << 0 << "l"
                                    << "focus eLogin";
    QTest::newRow("mailbox: password") << "pop3" << 0 << "p"
                                       << "focus ePassword";
    QTest::newRow("mailbox: forward to") << "pop3" << 0 << "f"
                                         << "focus cSMTP";
    QTest::newRow("mailbox: fingerprint") << "pop3" << 0 << "6"
                                          << "focus eFingerprint";
    QTest::newRow("mailbox: leave on server") << "pop3" << 0 << "a"
                                              << "dialog fKeepOnServer";
    QTest::newRow("mailbox: Test") << "pop3" << 0 << "t"
                                   << "test started";
    QTest::newRow("mailbox: Help") << "pop3" << 0 << "h"
                                   << "help asked";
    QTest::newRow("mailbox: Cancel") << "pop3" << 0 << "e"
                                     << "closed";
    QTest::newRow("mailbox: OK, which checks the name") << "pop3" << 0 << "o"
                                                        << "focus eName";
    QTest::newRow("mailbox: port twice stays in the port") << "pop3" << 0 << "rr"
                                                           << "focus sePort";
    QTest::newRow("mailbox: authentication") << "pop3" << 0 << "i"
                                             << "focus cAuthentication";
    QTest::newRow("mailbox: provider") << "pop3 oauth" << 0 << "v"
                                       << "focus cProvider";
    QTest::newRow("mailbox: authorization URL") << "pop3 oauth" << 0 << "z"
                                                << "focus eAuthorizeUrl";
    QTest::newRow("mailbox: token URL") << "pop3 oauth" << 0 << "k"
                                        << "focus eTokenUrl";
    QTest::newRow("mailbox: scopes") << "pop3 oauth" << 0 << "c"
                                     << "focus eScopes";
    QTest::newRow("mailbox: client id") << "pop3 oauth" << 0 << "d"
                                        << "focus eClientId";
    QTest::newRow("mailbox: client secret") << "pop3 oauth" << 0 << "y"
                                            << "focus eClientSecret";
    QTest::newRow("mailbox: Sign in") << "pop3 oauth" << 0 << "g"
                                      << "sign-in started";
    QTest::newRow("mailbox: password, disabled under OAuth 2.0") << "pop3 oauth" << 0 << "p"
                                                                 << "focus eName";
    QTest::newRow("destination: name") << "smtp" << 0 << "n"
                                       << "focus eName";
    QTest::newRow("destination: address") << "smtp" << 0 << "a"
                                          << "focus eEMail";
    QTest::newRow("destination: server") << "smtp" << 0 << "s"
                                         << "focus cServer";
    QTest::newRow("destination: port") << "smtp" << 0 << "p"
                                       << "focus sePort";
    QTest::newRow("destination: security") << "smtp" << 0 << "u"
                                           << "focus cSecurity";
    QTest::newRow("destination: fingerprint") << "smtp" << 0 << "6"
                                              << "focus eFingerprint";
    QTest::newRow("destination: login") << "smtp" << 0 << "l"
                                        << "focus eLogin";
    QTest::newRow("destination: password") << "smtp" << 0 << "w"
                                           << "focus ePassword";
    QTest::newRow("destination: Test") << "smtp" << 0 << "t"
                                       << "test started";
    QTest::newRow("destination: Help") << "smtp" << 0 << "h"
                                       << "help asked";
    QTest::newRow("destination: Cancel") << "smtp" << 0 << "e"
                                         << "closed";
    QTest::newRow("destination: authentication") << "smtp" << 0 << "i"
                                                 << "focus cAuthentication";
    QTest::newRow("destination: provider") << "smtp oauth" << 0 << "v"
                                           << "focus cProvider";
    QTest::newRow("destination: authorization URL") << "smtp oauth" << 0 << "z"
                                                    << "focus eAuthorizeUrl";
    QTest::newRow("destination: token URL") << "smtp oauth" << 0 << "k"
                                            << "focus eTokenUrl";
    QTest::newRow("destination: scopes") << "smtp oauth" << 0 << "c"
                                         << "focus eScopes";
    QTest::newRow("destination: client id") << "smtp oauth" << 0 << "d"
                                            << "focus eClientId";
    QTest::newRow("destination: client secret") << "smtp oauth" << 0 << "y"
                                                << "focus eClientSecret";
    QTest::newRow("destination: Sign in") << "smtp oauth" << 0 << "g"
                                          << "sign-in started";
    QTest::newRow("event log: filter") << "eventlog" << 0 << "s"
                                       << "focus cType";
    QTest::newRow("event log: Close") << "eventlog" << 0 << "c"
                                      << "closed";
  }
  void accelerators() {
    QFETCH(QString, form);
    QFETCH(int, page);
    QFETCH(QString, keys);
    QFETCH(QString, effect);
    std::unique_ptr<QWidget> shown = ShowForm(folder(), form, page);
    QVERIFY(QTest::qWaitForWindowActive(shown.get()));
    QString opened;
    for (int i = 0; i < keys.size(); ++i) {
      if (i == keys.size() - 1)
        WhenModalOrNot([&](QDialog& dialog) {
          opened = dialog.objectName();
          dialog.reject();
        });
      QTest::keyClick(QApplication::focusWidget(), keys[i].toLatin1(), Qt::AltModifier);
    }
    QCoreApplication::processEvents();
    QWidget* focus = QApplication::focusWidget();
    while (focus && (focus->objectName().isEmpty() || focus->objectName().startsWith("qt_")))
      focus = focus->parentWidget();
    QString seen;
    if (!opened.isEmpty())
      seen = "dialog " + opened;
    else if (!shown->isVisible())
      seen = "closed";
    else if (effect == "test started")
      seen = Control<QLabel>(*shown, "lblTestResult").text().isEmpty() ? "no test" : effect;
    else if (effect == "sign-in started")
      // Without endpoints the sign-in ends at once, and says so on its line.
      seen = Control<QLabel>(*shown, "lblSignIn").text().contains("https") ? effect
                                                                           : QString("no sign-in");
    else if (effect.startsWith("page"))
      seen = "page " + Control<QTabWidget>(*shown, "pgMain").currentWidget()->objectName();
    else if (effect.startsWith("asked"))
      seen = messages_->shown.isEmpty() ? "not asked" : "asked " + messages_->shown.last().caption;
    else if (effect == "help asked")
      // No help viewer is loaded here: Help says so.
      seen = !messages_->shown.isEmpty() && messages_->shown.last().text.contains("the help viewer")
                 ? effect
                 : QString("no help");
    else if (effect == "applied")
      seen = Control<QPushButton>(*shown, "btnApply").isEnabled() ? "not applied" : effect;
    else if (effect.startsWith("window"))
      seen = QApplication::activeWindow() ? "window " + QApplication::activeWindow()->objectName()
                                          : QString("no window");
    else
      seen = "focus " + (focus ? focus->objectName() : QString());
    QCOMPARE(seen, effect);
  }

  // The account dialogs are drawn in the desktop's font, whatever its size, and fit a 1024x768
  // screen at 144 dpi (a 9-point font of 18 pixels) with a window frame and a panel around them;
  // the OAuth 2.0 rows show only under OAuth 2.0, and every row's label shows whole.
  void accountDialogsFollowTheDesktopFont_data() {
    QTest::addColumn<QString>("form");
    QTest::addColumn<int>("pixels");
    for (const char* form : {"pop3", "smtp"})
      for (const int pixels : {12, 18})
        QTest::addRow("%s at %d pixels", form, pixels) << form << pixels;
  }
  void accountDialogsFollowTheDesktopFont() {
    QFETCH(QString, form);
    QFETCH(int, pixels);
    const QFont desktop = QApplication::font();
    const auto restore = qScopeGuard([&] { QApplication::setFont(desktop); });
    QFont font = desktop;
    font.setPixelSize(pixels);
    QApplication::setFont(font);
    // What a 1024x768 screen leaves a dialog inside its frame, below a panel.
    const QSize room(1024 - 20, 768 - 40 - 40);
    std::unique_ptr<QDialog> dialog = AccountDialog(form);
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
    QCOMPARE(dialog->font().pixelSize(), pixels);
    auto& authentication = Control<QComboBox>(*dialog, "cAuthentication");
    QTRY_VERIFY(!Control<QLineEdit>(*dialog, "eClientId").isVisible());
    const QSize password_size = dialog->size();
    // The short dialog stands low on the screen, where it grows past the screen's bottom: it moves
    // up, as far as there is room.
    const QRect screen = dialog->screen()->availableGeometry();
    dialog->move(screen.left() + 10, screen.bottom() - dialog->frameGeometry().height() - 10);
    authentication.setCurrentIndex(static_cast<int>(TAuthentication::OAuth2));
    QTRY_VERIFY(dialog->height() > password_size.height());
    QTRY_VERIFY2(dialog->frameGeometry().bottom() <= screen.bottom() ||
                     dialog->frameGeometry().top() == screen.top(),
                 qPrintable(QStringLiteral("%1,%2 %3x%4 on %5x%6")
                                .arg(dialog->frameGeometry().left())
                                .arg(dialog->frameGeometry().top())
                                .arg(dialog->frameGeometry().width())
                                .arg(dialog->frameGeometry().height())
                                .arg(screen.width())
                                .arg(screen.height())));
    QVERIFY(dialog->frameGeometry().top() >= screen.top());
    for (const char* name : {"cProvider", "eAuthorizeUrl", "eTokenUrl", "eScopes", "eClientId",
                             "eClientSecret", "btnSignIn", "lblSignIn"})
      QVERIFY2(dialog->findChild<QWidget*>(name)->isVisible(), name);
    QVERIFY2(dialog->width() <= room.width() && dialog->height() <= room.height(),
             qPrintable(QStringLiteral("%1x%2").arg(dialog->width()).arg(dialog->height())));
    for (QLabel* label : dialog->findChildren<QLabel*>()) {
      if (!label->isVisible() || !label->buddy()) continue;
      QVERIFY2(label->width() >= label->sizeHint().width(), qPrintable(label->text()));
    }
    for (const char* name : {"btnOK", "btnCancel", "btnHelp", "btnTest"}) {
      const QWidget* button = dialog->findChild<QWidget*>(name);
      QVERIFY2(dialog->rect().contains(button->geometry()), name);
    }
    authentication.setCurrentIndex(static_cast<int>(TAuthentication::Password));
    QTRY_COMPARE(dialog->size(), password_size);
  }

  // Every page and dialog gives each of its controls a letter of its own, and OK, Cancel and
  // Apply never share one with a field: no two visible controls carry the same accelerator.
  void acceleratorsDistinct_data() {
    QTest::addColumn<QString>("form");
    QTest::addColumn<int>("page");
    for (int page = 0; page < 5; ++page) QTest::addRow("main page %d", page) << "main" << page;
    QTest::newRow("mailbox dialog") << "pop3" << 0;
    QTest::newRow("destination dialog") << "smtp" << 0;
    QTest::newRow("mailbox dialog, OAuth 2.0") << "pop3 oauth" << 0;
    QTest::newRow("destination dialog, OAuth 2.0") << "smtp oauth" << 0;
    QTest::newRow("event log") << "eventlog" << 0;
  }
  void acceleratorsDistinct() {
    QFETCH(QString, form);
    QFETCH(int, page);
    std::unique_ptr<QWidget> shown = ShowForm(folder(), form, page);
    QVERIFY(QTest::qWaitForWindowExposed(shown.get()));
    std::map<QString, QStringList> owners;
    QStringList without;
    for (QWidget* control : shown->findChildren<QWidget*>()) {
      if (!control->isVisible()) continue;
      QString caption;
      if (auto* label = qobject_cast<QLabel*>(control); label && label->buddy())
        caption = label->text();
      else if (auto* button = qobject_cast<QAbstractButton*>(control);
               button && !button->text().isEmpty())
        caption = button->text();
      else
        continue;
      const QKeySequence letter = QKeySequence::mnemonic(caption);
      if (letter.isEmpty())
        without << control->objectName();
      else
        owners[letter.toString()] << control->objectName();
    }
    for (QTabBar* tabs : shown->findChildren<QTabBar*>())
      for (int tab = 0; tab < tabs->count(); ++tab)
        owners[QKeySequence::mnemonic(tabs->tabText(tab)).toString()] << tabs->tabText(tab);
    QVERIFY2(without.isEmpty(), qPrintable("no letter: " + without.join(", ")));
    for (const auto& [letter, names] : owners)
      QVERIFY2(names.size() == 1, qPrintable(letter + " belongs to " + names.join(", ")));
  }

  // The event log: the type and the date and time are never cut, at the dialog's size or a
  // small one; new entries come in at the top for a reader there, and leave the entries in view
  // (and the selected one) where they are for a reader who scrolled down.
  void eventLogKeepsTheReadersPlace_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("scrolled");
    QTest::newRow("at the top") << QSize(700, 400) << false;
    QTest::newRow("scrolled down") << QSize(700, 400) << true;
    QTest::newRow("small, scrolled down") << QSize(420, 260) << true;
  }
  void eventLogKeepsTheReadersPlace() {
    QFETCH(QSize, size);
    QFETCH(bool, scrolled);
    auto source = platform::RegisterEventSource("KestrinSvc");
    QVERIFY(source);
    const auto report = [&](int number) {
      return source->Report(
          number % 3 ? platform::EVENTLOG_INFORMATION_TYPE : platform::EVENTLOG_WARNING_TYPE, 0, 1,
          "entry " + std::to_string(number));
    };
    for (int i = 1; i <= 100; ++i) QVERIFY(report(i));
    TfEventLog log(nullptr);
    log.resize(size);
    log.show();
    QVERIFY(QTest::qWaitForWindowExposed(&log));
    auto& list = Control<QTreeWidget>(log, "lvEvents");
    QCOMPARE(list.topLevelItemCount(), 100);
    const QAbstractItemView& view = list;  // where the rows' width for a column is public
    for (int column : {0, 1})
      QVERIFY2(list.header()->sectionSize(column) >= view.sizeHintForColumn(column),
               qPrintable(QString("column %1: %2 of %3")
                              .arg(column)
                              .arg(list.header()->sectionSize(column))
                              .arg(view.sizeHintForColumn(column))));
    QVERIFY(!list.topLevelItem(0)->toolTip(2).isEmpty());
    if (scrolled) {
      list.scrollToItem(list.topLevelItem(40), QAbstractItemView::PositionAtTop);
      list.setCurrentItem(list.topLevelItem(45));
    }
    const QString top_before = list.itemAt(QPoint(1, 1))->text(2);
    for (int i = 101; i <= 103; ++i) QVERIFY(report(i));
    log.Refresh();
    QCOMPARE(list.topLevelItemCount(), 103);
    QCOMPARE(list.topLevelItem(0)->text(2), QString("entry 103"));
    QCOMPARE(list.itemAt(QPoint(1, 1))->text(2), scrolled ? top_before : QString("entry 103"));
    if (scrolled) QCOMPARE(list.currentItem()->text(2), QString("entry 55"));
  }

  // "Find:" keeps the entries holding every word typed, "No entries" says when none is left,
  // and the selected entries are copied whole, by Copy and by Ctrl+C.
  void eventLogFindAndCopy_data() {
    QTest::addColumn<QString>("search");
    QTest::addColumn<int>("type");
    QTest::addColumn<QStringList>("shown");
    const QStringList all{"Error during RETR: -ERR gone second line",
                          "Mailbox joe@pop.example.org:995 could not be reached",
                          "Kestrin service started."};
    QTest::newRow("nothing typed") << "" << 0 << all;
    QTest::newRow("two words, other case") << "JOE reached" << 0 << QStringList{all[1]};
    QTest::newRow("a word of the second line") << "second" << 0 << QStringList{all[0]};
    QTest::newRow("nothing matches") << "nowhere" << 0 << QStringList{};
    QTest::newRow("no entry of the type") << "" << 2 << QStringList{};
  }
  void eventLogFindAndCopy() {
    QFETCH(QString, search);
    QFETCH(int, type);
    QFETCH(QStringList, shown);
    auto source = platform::RegisterEventSource("KestrinSvc");
    QVERIFY(source);
    QVERIFY(source->Report(platform::EVENTLOG_INFORMATION_TYPE, 0, 1, "Kestrin service started."));
    QVERIFY(source->Report(platform::EVENTLOG_INFORMATION_TYPE, 0, 1,
                           "Mailbox joe@pop.example.org:995 could not be reached"));
    QVERIFY(source->Report(platform::EVENTLOG_ERROR_TYPE, 0, 2,
                           "Error during RETR: -ERR gone\nsecond line"));
    TfEventLog log(nullptr);
    log.show();
    auto& list = Control<QTreeWidget>(log, "lvEvents");
    auto& none = Control<QLabel>(log, "lNoEntries");
    QCOMPARE(list.topLevelItemCount(), 3);
    QVERIFY(!none.isVisible());
    Control<QComboBox>(log, "cType").setCurrentIndex(type);
    QTest::keyClicks(&Control<QLineEdit>(log, "eSearch"), search);
    QCOMPARE(Column(list, 2), shown);
    QCOMPARE(none.isVisible(), shown.isEmpty());
    QCOMPARE(none.text(), QString("No entries"));
    if (shown.isEmpty()) return;

    QGuiApplication::clipboard()->clear();
    auto& copy = Control<QPushButton>(log, "btnCopy");
    QVERIFY(!copy.isEnabled());
    for (int i = 0; i < list.topLevelItemCount(); ++i) list.topLevelItem(i)->setSelected(true);
    QVERIFY(copy.isEnabled());
    QStringList expected;
    for (int i = 0; i < list.topLevelItemCount(); ++i) {
      const QTreeWidgetItem* row = list.topLevelItem(i);
      expected << row->text(0) + "\t" + row->text(1) + "\t" + row->toolTip(2);  // lines kept
    }
    copy.click();
    QCOMPARE(QGuiApplication::clipboard()->text(), expected.join('\n'));
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(&list, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), expected.join('\n'));
  }

  // Entries selected for a copy stay selected, and are what Copy takes, while the service writes
  // new ones (the dialog reads the log every second).
  void eventLogKeepsTheSelection() {
    auto source = platform::RegisterEventSource("KestrinSvc");
    QVERIFY(source);
    for (int i = 1; i <= 5; ++i)
      QVERIFY(
          source->Report(platform::EVENTLOG_INFORMATION_TYPE, 0, 1, "entry " + std::to_string(i)));
    TfEventLog log(nullptr);
    log.show();
    auto& list = Control<QTreeWidget>(log, "lvEvents");
    QCOMPARE(list.topLevelItemCount(), 5);
    list.setCurrentItem(list.topLevelItem(1));  // entry 4
    list.topLevelItem(3)->setSelected(true);    // entry 2, Ctrl+click
    QVERIFY(source->Report(platform::EVENTLOG_WARNING_TYPE, 0, 1, "entry 6"));
    log.Refresh();
    QCOMPARE(list.topLevelItemCount(), 6);
    QStringList selected;
    for (const QTreeWidgetItem* row : list.selectedItems()) selected << row->text(2);
    selected.sort();
    QCOMPARE(selected, (QStringList{"entry 2", "entry 4"}));
    QCOMPARE(list.currentItem()->text(2), QString("entry 4"));
    QGuiApplication::clipboard()->clear();
    Control<QPushButton>(log, "btnCopy").click();
    const QStringList copied = QGuiApplication::clipboard()->text().split('\n');
    QCOMPARE(copied.size(), 2);
    QVERIFY2(copied[0].endsWith("\tentry 4") && copied[1].endsWith("\tentry 2"),
             qPrintable(copied.join('|')));
  }

  // A control that has the keyboard focus looks different from the same control without it.
  void focusVisible_data() {
    QTest::addColumn<QString>("form");
    QTest::addColumn<QString>("control");
    QTest::newRow("list") << "main"
                          << "lvSMTP";
    QTest::newRow("empty list") << "main"
                                << "lvPOP3";
    QTest::newRow("button") << "main"
                            << "btnAddSMTP";
    QTest::newRow("page tabs") << "main"
                               << "pgMain";
    QTest::newRow("drop-down list") << "pop3"
                                    << "cSMTP";
    QTest::newRow("dialog button") << "pop3"
                                   << "btnCancel";
    QTest::newRow("default button") << "main"
                                    << "btnOK";
    QTest::newRow("dialog's default button") << "pop3"
                                             << "btnOK";
    QTest::newRow("link") << "main"
                          << "lnkProduct";
  }
  void focusVisible() {
    QFETCH(QString, form);
    QFETCH(QString, control);
    StoreSetup([](TSetup& setup) {
      AddDestination(setup, "{D1}", "Home", "home@example.org", "smtp.example.org");
    });
    std::unique_ptr<QWidget> shown;
    if (form == "pop3") {
      auto dialog = std::make_unique<TfPOP3Account>(nullptr);
      dialog->AddDestination("{D1}", "Home (home@example.org)");
      shown = std::move(dialog);
    } else {
      shown = OpenWindow(folder());
    }
    shown->show();
    QVERIFY(QTest::qWaitForWindowActive(shown.get()));
    auto& target = Control<QWidget>(*shown, qPrintable(control));
    if (control == "lvPOP3") Control<QTabWidget>(*shown, "pgMain").setCurrentIndex(1);
    if (control == "lnkProduct") Control<QTabWidget>(*shown, "pgMain").setCurrentIndex(4);
    shown->findChild<QWidget*>(form == "pop3" ? "eName" : "btnHelp")->setFocus();
    const QImage without = target.grab().toImage();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    target.setFocus(Qt::TabFocusReason);
    QVERIFY(target.hasFocus() || target.isAncestorOf(QApplication::focusWidget()));
    QVERIFY(target.grab().toImage() != without);
  }

  // The account lists' columns share a wide list's width in proportion to their designed widths;
  // a name too long for its column shows whole in a tooltip, one that fits shows none.
  void accountListsFollowTheirWidth_data() {
    QTest::addColumn<QString>("list");
    QTest::addColumn<int>("page");
    QTest::newRow("destinations") << "lvSMTP" << 0;
    QTest::newRow("mailboxes") << "lvPOP3" << 1;
  }
  void accountListsFollowTheirWidth() {
    QFETCH(QString, list);
    QFETCH(int, page);
    const std::string long_name(80, 'x');
    StoreSetup([&](TSetup& setup) {
      AddDestination(setup, "{D1}", "Home", "home@example.org", "smtp.example.org");
      AddDestination(setup, "{D2}", long_name, "far@example.org", "smtp.example.org");
      AddMailbox(setup, "{M1}", "Joe", "pop.example.org", "{D1}");
      AddMailbox(setup, "{M2}", long_name, "pop.example.org", "{D1}");
    });
    auto window = OpenWindow(folder());
    Control<QTabWidget>(*window, "pgMain").setCurrentIndex(page);
    auto& view = Control<QTreeWidget>(*window, qPrintable(list));
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QList<int> designed;
    for (int column = 0; column < view.columnCount(); ++column)
      designed << view.header()->sectionSize(column);

    const auto tooltip_over = [&](const QString& name) {
      QTreeWidgetItem* row = RowNamed(view, name);
      const QPoint at = view.visualItemRect(row).topLeft() + QPoint(30, 4);
      QHelpEvent help(QEvent::ToolTip, at, view.viewport()->mapToGlobal(at));
      QApplication::sendEvent(view.viewport(), &help);
    };
    tooltip_over(QString::fromStdString(long_name));
    QVERIFY(QToolTip::isVisible());
    QCOMPARE(QToolTip::text(), QString::fromStdString(long_name));
    tooltip_over(page == 0 ? "Home" : "Joe");
    QTRY_VERIFY(!QToolTip::isVisible());

    window->resize(1200, 600);
    QTRY_VERIFY(view.viewport()->width() > 1000);
    int total = 0;
    for (int column = 0; column < view.columnCount(); ++column) {
      QVERIFY2(view.header()->sectionSize(column) > designed[column],
               qPrintable(QString("column %1 stayed at %2")
                              .arg(column)
                              .arg(view.header()->sectionSize(column))));
      total += view.header()->sectionSize(column);
    }
    QCOMPARE(total, view.viewport()->width());
    QToolTip::hideText();
  }

  // The window opens at its designed size and can be made larger: the lists grow with it and
  // OK, Cancel and Apply keep to the right edge.
  void resizable() {
    auto window = OpenWindow(folder());
    QCOMPARE(window->size(), FitOpeningSize(QSize(), window->screen()->availableGeometry().size()));
    QCOMPARE(window->minimumSize(), QSize(564, 359));
    window->resize(564, 359);
    auto& list = Control<QTreeWidget>(*window, "lvSMTP");
    auto& apply = Control<QPushButton>(*window, "btnApply");
    const int list_width = list.width();
    const int apply_gap = window->width() - apply.mapTo(window.get(), QPoint(apply.width(), 0)).x();
    window->resize(900, 600);
    QTRY_COMPARE(list.width(), list_width + 900 - 564);
    QCOMPARE(window->width() - apply.mapTo(window.get(), QPoint(apply.width(), 0)).x(), apply_gap);
    QCOMPARE(apply.x() - Control<QPushButton>(*window, "btnCancel").x(), 80);
    // The next window opens at the size this one was closed at.
    window->resize(700, 450);
    window->close();
    QCOMPARE(OpenWindow(folder())->size(), QSize(700, 450));
  }

  void helpButtonsFollowTheHelpFile_data() {
    QTest::addColumn<bool>("present");
    QTest::newRow("help file beside the program") << true;
    QTest::newRow("no help file") << false;
  }
  void helpButtonsFollowTheHelpFile() {
    QFETCH(bool, present);
    if (present) QVERIFY(QFile::copy(KESTRIN_HELP_FILE, folder() + "/kestrinENU.chm"));
    StoreSetup([](TSetup& setup) {
      AddDestination(setup, "{D1}", "Home", "home@example.org", "smtp.example.org");
    });
    auto window = OpenWindow(folder());
    QCOMPARE(Control<QPushButton>(*window, "btnHelp").isEnabled(), present);
    for (const TPageControls* page : {&kDestinationPage, &kMailboxPage}) {
      bool enabled = !present;
      WhenModal([&](QDialog& dialog) {
        enabled = Control<QPushButton>(dialog, "btnHelp").isEnabled();
        dialog.reject();
      });
      Control<QPushButton>(*window, page->add).click();
      QCOMPARE(enabled, present);
    }
  }

  // The OAuth 2.0 fields OK refuses, in the order of the dialog.
  void oauthChecks_data() {
    QTest::addColumn<QString>("login");
    QTest::addColumn<int>("provider");
    QTest::addColumn<QString>("authorizeUrl");
    QTest::addColumn<QString>("tokenUrl");
    QTest::addColumn<QString>("clientId");
    QTest::addColumn<QString>("secret");
    QTest::addColumn<bool>("secretChanged");
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<TOAuthCheck>("check");
    const QString a = "https://id.example/authorize";
    const QString t = "https://id.example/token";
    const int custom = static_cast<int>(TOAuthProvider::Custom);
    const int google = static_cast<int>(TOAuthProvider::Google);
    const QString long_secret(kMaxStoredTextBytes + 1, 'x');
    QTest::newRow("complete") << "joe" << custom << a << t << "app"
                              << "" << false << true << TOAuthCheck::Ok;
    QTest::newRow("no login") << "" << custom << a << t << "app"
                              << "" << false << true << TOAuthCheck::Login;
    QTest::newRow("authorization URL not https")
        << "joe" << custom << "http://id.example/authorize" << t << "app"
        << "" << false << true << TOAuthCheck::AuthorizeUrl;
    QTest::newRow("no token URL") << "joe" << custom << a << ""
                                  << "app"
                                  << "" << false << true << TOAuthCheck::TokenUrl;
    QTest::newRow("a preset needs no URLs") << "joe" << google << ""
                                            << ""
                                            << "app"
                                            << "" << false << true << TOAuthCheck::Ok;
    QTest::newRow("no client id") << "joe" << google << ""
                                  << ""
                                  << ""
                                  << "" << false << true << TOAuthCheck::ClientId;
    QTest::newRow("secret too long")
        << "joe" << google << ""
        << ""
        << "app" << long_secret << true << true << TOAuthCheck::SecretTooLong;
    QTest::newRow("the stored secret is not measured")
        << "joe" << google << ""
        << ""
        << "app" << long_secret << false << true << TOAuthCheck::Ok;
    QTest::newRow("not signed in") << "joe" << google << ""
                                   << ""
                                   << "app"
                                   << "" << false << false << TOAuthCheck::NotSignedIn;
  }
  void oauthChecks() {
    QFETCH(QString, login);
    QFETCH(int, provider);
    QFETCH(QString, authorizeUrl);
    QFETCH(QString, tokenUrl);
    QFETCH(QString, clientId);
    QFETCH(QString, secret);
    QFETCH(bool, secretChanged);
    QFETCH(bool, signedIn);
    QFETCH(TOAuthCheck, check);
    QCOMPARE(
        CheckOAuthFields(login.toStdString(), static_cast<TOAuthProvider>(provider),
                         authorizeUrl.toStdString(), tokenUrl.toStdString(), clientId.toStdString(),
                         secret.toStdString(), secretChanged, signedIn),
        check);
  }

  // A stored OAuth 2.0 account in the dialog: a preset shows its own endpoints, disabled, and
  // Custom brings the stored ones back; the secret is never shown; the stored sign-in is saved
  // again only while the provider, token URL and client id are the ones it was issued for, and
  // never under Password.
  void oauthBoxes_data() {
    QTest::addColumn<QString>("form");
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("refreshToken");
    QTest::addColumn<int>("authentication");
    QTest::newRow("mailbox, unchanged") << "pop3"
                                        << ""
                                        << "stored-refresh" << 1;
    QTest::newRow("destination, unchanged") << "smtp"
                                            << ""
                                            << "stored-refresh" << 1;
    QTest::newRow("client id changed") << "pop3"
                                       << "client id"
                                       << "" << 1;
    QTest::newRow("client id changed and back") << "pop3"
                                                << "client id back"
                                                << "stored-refresh" << 1;
    QTest::newRow("provider changed") << "smtp"
                                      << "custom"
                                      << "" << 1;
    QTest::newRow("password chosen") << "pop3"
                                     << "password"
                                     << "" << 0;
  }
  void oauthBoxes() {
    QFETCH(QString, form);
    QFETCH(QString, change);
    QFETCH(QString, refreshToken);
    QFETCH(int, authentication);
    std::unique_ptr<QDialog> dialog = AccountDialog(form);
    std::unique_ptr<TMailAccount> account;
    if (form == "pop3")
      account = std::make_unique<TPOP3Account>("{M}");
    else
      account = std::make_unique<TSMTPAccount>("{D}");
    account->Authentication = TAuthentication::OAuth2;
    account->OAuthProvider = TOAuthProvider::Google;
    account->OAuthAuthorizeUrl = "https://id.example/authorize";
    account->OAuthTokenUrl = "https://id.example/token";
    account->OAuthScopes = "mail";
    account->OAuthClientId = "app";
    account->OAuthClientSecret = "app-secret";
    account->OAuthRefreshToken = "stored-refresh";
    if (auto* pop3 = dynamic_cast<TfPOP3Account*>(dialog.get()))
      pop3->LoadAccount(static_cast<TPOP3Account&>(*account));
    else
      static_cast<TfSMTPAccount&>(*dialog).LoadAccount(static_cast<TSMTPAccount&>(*account));
    dialog->show();

    auto& authorize = Control<QLineEdit>(*dialog, "eAuthorizeUrl");
    auto& provider = Control<QComboBox>(*dialog, "cProvider");
    QCOMPARE(provider.currentText(), QString("Google"));
    QCOMPARE(authorize.text(), QString("https://accounts.google.com/o/oauth2/v2/auth"));
    QVERIFY(!authorize.isEnabled());
    QVERIFY(!Control<QLineEdit>(*dialog, "ePassword").isEnabled());
    QCOMPARE(Control<QLineEdit>(*dialog, "eClientSecret").text(), QString(kPasswordPlaceholder));
    QCOMPARE(Control<QLabel>(*dialog, "lblSignIn").text(), QString("Signed in."));

    auto& client_id = Control<QLineEdit>(*dialog, "eClientId");
    if (change.startsWith("client id")) client_id.setText("another-app");
    if (change == "client id back") client_id.setText("app");
    if (change == "custom") {
      provider.setCurrentIndex(provider.findText("Custom"));
      QCOMPARE(authorize.text(), QString("https://id.example/authorize"));
      QVERIFY(authorize.isEnabled());
      authorize.setText("https://id.example/v2/authorize");
    }
    if (change == "password") {
      Control<QComboBox>(*dialog, "cAuthentication").setCurrentIndex(0);
      QVERIFY(Control<QLineEdit>(*dialog, "ePassword").isEnabled());
      QVERIFY(!provider.isEnabled());
    }

    std::unique_ptr<TMailAccount> stored;
    if (auto* pop3 = dynamic_cast<TfPOP3Account*>(dialog.get())) {
      auto mailbox = std::make_unique<TPOP3Account>("{M}");
      pop3->StoreAccount(*mailbox);
      stored = std::move(mailbox);
    } else {
      auto destination = std::make_unique<TSMTPAccount>("{D}");
      static_cast<TfSMTPAccount&>(*dialog).StoreAccount(*destination);
      stored = std::move(destination);
    }
    QCOMPARE(static_cast<int>(stored->Authentication), authentication);
    QCOMPARE(QString::fromStdString(stored->OAuthRefreshToken), refreshToken);
    QCOMPARE(stored->OAuthClientSecret, std::string("app-secret"));
    QCOMPARE(stored->OAuthScopes, std::string("mail"));
    QCOMPARE(stored->OAuthAuthorizeUrl,
             std::string(change == "custom" ? "https://id.example/v2/authorize"
                                            : "https://id.example/authorize"));
    QCOMPARE(stored->OAuthProvider,
             change == "custom" ? TOAuthProvider::Custom : TOAuthProvider::Google);
  }

  // OK of an OAuth 2.0 account: no password is asked for; without a sign-in it asks whether to
  // save all the same, and No leaves the focus on Sign in.
  void oauthOkWithoutSignIn_data() {
    QTest::addColumn<QString>("form");
    QTest::addColumn<int>("answer");
    QTest::newRow("mailbox, Yes") << "pop3" << int(QMessageBox::Yes);
    QTest::newRow("mailbox, No") << "pop3" << int(QMessageBox::No);
    QTest::newRow("destination, No") << "smtp" << int(QMessageBox::No);
  }
  void oauthOkWithoutSignIn() {
    QFETCH(QString, form);
    QFETCH(int, answer);
    std::unique_ptr<QDialog> dialog = AccountDialog(form + " oauth");
    dialog->show();
    QVERIFY(QTest::qWaitForWindowActive(dialog.get()));
    Control<QLineEdit>(*dialog, "eName").setText("Work");
    Control<QComboBox>(*dialog, "cServer").setEditText("mail.example.org");
    // The token goes to the server over TLS only.
    Control<QComboBox>(*dialog, "cSecurity").setCurrentIndex(static_cast<int>(TSecurity::Tls));
    Control<QLineEdit>(*dialog, "eLogin").setText("joe@example.org");
    if (form == "pop3")
      Control<QComboBox>(*dialog, "cSMTP").setCurrentIndex(0);
    else
      Control<QLineEdit>(*dialog, "eEMail").setText("joe@example.org");
    auto& provider = Control<QComboBox>(*dialog, "cProvider");
    provider.setCurrentIndex(provider.findText("Microsoft"));
    Control<QLineEdit>(*dialog, "eClientId").setText("app");
    messages_->Answer(static_cast<QMessageBox::StandardButton>(answer));
    Control<QPushButton>(*dialog, "btnOK").click();
    QCOMPARE(messages_->shown.size(), 1);
    QVERIFY(messages_->shown.first().text.startsWith("Not signed in"));
    QCOMPARE(dialog->result() == QDialog::Accepted, answer == QMessageBox::Yes);
    if (answer == QMessageBox::No)
      QCOMPARE(QApplication::focusWidget()->objectName(), QString("btnSignIn"));
  }

  // The sign-in (the refresh token) merges as a value of its own: a token the service or a Test
  // replaced in the store meanwhile is kept unless the window signed in again, whatever else
  // either side changed in the account; the window's new sign-in is kept unless it was for
  // another client than the account now names. The question about the rest of an account never
  // names the sign-in. A change here is "name", "server <x>", "client <x>" or "deleted"; the
  // account saved reads "<name> <server> <client id> <refresh token>".
  void mergeSeesTheSignIn_data() {
    QTest::addColumn<QString>("here");
    QTest::addColumn<QString>("changeHere");
    QTest::addColumn<QString>("there");
    QTest::addColumn<QString>("changeThere");
    QTest::addColumn<bool>("windowChosen");
    QTest::addColumn<QString>("saved");  // empty: the account is gone
    QTest::addColumn<bool>("asked");
    QTest::newRow("signed in here") << "token-here"
                                    << ""
                                    << "token-read"
                                    << "" << true << "Joe pop.example.org app token-here" << false;
    QTest::newRow("replaced in the store")
        << "token-read"
        << ""
        << "token-there"
        << "" << true << "Joe pop.example.org app token-there" << false;
    QTest::newRow("both, the window's kept")
        << "token-here"
        << ""
        << "token-there"
        << "" << true << "Joe pop.example.org app token-here" << false;
    QTest::newRow("renamed here, replaced in the store")
        << "token-read"
        << "name"
        << "token-there"
        << "" << true << "Joe at work pop.example.org app token-there" << false;
    QTest::newRow("signed in here, server changed in the store")
        << "token-here"
        << ""
        << "token-read"
        << "server b" << true << "Joe b app token-here" << false;
    QTest::newRow("server changed on both sides, the window's chosen, replaced in the store")
        << "token-read"
        << "server a"
        << "token-there"
        << "server b" << true << "Joe a app token-there" << true;
    QTest::newRow("server changed on both sides, the store's chosen, replaced in the store")
        << "token-read"
        << "server a"
        << "token-there"
        << "server b" << false << "Joe b app token-there" << true;
    QTest::newRow("signed in here, server changed on both sides, the store's chosen")
        << "token-here"
        << "server a"
        << "token-read"
        << "server b" << false << "Joe b app token-here" << true;
    QTest::newRow("signed in here for another client, the store's client chosen")
        << "token-here"
        << "client app-a"
        << "token-there"
        << "client app-b" << false << "Joe pop.example.org app-b token-there" << true;
    QTest::newRow("signed in here for another client, chosen")
        << "token-here"
        << "client app-a"
        << "token-there"
        << "client app-b" << true << "Joe pop.example.org app-a token-here" << true;
    QTest::newRow("deleted here, replaced in the store") << "token-read"
                                                         << "deleted"
                                                         << "token-there"
                                                         << "" << true << "" << false;
    QTest::newRow("signed in here, deleted in the store, the window's chosen")
        << "token-here"
        << ""
        << "token-read"
        << "deleted" << true << "Joe pop.example.org app token-here" << true;
    QTest::newRow("replaced here by a Test, deleted in the store, the store's chosen")
        << "token-here"
        << ""
        << "token-read"
        << "deleted" << false << "" << true;
  }
  void mergeSeesTheSignIn() {
    QFETCH(QString, here);
    QFETCH(QString, changeHere);
    QFETCH(QString, there);
    QFETCH(QString, changeThere);
    QFETCH(bool, windowChosen);
    QFETCH(QString, saved);
    QFETCH(bool, asked);
    const auto setup = [](const QString& token, const QString& change) {
      auto made = std::make_unique<TSetup>();
      if (change == "deleted") return made;
      TPOP3Account& mailbox = AddMailbox(*made, "{M1}", "Joe", "pop.example.org", "{D1}");
      mailbox.Authentication = TAuthentication::OAuth2;
      mailbox.OAuthClientId = "app";
      mailbox.OAuthRefreshToken = token.toStdString();
      if (change == "name") mailbox.Name = "Joe at work";
      if (change.startsWith("server ")) mailbox.Server = change.mid(7).toStdString();
      if (change.startsWith("client ")) mailbox.OAuthClientId = change.mid(7).toStdString();
      return made;
    };
    const auto base = setup("token-read", "");
    const auto mine = setup(here, changeHere);
    const auto theirs = setup(there, changeThere);
    TSetup result;
    QStringList differences;
    QVERIFY(MergeSetup(
        *base, *mine, *theirs,
        [&](const TMergeConflict& conflict) {
          for (const std::string& line : conflict.Differences)
            differences << QString::fromStdString(line);
          return windowChosen ? TMergeChoice::Window : TMergeChoice::Store;
        },
        result));
    const TPOP3Account* merged = result.POP3Accounts.FindByKey("{M1}");
    QCOMPARE(merged != nullptr, !saved.isEmpty());
    if (merged)
      QCOMPARE(QString::fromStdString(merged->Name + " " + merged->Server + " " +
                                      merged->OAuthClientId + " " + merged->OAuthRefreshToken),
               saved);
    QCOMPARE(!differences.isEmpty(), asked);
    for (const QString& line : differences) {
      QVERIFY2(!line.contains("Sign-in") && !line.contains("token-"), qPrintable(line));
    }
  }

  void pureRules() {
    TSMTPAccounts destinations;
    TSMTPAccount& home = *destinations.Add(TSMTPAccount::Create("{A}"));
    home.Name = "Home";
    home.EMail = "h@example.org";
    QCOMPARE(ForwardToText(destinations, "{A}"), QString("Home (h@example.org)"));
    QCOMPARE(ForwardToText(destinations, "{a}"), QString("Home (h@example.org)"));
    QCOMPARE(ForwardToText(destinations, ""), QString());
    const std::pair<const char*, int> intervals[] = {{"5", 5}, {"", 1}, {"abc", 1}, {"1440", 1440}};
    for (const auto& [text, minutes] : intervals) QCOMPARE(IntervalFromText(text), minutes);
    QVERIFY(NewAccountKey() != NewAccountKey());
    std::unique_ptr<TPOP3Account> owned = TPOP3Account::Create("{B}");
    TPOP3Account& box = *owned;
    box.Port = 995;
    QCOMPARE(ServerText(box), QString());
    box.Server = "pop.example.net";
    QCOMPARE(ServerText(box), QString("pop.example.net:995"));
    box.Server = "::1";
    QCOMPARE(ServerText(box), QString("[::1]:995"));
    QCOMPARE(NameList({}), QString());
    QCOMPARE(NameList({"A"}), QString("A"));
    QCOMPARE(NameList({"A", "B"}), QString("A and B"));
    QCOMPARE(NameList({"A", "B", "C"}), QString("A, B and C"));
    const QString tried[] = {"0", "", "abc", "1441", "-3"};
    for (const QString& text : tried) QVERIFY2(!IntervalTextAccepted(text), qPrintable(text));
    QVERIFY(IntervalTextAccepted("1") && IntervalTextAccepted(" 1440 "));
  }

  // Where the window opens: the remembered size or one that shows every activity column, always
  // within the screen and never below the designed size.
  void openingSize_data() {
    QTest::addColumn<QSize>("remembered");
    QTest::addColumn<QSize>("screen");
    QTest::addColumn<QSize>("opens");
    QTest::newRow("first time, 1024x768") << QSize() << QSize(1024, 768) << QSize(820, 480);
    QTest::newRow("first time, 800x600") << QSize() << QSize(800, 600) << QSize(800, 480);
    QTest::newRow("remembered") << QSize(1000, 700) << QSize(1600, 1000) << QSize(1000, 700);
    QTest::newRow("larger than the screen")
        << QSize(2000, 1500) << QSize(1024, 768) << QSize(1024, 768);
    QTest::newRow("below the designed size")
        << QSize(300, 200) << QSize(1024, 768) << QSize(564, 359);
  }
  void openingSize() {
    QFETCH(QSize, remembered);
    QFETCH(QSize, screen);
    QFETCH(QSize, opens);
    QCOMPARE(FitOpeningSize(remembered, screen), opens);
  }
};

QTEST_MAIN(TWindowTest)
#include "window_test.moc"
