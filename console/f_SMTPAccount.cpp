#include "console/f_SMTPAccount.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "console/u_Accelerators.h"
#include "console/u_AccountLayout.h"
#include "console/u_ButtonFocus.h"
#include "console/u_Help.h"
#include "console/u_MessageBox.h"
#include "service/net/tls.h"
#include "ui_f_SMTPAccount.h"

namespace kestrin {

TfSMTPAccount::TfSMTPAccount(QWidget* parent)
    : QDialog(parent), ui(std::make_unique<Ui::TfSMTPAccount>()) {
  ui->setupUi(this);
  MakeFingerprintBox();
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
  LayOut();
  new TAccelerators(this);
  ShowButtonFocus(*this);
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  connect(ui->btnOK, &QPushButton::clicked, this, &TfSMTPAccount::btnOKClick);
  connect(ui->btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(ui->btnHelp, &QPushButton::clicked, this, &TfSMTPAccount::btnHelpClick);
  connect(FTest, &TAccountTest::Finished, this, &TfSMTPAccount::TestFinished);
  connect(ui->btnTest, &QPushButton::clicked, this, &TfSMTPAccount::btnTestClick);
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

void TfSMTPAccount::btnOKClick() {
  QWidget* focus = nullptr;
  const TSMTPCheck check = CheckSMTPFields(
      ui->eName->text().toStdString(), ui->eEMail->text().toStdString(),
      ui->cServer->currentText().toStdString(), ui->eLogin->text().toStdString(),
      ui->ePassword->text().toStdString(), FCredentials->PasswordChanged(), !FOAuth->OAuthChosen());
  switch (check) {
    case TSMTPCheck::Ok:
      if (FOAuth->FieldsAcceptable(this, QString::fromStdString(SMTPCheckCaption(check))) &&
          ConnectionConfirmed())
        accept();
      return;
    case TSMTPCheck::Name:
      focus = ui->eName;
      break;
    case TSMTPCheck::EMail:
      focus = ui->eEMail;
      break;
    case TSMTPCheck::Server:
      focus = ui->cServer;
      break;
    case TSMTPCheck::LoginTooLong:
      focus = ui->eLogin;
      break;
    case TSMTPCheck::PasswordTooLong:
      focus = ui->ePassword;
      break;
    case TSMTPCheck::NoPassword:
      if (ConfirmEmptyPassword(this, ui->ePassword) && ConnectionConfirmed()) accept();
      return;
  }
  MessageDlg(this, QString::fromStdString(SMTPCheckCaption(check)),
             QString::fromStdString(SMTPCheckText(check)), QMessageBox::Warning, QMessageBox::Ok);
  focus->setFocus(Qt::OtherFocusReason);
}

bool TfSMTPAccount::ConnectionConfirmed() {
  TSMTPAccount chosen{std::string()};
  chosen.Assign(FLoaded);
  StoreAccount(chosen);
  const bool oauth = chosen.Authentication == TAuthentication::OAuth2;
  return ConnectionAcceptable(this,
                              {chosen.Server, chosen.Security, FFingerprint->Text(), oauth,
                               !oauth && !chosen.Login.empty() && !chosen.Password.empty()},
                              ui->cSecurity, FFingerprint->Box());
}

void TfSMTPAccount::MakeFingerprintBox() {
  auto* box = new QLineEdit(this);
  box->setObjectName(QStringLiteral("eFingerprint"));
  lblFingerprint = new QLabel(QStringLiteral("Fingerprint (SHA-25&6):"), this);
  lblFingerprint->setObjectName(QStringLiteral("lblFingerprint"));
  lblFingerprint->setBuddy(box);
  FFingerprint = new TFingerprintBox(box);
}

void TfSMTPAccount::LayOut() {
  auto* layout = new TAccountLayout(*this, *ui->cAuthentication);
  layout->AddRow(ui->lblName, {ui->eName});
  layout->AddRow(ui->lblEMail, {ui->eEMail});
  layout->AddRow(ui->lblServer, {ui->cServer, ui->lblPort, ui->sePort});
  layout->AddRow(ui->lblSecurity, {ui->cSecurity});
  layout->AddRow(lblFingerprint, {FFingerprint->Box()});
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
  setTabOrder(ui->cSecurity, FFingerprint->Box());
  setTabOrder(ui->btnSignIn, eSignInAddress);
  setTabOrder(eSignInAddress, btnCopyAddress);
}

void TfSMTPAccount::btnTestClick() {
  if (FTest->Running()) {
    FTest->Cancel();
    return;
  }
  auto account = std::make_shared<TSMTPAccount>(std::string());
  account->Assign(FLoaded);
  StoreAccount(*account);
  TServerLogin login = ServerLogin(*account, account->Login, account->Password, FTimeout);
  FTested = account;
  FTestedToken = account->OAuthRefreshToken;
  auto refused = std::make_shared<std::string>();
  FRefused = refused;
  FTestedServer = ServerName(login);
  FTest->Start(FTestedServer, [login, account, refused]() mutable {
    if (const QString ended = TestAccessToken(*account, login); !ended.isEmpty()) return ended;
    return TestSMTP(login, refused.get());
  });
}

void TfSMTPAccount::TestFinished() {
  // The test's thread is done with the account: a refresh token the provider rotated for it
  // replaces the spent one the dialog holds.
  if (FTested) FOAuth->ReplaceRefreshToken(FTestedToken, FTested->OAuthRefreshToken);
  const std::string pinned = FTested ? NormalizeFingerprint(FTested->Fingerprint) : std::string();
  FTested.reset();
  // A certificate the Test refused may be the server's own: offered to be trusted, exactly it.
  const std::string refused = FRefused ? *FRefused : std::string();
  FRefused.reset();
  if (!refused.empty() && OfferTrust(this, FTestedServer, refused, pinned))
    FFingerprint->Trust(refused);
}

void TfSMTPAccount::keyPressEvent(QKeyEvent* event) {
  // F1 anywhere in the dialog opens its topic, as Help does; the boxes leave F1 to the dialog.
  if (event->key() == Qt::Key_F1 && event->modifiers() == Qt::NoModifier) {
    btnHelpClick();
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

void TfSMTPAccount::btnHelpClick() { ShowHelpTopic(kHelpSMTPAccount); }

}  // namespace kestrin
