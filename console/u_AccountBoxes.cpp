#include "console/u_AccountBoxes.h"

#include <QComboBox>
#include <QLineEdit>
#include <QSpinBox>

#include "console/u_MessageBox.h"

namespace kestrin {

namespace {

constexpr const char* kSecurityTexts[] = {"None", "STARTTLS", "TLS"};

}  // namespace

TSecurityChoice::TSecurityChoice(QComboBox* box, QSpinBox* port, const TStandardPorts& ports)
    : QObject(box), FBox(box), FPort(port), FPorts(ports) {
  for (const char* text : kSecurityTexts) FBox->addItem(text);
  FBox->setCurrentIndex(static_cast<int>(TSecurity::None));
  FPrevious = FBox->currentIndex();
  connect(FBox, &QComboBox::currentIndexChanged, this, &TSecurityChoice::Chosen);
}

void TSecurityChoice::Load(TSecurity security) {
  const int index = IsKnownSecurity(security) ? static_cast<int>(security) : -1;
  FPrevious = index;
  FBox->setCurrentIndex(index);
}

void TSecurityChoice::Store(TSecurity& security) const {
  if (FBox->currentIndex() >= 0) security = static_cast<TSecurity>(FBox->currentIndex());
}

void TSecurityChoice::Chosen(int index) {
  // Load sets FPrevious first, so a loaded mode proposes nothing.
  if (index == FPrevious) return;
  if (FPrevious >= 0 && index >= 0)
    FPort->setValue(ProposedPort(FPorts, static_cast<TSecurity>(FPrevious),
                                 static_cast<TSecurity>(index), FPort->value()));
  FPrevious = index;
}

bool ConfirmEmptyPassword(QWidget* dialog, QLineEdit* password) {
  if (MessageDlg(dialog, "Confirm", kNoPasswordText, QMessageBox::Question,
                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes)
    return true;
  password->setFocus(Qt::OtherFocusReason);
  return false;
}

bool ConfirmPinWithoutTls(QWidget* dialog, const std::string& fingerprint, TSecurity security,
                          QComboBox* box) {
  if (!PinNeedsTls(fingerprint, security)) return true;
  const QString text = QStringLiteral("%1\n\n%2").arg(kPinNeedsTlsText, kPinNeedsTlsQuestion);
  if (MessageDlg(dialog, kPinNeedsTlsCaption, text, QMessageBox::Warning,
                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes)
    return true;
  box->setFocus(Qt::OtherFocusReason);
  return false;
}

TCredentialBoxes::TCredentialBoxes(QLineEdit* login, QLineEdit* password)
    : QObject(password), FLogin(login), FPassword(password) {
  connect(FPassword, &QLineEdit::textChanged, this, &TCredentialBoxes::ePasswordChange);
}

void TCredentialBoxes::Load(const std::string& login, bool has_password) {
  FLogin->setText(QString::fromStdString(login));
  FPassword->clear();
  if (has_password)
    for (int i = 0; i < static_cast<int>(sizeof kPasswordPlaceholder) - 1; ++i)
      FPassword->setText(FPassword->text() + kPasswordPlaceholder[i]);
  // Filling the box above counts as a change; only the user's edits below do.
  FPasswordChanged = false;
}

void TCredentialBoxes::Store(std::string& login, std::string& password) const {
  login = FLogin->text().toStdString();
  if (FPasswordChanged) password = FPassword->text().toStdString();
}

}  // namespace kestrin
