#include "console/f_SMTPAccount.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "console/u_Accelerators.h"
#include "console/u_AccountLayout.h"
#include "console/u_ButtonFocus.h"
#include "ui_f_SMTPAccount.h"

namespace kestrin {

TfSMTPAccount::TfSMTPAccount(QWidget* parent)
    : TAccountDialog(parent, kHelpSMTPAccount, TestSMTP),
      ui(std::make_unique<Ui::TfSMTPAccount>()) {
  ui->setupUi(this);
  FFingerprint = new TFingerprintBox(*this);
  btnCopyAddress = new QPushButton(QStringLiteral("Copy to clip&board"), this);
  btnCopyAddress->setObjectName(QStringLiteral("btnCopyAddress"));
  eSignInAddress = new QLineEdit(this);
  eSignInAddress->setObjectName(QStringLiteral("eSignInAddress"));
  FCredentials = new TCredentialBoxes(ui->eLogin, ui->ePassword);
  FTest = new TAccountTest(ui->btnTest, ui->lblTestResult);
  FOAuth =
      new TOAuthBoxes({ui->cAuthentication, ui->cProvider, ui->eAuthorizeUrl, ui->eTokenUrl,
                       ui->eScopes, ui->eClientId, ui->eClientSecret, ui->btnSignIn, ui->lblSignIn,
                       eSignInAddress, btnCopyAddress, ui->eLogin, ui->ePassword});
  FSecurity = new TSecurityChoice(ui->cSecurity, ui->sePort, kSMTPPorts);
  FProtocol = new TProtocolChoice(*this, *ui->cServer, *ui->sePort, *ui->cSecurity);
  LayOut();
  new TAccelerators(this);
  ShowButtonFocus(*this);
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  connect(ui->btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  Connect(ui->btnOK, ui->btnHelp, ui->btnTest, ui->ePassword, ui->cSecurity);
}

TfSMTPAccount::~TfSMTPAccount() = default;

void TfSMTPAccount::LoadAccount(const TSMTPAccount& account) {
  FLoaded.Assign(account);
  ui->eName->setText(QString::fromStdString(account.Name));
  ui->eEMail->setText(QString::fromStdString(account.EMail));
  ui->cServer->setEditText(QString::fromStdString(account.Server));
  ui->sePort->setValue(account.Port);
  FSecurity->Load(account.Security);
  FCredentials->Load(account.Login, !account.Password.empty());
  FOAuth->Load(account);
  FFingerprint->Load(account.Fingerprint);
  FProtocol->Load(account.Protocol);
}

void TfSMTPAccount::StoreAccount(TSMTPAccount& account) const {
  account.Name = ui->eName->text().toStdString();
  account.EMail = ui->eEMail->text().toStdString();
  account.Server = ui->cServer->currentText().toStdString();
  account.Port = ui->sePort->value();
  FSecurity->Store(account.Security);
  FCredentials->Store(account.Login, account.Password);
  FOAuth->Store(account);
  FFingerprint->Store(account.Fingerprint);
  FProtocol->Store(account.Protocol);
}

QComboBox* TfSMTPAccount::ServerBox() const { return ui->cServer; }

QPushButton* TfSMTPAccount::HelpButton() const { return ui->btnHelp; }

QPushButton* TfSMTPAccount::OKButton() const { return ui->btnOK; }

void TfSMTPAccount::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  FormShow();
}

void TfSMTPAccount::FormShow() {
  if (ui->cServer->count() == 1 && ui->cServer->currentText().isEmpty())
    ui->cServer->setEditText(ui->cServer->itemText(0));
}

TFieldCheck TfSMTPAccount::CheckFields() const {
  const TSMTPCheck check = CheckSMTPFields(
      ui->eName->text().toStdString(), ui->eEMail->text().toStdString(),
      ui->cServer->currentText().toStdString(), ui->eLogin->text().toStdString(),
      ui->ePassword->text().toStdString(), FCredentials->PasswordChanged(), !FOAuth->OAuthChosen());
  // How the server is reached is checked once its fields are complete.
  if (check == TSMTPCheck::Ok || check == TSMTPCheck::NoPassword)
    if (TFieldCheck protocol = FProtocol->Check(); protocol.Outcome != TFieldCheck::TOutcome::Ok)
      return protocol;
  TFieldCheck found{TFieldCheck::TOutcome::Refused, QString::fromStdString(SMTPCheckCaption(check)),
                    QString::fromStdString(SMTPCheckText(check))};
  switch (check) {
    case TSMTPCheck::Ok:
      found.Outcome = TFieldCheck::TOutcome::Ok;
      break;
    case TSMTPCheck::Name:
      found.Focus = ui->eName;
      break;
    case TSMTPCheck::EMail:
      found.Focus = ui->eEMail;
      break;
    case TSMTPCheck::Server:
      found.Focus = ui->cServer;
      break;
    case TSMTPCheck::LoginTooLong:
      found.Focus = ui->eLogin;
      break;
    case TSMTPCheck::PasswordTooLong:
      found.Focus = ui->ePassword;
      break;
    case TSMTPCheck::NoPassword:
      found.Outcome = TFieldCheck::TOutcome::NoPassword;
      break;
  }
  return found;
}

void TfSMTPAccount::LayOut() {
  auto* layout = new TAccountLayout(*this, *ui->cAuthentication);
  layout->AddRow(ui->lblName, {ui->eName});
  layout->AddRow(ui->lblEMail, {ui->eEMail});
  layout->AddRow(FProtocol->Label(), {FProtocol->Box()});
  layout->AddRow(ui->lblServer, {ui->cServer, ui->lblPort, ui->sePort});
  layout->AddRow(ui->lblSecurity, {ui->cSecurity});
  layout->AddRow(FFingerprint->Label(), {FFingerprint->Box()});
  layout->AddRow(ui->lblAuthentication, {ui->cAuthentication});
  layout->AddRow(ui->lblLogin, {ui->eLogin});
  layout->AddRow(ui->lblPassword, {ui->ePassword});
  layout->AddRow(ui->lblProvider, {ui->cProvider}, true);
  layout->AddRow(ui->lblAuthorizeUrl, {ui->eAuthorizeUrl}, true);
  layout->AddRow(ui->lblTokenUrl, {ui->eTokenUrl}, true);
  layout->AddRow(ui->lblScopes, {ui->eScopes}, true);
  layout->AddRow(ui->lblClientId, {ui->eClientId}, true);
  layout->AddRow(ui->lblClientSecret, {ui->eClientSecret}, true);
  layout->AddRow(nullptr, {ui->btnSignIn}, true);
  layout->AddRow(nullptr, {ui->lblSignIn}, true);
  layout->AddRow(nullptr, {layout->Held({eSignInAddress, btnCopyAddress})}, true);
  layout->Finish(*ui->lblTestResult, *ui->btnTest, {ui->btnOK, ui->btnCancel, ui->btnHelp});
  ShowWholeText(*ui->lblSignIn);
  // The boxes made here take their places in the focus order.
  setTabOrder(ui->eEMail, FProtocol->Box());
  setTabOrder(FProtocol->Box(), ui->cServer);
  setTabOrder(ui->cSecurity, FFingerprint->Box());
  setTabOrder(ui->btnSignIn, eSignInAddress);
  setTabOrder(eSignInAddress, btnCopyAddress);
}

}  // namespace kestrin
