// What the two account dialogs share: the security choice with its port box, and the login and
// password boxes.
//
// TSecurityChoice(box, port, ports): fills `box` with None / STARTTLS / TLS (in the order of
//   TSecurity's numbers). Choosing a mode proposes its standard port (`ports`) when the port box
//   still shows the previous mode's standard port; a port the user chose stays.
//   Load(security) selects without proposing; a mode this program does not know selects none.
//   Store(security) writes the selection back; with none selected the account keeps its value.
// TCredentialBoxes(login, password): the stored password never reaches the password box.
//   Load(login, has_password) fills the login and, when a password is stored, shows fifteen "*"
//   in the password box (left empty otherwise); only a change of the box after that
//   (PasswordChanged) makes Store take its text as the password.
// The checks of the stored form's limits, the standard ports and the port rule are the shared
//   ones of service/connect/u_AccountChecks.h.
// ConfirmEmptyPassword(dialog, password): asks "No password provided. Is it correct?"; true for
//   Yes, while No puts the focus into the password box.
// PinNeedsTls(fingerprint, security) (service/connect/u_AccountChecks.h): a fingerprint is stored
//   but Security None is chosen, so the pin would never be checked.
// ConfirmPinWithoutTls(dialog, fingerprint, security, box): with PinNeedsTls, asks (box "Pin needs
//   TLS", kPinNeedsTlsText) whether to save all the same; true for Yes or when the pin takes
//   effect, while No puts the focus into the security box.
// StartWithTls(account, ports): a new account's first choice: Security TLS and its port.
// FingerprintText(fingerprint): a fingerprint as its box shows it: pairs of upper-case hex digits
//   joined by ':', or the text as stored when it is not 64 hex digits.
// TConnectionChoice / ConnectionAcceptable(dialog, choice, security, fingerprint): OK's last
//   checks, on how the server is reached, in order: a fingerprint box that holds no SHA-256
//   fingerprint is refused ("Data incomplete"); an OAuth 2.0 account with Security None is
//   refused unless its server is a loopback address (its access token would cross the network
//   in the clear); a pin with Security None asks (ConfirmPinWithoutTls); a password with
//   Security None asks (box "Password in plain text": "The password goes over the network in
//   plain text. ..."). A refusal or a No puts the focus on the box to change; true when OK may
//   save.
// OfferTrust(dialog, server, fingerprint, pinned): after a Test that met a certificate it refused:
//   asks whether to trust exactly that certificate, saying what that means; true for Yes. With
//   `pinned` (the pin the Test went by) the question says that the server showed another
//   certificate than the pinned one, and names both: a pin that stops matching is a replaced
//   certificate or someone in between.
// kFingerprintMeaning: what a fingerprint in the box means, for its tooltip and OfferTrust.
// TFingerprintBox(dialog): the dialogs' Fingerprint box and its label "Fingerprint (SHA-25&6):"
//   (Box(), Label()), which the .ui files do not have, made on the dialog; owned by the box; its
//   tooltip says what a fingerprint means. Load(fingerprint) shows the stored one
//   (FingerprintText). Store(fingerprint) writes the box back: the stored text stays while the box
//   shows the same fingerprint, an empty box stores none, otherwise the box's fingerprint as 64
//   upper-case hex digits (its text when it is none; OK refuses that first). Trust(fingerprint)
//   puts a certificate's fingerprint in the box.
// Window thread only.
#pragma once

#include <QObject>
#include <QString>
#include <array>
#include <string>

#include "common/u_Accounts.h"
#include "common/u_Security.h"
#include "service/connect/u_AccountChecks.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QSpinBox;
class QWidget;

namespace kestrin {

// What the password box shows in place of the stored password.
inline constexpr char kPasswordPlaceholder[] = "***************";
inline constexpr char kFingerprintMeaning[] =
    "With a fingerprint, the account trusts exactly the one server certificate whose SHA-256 "
    "fingerprint it is, whoever signed it and whatever name it carries, and no other: when the "
    "server's certificate is replaced, connections fail until the new one is trusted. Empty: the "
    "certificate must be signed by an authority this computer trusts and name the server.";
inline constexpr char kPlainPasswordCaption[] = "Password in plain text";
inline constexpr char kPlainPasswordText[] =
    "The password goes over the network in plain text: anyone on the way can read it. Choose "
    "STARTTLS or TLS if the server offers it.";

class TSecurityChoice : public QObject {
  Q_OBJECT
 public:
  TSecurityChoice(QComboBox* box, QSpinBox* port, const TStandardPorts& ports);
  void Load(TSecurity security);
  void Store(TSecurity& security) const;

 private:
  void Chosen(int index);

  QComboBox* FBox;
  QSpinBox* FPort;
  TStandardPorts FPorts;
  int FPrevious = -1;
};

bool ConfirmEmptyPassword(QWidget* dialog, QLineEdit* password);
bool ConfirmPinWithoutTls(QWidget* dialog, const std::string& fingerprint, TSecurity security,
                          QComboBox* box);

void StartWithTls(TMailAccount& account, const TStandardPorts& ports);
QString FingerprintText(const std::string& fingerprint);

struct TConnectionChoice {
  std::string Server;
  TSecurity Security = TSecurity::None;
  QString Fingerprint;  // the box's text
  bool OAuth = false;
  bool SendsPassword = false;  // a password is sent (stored or typed, with a login)
};
bool ConnectionAcceptable(QWidget* dialog, const TConnectionChoice& choice, QComboBox* security,
                          QLineEdit* fingerprint);
bool OfferTrust(QWidget* dialog, const QString& server, const std::string& fingerprint,
                const std::string& pinned);

class TFingerprintBox : public QObject {
  Q_OBJECT
 public:
  explicit TFingerprintBox(QWidget& dialog);
  void Load(const std::string& fingerprint);
  void Store(std::string& fingerprint) const;
  void Trust(const std::string& fingerprint);
  QString Text() const;
  QLineEdit* Box() const { return FBox; }
  QLabel* Label() const { return FLabel; }

 private:
  TFingerprintBox(QLineEdit* box, QLabel* label);
  QLineEdit* FBox;
  QLabel* FLabel;
  std::string FLoaded;
};

class TCredentialBoxes : public QObject {
  Q_OBJECT
 public:
  TCredentialBoxes(QLineEdit* login, QLineEdit* password);
  void Load(const std::string& login, bool has_password);
  void Store(std::string& login, std::string& password) const;
  bool PasswordChanged() const { return FPasswordChanged; }

 private:
  void ePasswordChange() { FPasswordChanged = true; }

  QLineEdit* FLogin;
  QLineEdit* FPassword;
  bool FPasswordChanged = false;
};

}  // namespace kestrin
