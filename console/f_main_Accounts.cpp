// TfMain's destination and mailbox pages: their rows, the account dialogs, and add, edit and
// delete, written once for both kinds of account.
#include <QComboBox>
#include <QPushButton>
#include <QTreeWidget>
#include <QUuid>
#include <algorithm>
#include <set>
#include <type_traits>

#include "console/f_POP3Account.h"
#include "console/f_SMTPAccount.h"
#include "console/f_main.h"
#include "console/f_main_Lists.h"
#include "console/u_AccountBoxes.h"
#include "console/u_MessageBox.h"
#include "console/u_Pictures.h"
#include "ui_f_main.h"

namespace kestrin {

QString ForwardToText(const TSMTPAccounts& destinations, const std::string& forward_to) {
  if (const TSMTPAccount* destination = destinations.FindByKey(forward_to))
    return QStringLiteral("%1 (%2)").arg(QString::fromStdString(destination->Name),
                                         QString::fromStdString(destination->EMail));
  if (forward_to.empty()) return {};
  return kNoDestinationText;
}

QString DeleteQuestion(const QStringList& names, const QStringList& forwarding) {
  const QString question =
      QStringLiteral("Are you sure you want to delete %1?").arg(NameList(names));
  if (forwarding.isEmpty()) return question;
  const QString target = names.size() == 1 ? QStringLiteral("it") : QStringLiteral("them");
  if (forwarding.size() == 1)
    return question + QStringLiteral(
                          "\n\nThe mailbox %1 forwards to %2. It then has no "
                          "destination and collects no mail until another one is "
                          "chosen in its Properties; its mail waits on its server.")
                          .arg(forwarding.first(), target);
  return question + QStringLiteral(
                        "\n\nThe mailboxes %1 forward to %2. They then have no "
                        "destination and collect no mail until another one is chosen "
                        "in their Properties; their mail waits on their servers.")
                        .arg(NameList(forwarding), target);
}

QString NameList(const QStringList& names) {
  if (names.size() <= 1) return names.value(0);
  return QStringList(names.mid(0, names.size() - 1)).join(QStringLiteral(", ")) +
         QStringLiteral(" and ") + names.last();
}

QString ServerText(const TMailAccount& account) {
  const QString server = QString::fromStdString(account.Server);
  if (server.isEmpty()) return {};
  // An IPv6 address keeps its colons apart from the port's.
  const QString host = server.contains(':') ? QStringLiteral("[%1]").arg(server) : server;
  return QStringLiteral("%1:%2").arg(host).arg(account.Port);
}

std::string NewAccountKey() {
  return QUuid::createUuid().toString(QUuid::WithBraces).toUpper().toStdString();
}

void TfMain::ShowAccounts() {
  FillList(*ui->lvSMTP, FSetup->SMTPAccounts);
  FillList(*ui->lvPOP3, FSetup->POP3Accounts);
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
  item.setText(2, ServerText(account));
  item.setIcon(0, ImageList2[kPictureComputer]);
}

void TfMain::FillItem(TPOP3Account& account, QTreeWidgetItem& item) {
  item.setText(0, PausedName(account));
  item.setText(1, QString::fromStdString(account.Login));
  item.setText(2, ServerText(account));
  item.setText(3, ForwardToText(FSetup->SMTPAccounts, account.ForwardTo));
  item.setIcon(0, ImageList2[kPictureEnvelopes]);
}

// The rows of an account page are all of its kind. Properties opens one account: the one row
// selected.
template <class T>
TfMain::TAccountItem<T>* TfMain::SelectedItem(const QTreeWidget& view) {
  const QList<QTreeWidgetItem*> selected = view.selectedItems();
  return selected.size() == 1 ? static_cast<TAccountItem<T>*>(selected.first()) : nullptr;
}

// The rows of an account page, and its selected rows, in the order the list shows them.
template <class T>
QList<TfMain::TAccountItem<T>*> TfMain::AllItems(const QTreeWidget& view) {
  QList<TAccountItem<T>*> items;
  for (int i = 0; i < view.topLevelItemCount(); ++i)
    items.append(static_cast<TAccountItem<T>*>(view.topLevelItem(i)));
  return items;
}

template <class T>
QList<TfMain::TAccountItem<T>*> TfMain::SelectedItems(const QTreeWidget& view) {
  QList<TAccountItem<T>*> items;
  for (TAccountItem<T>* item : AllItems<T>(view))
    if (item->isSelected()) items.append(item);
  return items;
}

void TfMain::AccountSelectionChange(const QTreeWidget& view, QWidget& edit, QWidget& remove) {
  const qsizetype selected = view.selectedItems().size();
  edit.setEnabled(selected == 1);
  remove.setEnabled(selected > 0 && !FReadOnly);
}

template <class T>
TAccountKeys TfMain::SelectedKeys(const QTreeWidget& view) {
  TAccountKeys keys;
  for (const TAccountItem<T>* item : SelectedItems<T>(view)) keys.insert(item->Account.Key);
  return keys;
}

template <class T>
void TfMain::SelectKeys(QTreeWidget& view, const TAccountKeys& keys) {
  bool first = true;
  for (TAccountItem<T>* item : AllItems<T>(view)) {
    if (!keys.count(item->Account.Key)) continue;
    if (first) view.setCurrentItem(item);
    item->setSelected(true);
    first = false;
  }
}

void TfMain::KeepSelection(const std::function<void()>& reload) {
  const TAccountKeys destinations = SelectedKeys<TSMTPAccount>(*ui->lvSMTP);
  const TAccountKeys mailboxes = SelectedKeys<TPOP3Account>(*ui->lvPOP3);
  reload();
  SelectKeys<TSMTPAccount>(*ui->lvSMTP, destinations);
  SelectKeys<TPOP3Account>(*ui->lvPOP3, mailboxes);
}

void TfMain::RefillMailboxRows() {
  for (TAccountItem<TPOP3Account>* item : AllItems<TPOP3Account>(*ui->lvPOP3))
    FillItem(item->Account, *item);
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
  dialog.SetRouteDestinations(FSetup->SMTPAccounts);
  dialog.LoadAccount(account);
  // Modal to this window only, so that the help viewer beside it can be used.
  dialog.setWindowModality(Qt::WindowModal);
  // A remote mailbox collected under two accounts would have its mail forwarded twice: the
  // dialog opens again, as the user left it, until it names another one or is cancelled.
  while (dialog.exec() == QDialog::Accepted) {
    const std::unique_ptr<TPOP3Account> entered = TPOP3Account::Create(account.Key);
    dialog.StoreAccount(*entered);
    const TPOP3Account* same = SameRemoteMailbox(FSetup->POP3Accounts, *entered);
    if (!same) {
      dialog.StoreAccount(account);
      return true;
    }
    MessageDlg(this, QStringLiteral("Mailbox already collected"),
               DuplicateMailboxText(*entered, *same), QMessageBox::Warning, QMessageBox::Ok);
  }
  return false;
}

const TPOP3Account* SameRemoteMailbox(const TPOP3Accounts& mailboxes, const TPOP3Account& mailbox) {
  for (const TPOP3Account& other : mailboxes)
    if (!SameAccountKey(other.Key, mailbox.Key) && SameRemoteMailbox(other, mailbox)) return &other;
  return nullptr;
}

QString DuplicateMailboxText(const TPOP3Account& entered, const TPOP3Account& existing) {
  return QStringLiteral(
             "The mailbox %1 on %2 is already collected by \"%3\". A second account "
             "for it would forward its mail twice.\n\nChange the server, the port or "
             "the login, or cancel.")
      .arg(QString::fromStdString(entered.Login), ServerText(entered),
           QString::fromStdString(existing.Name));
}

template <class T>
void TfMain::AddAccount(QTreeWidget& view, TAccountList<T>& accounts) {
  std::unique_ptr<T> account = T::Create(NewAccountKey());
  StartWithTls(*account, std::is_same_v<T, TPOP3Account> ? kPOP3Ports : kSMTPPorts);
  // A new mailbox forwards to the destination there is, when there is just one.
  if constexpr (std::is_same_v<T, TPOP3Account>)
    if (FSetup->SMTPAccounts.Count() == 1) account->ForwardTo = FSetup->SMTPAccounts.Items(0)->Key;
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
  const QList<TAccountItem<T>*> items = SelectedItems<T>(view);
  if (items.isEmpty()) return;
  QStringList names;
  TAccountKeys keys;
  for (const TAccountItem<T>* item : items) {
    names << QString::fromStdString(item->Account.Name);
    keys.insert(item->Account.Key);
  }
  // The mailboxes that forward to a destination being deleted are named, and what becomes of
  // them said, before anything goes.
  QStringList forwarding;
  if constexpr (std::is_same_v<T, TSMTPAccount>)
    for (const TPOP3Account& mailbox : FSetup->POP3Accounts)
      if (!mailbox.ForwardTo.empty() && keys.count(mailbox.ForwardTo))
        forwarding << QString::fromStdString(mailbox.Name);
  // Named in the order the mailbox list shows them.
  std::sort(forwarding.begin(), forwarding.end(), [](const QString& a, const QString& b) {
    return QString::localeAwareCompare(a, b) < 0;
  });
  if (MessageDlg(this, "Confirm", DeleteQuestion(names, forwarding), QMessageBox::Question,
                 QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
    return;
  for (TAccountItem<T>* item : items) {
    const T* account = &item->Account;
    delete item;
    accounts.Remove(account);
  }
  view.clearSelection();
  if constexpr (std::is_same_v<T, TSMTPAccount>) RefillMailboxRows();
  SetModified(true);
}

void TfMain::btnAddSMTPClick() { AddAccount(*ui->lvSMTP, FSetup->SMTPAccounts); }

void TfMain::btnAddPOPClick() { AddAccount(*ui->lvPOP3, FSetup->POP3Accounts); }

void TfMain::btnEditSMTPClick() { EditSelected<TSMTPAccount>(*ui->lvSMTP); }

void TfMain::btnEditPOPClick() { EditSelected<TPOP3Account>(*ui->lvPOP3); }

void TfMain::btnDeleteSMTPClick() { DeleteSelected(*ui->lvSMTP, FSetup->SMTPAccounts); }

void TfMain::btnDeletePOPClick() { DeleteSelected(*ui->lvPOP3, FSetup->POP3Accounts); }

}  // namespace kestrin
