// TfMain's destination and mailbox pages: their rows, the account dialogs, and add, edit and
// delete, written once for both kinds of account.
#include <QComboBox>
#include <QPushButton>
#include <QTreeWidget>
#include <QUuid>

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
  return QString::fromStdString(forward_to);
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
  item.setText(2, QString::fromStdString(account.Server));
  item.setIcon(0, ImageList2[kPictureComputer]);
}

void TfMain::FillItem(TPOP3Account& account, QTreeWidgetItem& item) {
  item.setText(0, PausedName(account));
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
  StartWithTls(*account, std::is_same_v<T, TPOP3Account> ? kPOP3Ports : kSMTPPorts);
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

}  // namespace kestrin
