// TfPOP3Account, the mailbox dialog: edits one source mailbox (name, POP3 server and port,
// security, how it logs in: a password or OAuth 2.0 (TOAuthBoxes), login, password, the OAuth 2.0
// provider, client and sign-in, the destination it forwards to, whether it leaves what it
// forwarded on the server (TKeepBoxes) and its routing by recipient (TRoutingBoxes), each a button
// beside Forward to, and what becomes of a message refused for good (THoldBoxes)). The main
// window fills it (SetRouteDestinations: the destinations its routes may name), shows it modally
// and reads it back (EditAccount).
//
// AddDestination(key, text): appends a destination to cSMTP; item i stands for the i-th key.
// LoadAccount(account): the fields into the controls. The stored password never reaches the
//   password box: it shows fifteen "*" instead (nothing when there is none), and only a change of
//   the box makes StoreAccount take its text (TCredentialBoxes). Choosing a security mode proposes
//   its standard port (TSecurityChoice: 110, 110, 995).
// StoreAccount(account): the controls back into the account; Key and Disabled are never touched.
//   The Fingerprint box (TFingerprintBox) holds the pin: the one certificate trusted instead of
//   the authorities.
// ServerBox() / HelpButton() / OKButton(): cServer, btnHelp and btnOK, which the main window
//   fills and enables.
// OK runs CheckPOP3Fields (service/connect/u_AccountChecks.h); a missing field gives a box "Data
// incomplete" and the focus goes to it, a login or changed password longer than the stored form
// keeps (kMaxStoredTextBytes) is refused with a box "Data too long", and an empty password asks "No
// password provided. Is it correct?". Under OAuth 2.0 the password is not asked for; the OAuth 2.0
// fields are checked next (TOAuthBoxes::FieldsAcceptable), a missing sign-in asking whether to save
// all the same. Last come the checks of how the server is reached (ConnectionAcceptable): a
// Fingerprint box that holds no fingerprint is refused, an OAuth 2.0 token without TLS off loopback
// is refused, and a pin or a password with Security None is asked about ("Pin needs TLS", "Password
// in plain text"). The controls sit in rows that follow the desktop's font (TAccountLayout); the
// OAuth 2.0 rows show only under OAuth 2.0, and the dialog takes the size its rows need. Help and
// F1 anywhere in the dialog open the topic of this dialog. Test logs in to the mailbox with the
// values as the dialog shows them, before they are saved (the stored password where the box was not
// changed, the stored fingerprint), on a thread of its own (TAccountTest); SetTimeout gives it the
// service's Timeout setting, which bounds each wait. Under OAuth 2.0 it logs in with an access
// token for the dialog's sign-in (TestAccessToken); a refresh token the provider rotated meanwhile
// replaces the dialog's (saved at OK). A server certificate the Test refused is offered to be
// trusted (OfferTrust): Yes puts its fingerprint in the Fingerprint box. OK, Test, Help and F1
// are the destination dialog's own (TAccountDialog): this dialog gives its field checks, its help
// topic and TestPOP3. Window thread only.
#pragma once

#include <QDialog>
#include <QStringList>
#include <memory>

#include "common/u_Accounts.h"
#include "console/u_AccountBoxes.h"
#include "console/u_AccountDialog.h"
#include "console/u_HoldBoxes.h"
#include "console/u_RoutingBoxes.h"

class QComboBox;
class QLineEdit;
class QPushButton;

namespace Ui {
class TfPOP3Account;
}

namespace kestrin {

class TKeepBoxes;

class TfPOP3Account : public TAccountDialog<TPOP3Account> {
  Q_OBJECT
 public:
  explicit TfPOP3Account(QWidget* parent);
  ~TfPOP3Account() override;

  void AddDestination(const QString& key, const QString& text);
  void SetRouteDestinations(const TSMTPAccounts& destinations);
  void LoadAccount(const TPOP3Account& account);
  void StoreAccount(TPOP3Account& account) const override;
  QComboBox* ServerBox() const;
  QPushButton* HelpButton() const;
  QPushButton* OKButton() const;

 protected:
 private:
  TFieldCheck CheckFields() const override;
  // The controls in rows that follow the font (TAccountLayout).
  void LayOut();
  std::unique_ptr<Ui::TfPOP3Account> ui;
  QStringList FForwardKeys;
  TCredentialBoxes* FCredentials;  // owned by ePassword
  TSecurityChoice* FSecurity;      // owned by cSecurity
  QLineEdit* eSignInAddress;       // owned by the dialog
  QPushButton* btnCopyAddress;     // owned by the dialog
  TKeepBoxes* FKeep;               // owned by the dialog
  std::unique_ptr<THoldBoxes> FHold;
  std::unique_ptr<TRoutingBoxes> FRouting;
};

}  // namespace kestrin
