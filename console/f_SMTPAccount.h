// TfSMTPAccount, the destination dialog: edits one destination (name, e-mail address, SMTP server
// and port, security, and the login and password of a server that wants one, or the OAuth 2.0
// provider, client and sign-in (TOAuthBoxes), as the mailbox dialog has them). The main window
// fills it, shows it modally and reads it back (EditAccount).
//
// LoadAccount(account) / StoreAccount(account): the account's fields into the controls and back;
//   the Key and the Disabled flag are never touched; the Fingerprint box holds the pin. The login
//   and password boxes behave as the mailbox dialog's (TCredentialBoxes: fifteen "*", the stored
//   password kept unless the box was changed); an empty login means the server gets none. Choosing
//   a security mode proposes its standard port (TSecurityChoice: 25, 587, 465).
// ServerBox() / HelpButton() / OKButton(): cServer, btnHelp and btnOK, which the main window
//   fills and enables.
// On show, a server box with exactly one item and no text proposes that item.
// OK closes with the accept result only when CheckSMTPFields passes; otherwise a box "Incomplete
// data" names the missing field, or a box "Data too long" the login or password longer than the
// stored form keeps, and the focus goes to it; a login with an empty password asks "No password
// provided. Is it correct?" (not under OAuth 2.0, whose fields are checked next, a missing
// sign-in asking whether to save all the same). Last come the checks of how the server is
// reached, as the mailbox dialog has them (ConnectionAcceptable): a box that holds no
// fingerprint and an OAuth 2.0 token without TLS off loopback are refused, a pin or a password
// with Security None is asked about. The controls sit in rows that follow the desktop's font,
// the OAuth 2.0 rows only under OAuth 2.0 (TAccountLayout). The protocol (TProtocolChoice: SMTP
// or LMTP, whose server may be a socket path) is checked once the fields are complete.
// Cancel, Escape and the close box give the reject result. Help opens the topic of this dialog,
// and so does F1 anywhere in it.
// CheckSMTPFields(...) (service/connect/u_AccountChecks.h): the first check that fails, in the
// order of the fields.
// Test greets the destination with the values as the dialog shows them, before they are saved (the
// stored password where the box was not changed, the stored fingerprint), on a thread of its own
// (TAccountTest); SetTimeout gives it the service's Timeout setting, which bounds each wait.
// Under OAuth 2.0 it logs in with an access token for the dialog's sign-in (TestAccessToken); a
// refresh token the provider rotated meanwhile replaces the dialog's (saved at OK). A server
// certificate the Test refused is offered to be trusted (OfferTrust). OK, Test, Help and F1 are
// the mailbox dialog's own (TAccountDialog): this dialog gives its field checks, its help topic and
// TestSMTP. Window thread only.
#pragma once

#include <QDialog>
#include <memory>

#include "common/u_Accounts.h"
#include "console/u_AccountBoxes.h"
#include "console/u_AccountDialog.h"
#include "console/u_ProtocolBoxes.h"

class QComboBox;
class QLineEdit;
class QPushButton;

namespace Ui {
class TfSMTPAccount;
}

namespace kestrin {

class TfSMTPAccount : public TAccountDialog<TSMTPAccount> {
  Q_OBJECT
 public:
  explicit TfSMTPAccount(QWidget* parent);
  ~TfSMTPAccount() override;

  void LoadAccount(const TSMTPAccount& account);
  void StoreAccount(TSMTPAccount& account) const override;
  QComboBox* ServerBox() const;
  QPushButton* HelpButton() const;
  QPushButton* OKButton() const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  TFieldCheck CheckFields() const override;
  // The controls in rows that follow the font (TAccountLayout).
  void LayOut();
  void FormShow();

  std::unique_ptr<Ui::TfSMTPAccount> ui;
  TCredentialBoxes* FCredentials;  // owned by ePassword
  TSecurityChoice* FSecurity;      // owned by cSecurity
  TProtocolChoice* FProtocol;      // owned by the dialog
  QLineEdit* eSignInAddress;       // owned by the dialog
  QPushButton* btnCopyAddress;     // owned by the dialog
};

}  // namespace kestrin
