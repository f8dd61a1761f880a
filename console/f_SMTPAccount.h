// TfSMTPAccount, the destination dialog: edits one destination (name, e-mail address, SMTP server
// and port). The main window fills it, shows it modally and reads it back (EditSMTPAccount).
//
// LoadAccount(account) / StoreAccount(account): the account's fields into the controls and back;
//   the Key and the Disabled flag are never touched.
// ServerBox() / HelpButton(): cServer and btnHelp, which the main window fills and enables.
// On show, a server box with exactly one item and no text proposes that item.
// OK closes with the accept result only when CheckSMTPFields passes; otherwise a box "Incomplete
// data" names the missing field and the focus goes to it. Cancel, Escape and the close box give
// the reject result. Help opens the topic of this dialog.
// CheckSMTPFields(name, e-mail, server): the first check that fails, in the order of the fields.
// Window thread only.
#pragma once

#include <QDialog>

#include <memory>

#include "common/u_Accounts.h"

class QComboBox;
class QPushButton;

namespace Ui {
class TfSMTPAccount;
}

namespace kestrin {

enum class TSMTPCheck { Ok, Name, EMail, Server };

TSMTPCheck CheckSMTPFields(const QString& name, const QString& email, const QString& server);

class TfSMTPAccount : public QDialog {
  Q_OBJECT
 public:
  explicit TfSMTPAccount(QWidget* parent);
  ~TfSMTPAccount() override;

  void LoadAccount(const TSMTPAccount& account);
  void StoreAccount(TSMTPAccount& account) const;
  QComboBox* ServerBox() const;
  QPushButton* HelpButton() const;

 protected:
  void showEvent(QShowEvent* event) override;

 private slots:
  void btnOKClick();
  void btnHelpClick();

 private:
  void FormShow();

  std::unique_ptr<Ui::TfSMTPAccount> ui;
};

}  // namespace kestrin
