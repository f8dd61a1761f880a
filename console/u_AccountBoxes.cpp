#include "console/u_AccountBoxes.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>

#include "console/u_MessageBox.h"
#include "service/net/tls.h"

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

TFingerprintBox::TFingerprintBox(QWidget& dialog)
    : TFingerprintBox(new QLineEdit(&dialog),
                      new QLabel(QStringLiteral("Fingerprint (SHA-25&6):"), &dialog)) {}

TFingerprintBox::TFingerprintBox(QLineEdit* box, QLabel* label)
    : QObject(box), FBox(box), FLabel(label) {
  FBox->setObjectName(QStringLiteral("eFingerprint"));
  FLabel->setObjectName(QStringLiteral("lblFingerprint"));
  FLabel->setBuddy(FBox);
  FBox->setToolTip(QString::fromLatin1(kFingerprintMeaning));
  FBox->setPlaceholderText(QStringLiteral("none: trusted authorities decide"));
}

void TFingerprintBox::Load(const std::string& fingerprint) {
  FLoaded = fingerprint;
  FBox->setText(FingerprintText(fingerprint));
  FBox->setCursorPosition(0);
}

void TFingerprintBox::Store(std::string& fingerprint) const {
  const std::string text = Text().toStdString();
  const std::string digits = NormalizeFingerprint(text);
  if (!digits.empty() && digits == NormalizeFingerprint(FLoaded))
    fingerprint = FLoaded;
  else
    fingerprint = digits.empty() ? text : digits;
}

void TFingerprintBox::Trust(const std::string& fingerprint) {
  FBox->setText(FingerprintText(fingerprint));
  FBox->setCursorPosition(0);
}

QString TFingerprintBox::Text() const { return FBox->text().trimmed(); }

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

void StartWithTls(TMailAccount& account, const TStandardPorts& ports) {
  account.Security = TSecurity::Tls;
  account.Port = ports[static_cast<int>(TSecurity::Tls)];
}

QString FingerprintText(const std::string& fingerprint) {
  const std::string digits = NormalizeFingerprint(fingerprint);
  if (digits.empty()) return QString::fromStdString(fingerprint);
  QString text;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    if (i > 0) text += ':';
    text += QString::fromLatin1(digits.substr(i, 2));
  }
  return text;
}

bool ConnectionAcceptable(QWidget* dialog, const TConnectionChoice& choice, QComboBox* security,
                          QLineEdit* fingerprint) {
  const std::string pin = choice.Fingerprint.trimmed().toStdString();
  if (!pin.empty() && NormalizeFingerprint(pin).empty()) {
    MessageDlg(dialog, "Data incomplete",
               "The fingerprint is not a SHA-256 fingerprint: 64 hexadecimal digits (pairs may "
               "be separated by ':'). Leave it empty to trust the certificate authorities.",
               QMessageBox::Warning, QMessageBox::Ok);
    fingerprint->setFocus(Qt::OtherFocusReason);
    return false;
  }
  if (choice.OAuth && choice.Security == TSecurity::None && !IsLoopbackHost(choice.Server)) {
    MessageDlg(dialog, "Token needs TLS",
               "An OAuth 2.0 account sends its access token to the server, which would cross the "
               "network in plain text with Security None. Choose STARTTLS or TLS (Security None "
               "is allowed only for a server on this computer: localhost, 127.0.0.1 or ::1).",
               QMessageBox::Warning, QMessageBox::Ok);
    security->setFocus(Qt::OtherFocusReason);
    return false;
  }
  if (!ConfirmPinWithoutTls(dialog, pin, choice.Security, security)) return false;
  if (!choice.SendsPassword || choice.Security != TSecurity::None) return true;
  const QString text = QStringLiteral("%1\n\nSave the account with Security None all the same?")
                           .arg(kPlainPasswordText);
  if (MessageDlg(dialog, kPlainPasswordCaption, text, QMessageBox::Warning,
                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes)
    return true;
  security->setFocus(Qt::OtherFocusReason);
  return false;
}

bool OfferTrust(QWidget* dialog, const QString& server, const std::string& fingerprint,
                const std::string& pinned) {
  QString shown = QStringLiteral(
                      "%1 showed a certificate this computer does not trust, with the SHA-256 "
                      "fingerprint\n%2")
                      .arg(server, FingerprintText(fingerprint));
  if (!pinned.empty())
    shown = QStringLiteral(
                "%1 showed another certificate than the one pinned for this account, with the "
                "SHA-256 fingerprint\n%2\ninstead of the pinned one\n%3\n\nThe server's "
                "certificate was replaced, or someone between this computer and the server "
                "shows their own.")
                .arg(server, FingerprintText(fingerprint), FingerprintText(pinned));
  const QString text =
      QStringLiteral(
          "%1\n\nTrust exactly this certificate for this account? Do so only if you know it "
          "is the server's own (compare the fingerprint with the one its administrator gives "
          "you).\n\n%2\n\nThe fingerprint is saved with the account at OK.")
          .arg(shown, QString::fromLatin1(kFingerprintMeaning));
  return MessageDlg(dialog, "Trust this certificate?", text, QMessageBox::Question,
                    QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

}  // namespace kestrin
