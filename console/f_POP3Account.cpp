#include "console/f_POP3Account.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "console/u_Accelerators.h"
#include "console/u_AccountLayout.h"
#include "console/u_ButtonFocus.h"
#include "console/u_KeepBoxes.h"
#include "ui_f_POP3Account.h"

namespace kestrin {

TfPOP3Account::TfPOP3Account(QWidget* parent)
    : TAccountDialog(parent, kHelpPOP3Account, TestPOP3),
      ui(std::make_unique<Ui::TfPOP3Account>()) {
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
  FSecurity = new TSecurityChoice(ui->cSecurity, ui->sePort, kPOP3Ports);
  FKeep = new TKeepBoxes(*this);
  FHold = std::make_unique<THoldBoxes>(*this);
  FRouting = std::make_unique<TRoutingBoxes>(*this, [this] {
    const int selected = ui->cSMTP->currentIndex();
    return selected >= 0 ? FForwardKeys.at(selected).toStdString() : std::string();
  });
  LayOut();
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  new TAccelerators(this);
  ShowButtonFocus(*this);
  ui->cSMTP->setCurrentIndex(-1);
  connect(ui->btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  Connect(ui->btnOK, ui->btnHelp, ui->btnTest, ui->ePassword, ui->cSecurity);
}

TfPOP3Account::~TfPOP3Account() = default;

void TfPOP3Account::AddDestination(const QString& key, const QString& text) {
  FForwardKeys.append(key);
  ui->cSMTP->addItem(text);
  // Adding to an empty list selects the item; a destination is chosen only by LoadAccount or
  // the user.
  ui->cSMTP->setCurrentIndex(-1);
}

void TfPOP3Account::SetRouteDestinations(const TSMTPAccounts& destinations) {
  FRouting->SetDestinations(destinations);
}

void TfPOP3Account::LoadAccount(const TPOP3Account& account) {
  FLoaded.Assign(account);
  ui->eName->setText(QString::fromStdString(account.Name));
  ui->cServer->setEditText(QString::fromStdString(account.Server));
  FCredentials->Load(account.Login, !account.Password.empty());
  ui->sePort->setValue(account.Port);
  FSecurity->Load(account.Security);
  FOAuth->Load(account);
  FFingerprint->Load(account.Fingerprint);
  int selected = -1;
  if (!account.ForwardTo.empty()) {
    for (int i = 0; i < FForwardKeys.size(); ++i) {
      if (SameAccountKey(FForwardKeys[i].toStdString(), account.ForwardTo)) {
        selected = i;
        break;
      }
    }
  }
  ui->cSMTP->setCurrentIndex(selected);
  FKeep->Load(account.Keep);
  FHold->Load(account);
  FRouting->Load(account);
}

void TfPOP3Account::StoreAccount(TPOP3Account& account) const {
  account.Name = ui->eName->text().toStdString();
  account.Server = ui->cServer->currentText().toStdString();
  FCredentials->Store(account.Login, account.Password);
  account.Port = ui->sePort->value();
  FSecurity->Store(account.Security);
  FOAuth->Store(account);
  FFingerprint->Store(account.Fingerprint);
  const int selected = ui->cSMTP->currentIndex();
  account.ForwardTo = selected >= 0 ? FForwardKeys.at(selected).toStdString() : std::string();
  FKeep->Store(account.Keep);
  FHold->Store(account);
  FRouting->Store(account);
}

QComboBox* TfPOP3Account::ServerBox() const { return ui->cServer; }

QPushButton* TfPOP3Account::HelpButton() const { return ui->btnHelp; }

QPushButton* TfPOP3Account::OKButton() const { return ui->btnOK; }

TFieldCheck TfPOP3Account::CheckFields() const {
  const TPOP3Check check = CheckPOP3Fields(
      ui->eName->text().toStdString(), ui->cServer->currentText().toStdString(),
      ui->eLogin->text().toStdString(), ui->cSMTP->currentIndex() >= 0,
      ui->ePassword->text().toStdString(), FCredentials->PasswordChanged(), !FOAuth->OAuthChosen());
  TFieldCheck found{TFieldCheck::TOutcome::Refused, QString::fromStdString(POP3CheckCaption(check)),
                    QString::fromStdString(POP3CheckText(check))};
  switch (check) {
    case TPOP3Check::Ok:
      found.Outcome = TFieldCheck::TOutcome::Ok;
      break;
    case TPOP3Check::Name:
      found.Focus = ui->eName;
      break;
    case TPOP3Check::Server:
      found.Focus = ui->cServer;
      break;
    case TPOP3Check::Login:
    case TPOP3Check::LoginTooLong:
      found.Focus = ui->eLogin;
      break;
    case TPOP3Check::Destination:
      found.Focus = ui->cSMTP;
      break;
    case TPOP3Check::PasswordTooLong:
      found.Focus = ui->ePassword;
      break;
    case TPOP3Check::NoPassword:
      found.Outcome = TFieldCheck::TOutcome::NoPassword;
      break;
  }
  // The notice address is checked with the fields it follows.
  if (found.Outcome != TFieldCheck::TOutcome::Refused &&
      FHold->Check().Outcome == TFieldCheck::TOutcome::Refused)
    return FHold->Check();
  if (found.Outcome != TFieldCheck::TOutcome::Refused &&
      FRouting->Check().Outcome == TFieldCheck::TOutcome::Refused)
    return FRouting->Check();
  return found;
}

void TfPOP3Account::LayOut() {
  auto* layout = new TAccountLayout(*this, *ui->cAuthentication);
  layout->AddRow(ui->lblName, {ui->eName});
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
  layout->AddRow(ui->lblForwardTo, {ui->cSMTP, FKeep->Button()});
  setTabOrder(ui->cSMTP, FKeep->Button());
  FHold->AddRow(*layout, FKeep->Button());
  // Routing opens a dialog of its own, from among the dialog's buttons: the rows have no room
  // for another button.
  layout->Finish(*ui->lblTestResult, *ui->btnTest,
                 {FRouting->Button(), ui->btnOK, ui->btnCancel, ui->btnHelp});
  ShowWholeText(*ui->lblSignIn);
  // The boxes made here take their places in the focus order.
  setTabOrder(ui->cSecurity, FFingerprint->Box());
  setTabOrder(ui->btnSignIn, eSignInAddress);
  setTabOrder(eSignInAddress, btnCopyAddress);
  setTabOrder(ui->btnTest, FRouting->Button());
  setTabOrder(FRouting->Button(), ui->btnOK);
}

}  // namespace kestrin
