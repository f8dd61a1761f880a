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
class QLineEdit;
class QSpinBox;
class QWidget;

namespace kestrin {

// What the password box shows in place of the stored password.
inline constexpr char kPasswordPlaceholder[] = "***************";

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
