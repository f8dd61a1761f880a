#include "console/u_OAuthBoxes.h"

#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "console/u_AccountBoxes.h"
#include "console/u_MessageBox.h"

namespace kestrin {

namespace {

constexpr char kSignInCaption[] = "Si&gn in...";
constexpr char kCancelSignInCaption[] = "Cancel si&gn-in";

// The Provider box's items, in the order shown, with their stored numbers.
constexpr std::pair<const char*, TOAuthProvider> kProviders[] = {
    {"Microsoft", TOAuthProvider::Microsoft},
    {"Google", TOAuthProvider::Google},
    {"Custom", TOAuthProvider::Custom}};

TOAuthEndpoints PresetEndpoints(TOAuthProvider provider) {
  TPOP3Account account{std::string()};
  account.OAuthProvider = provider;
  return OAuthEndpoints(account);
}

void ShowPlaceholder(QLineEdit* box, bool stored) {
  box->setText(stored ? QString::fromLatin1(kPasswordPlaceholder) : QString());
}

}  // namespace

TOAuthBoxes::TOAuthBoxes(const TOAuthControls& controls)
    : QObject(controls.SignIn), FControls(controls) {
  FControls.Authentication->addItem(QStringLiteral("Password"));
  FControls.Authentication->addItem(QStringLiteral("OAuth 2.0"));
  FControls.Authentication->setCurrentIndex(static_cast<int>(TAuthentication::Password));
  for (const auto& [text, provider] : kProviders)
    FControls.Provider->addItem(QString::fromLatin1(text), static_cast<int>(provider));
  // As an account that names none: custom.
  FControls.Provider->setCurrentIndex(
      FControls.Provider->findData(static_cast<int>(TOAuthProvider::Custom)));
  // The provider's texts may say anything: never read as rich text.
  FControls.SignInResult->setTextFormat(Qt::PlainText);
  connect(FControls.Authentication, &QComboBox::currentIndexChanged, this,
          &TOAuthBoxes::UpdateEnabled);
  connect(FControls.Provider, &QComboBox::currentIndexChanged, this, &TOAuthBoxes::ProviderChosen);
  connect(FControls.ClientSecret, &QLineEdit::textChanged, this, [this] { FSecretChanged = true; });
  connect(FControls.SignIn, &QPushButton::clicked, this, &TOAuthBoxes::SignInClick);
  FControls.Address->setReadOnly(true);
  FControls.Address->hide();
  FControls.CopyAddress->hide();
  connect(FControls.CopyAddress, &QPushButton::clicked, this,
          [this] { QGuiApplication::clipboard()->setText(FControls.Address->text()); });
  ProviderChosen(FControls.Provider->currentIndex());
}

TOAuthBoxes::~TOAuthBoxes() = default;

void TOAuthBoxes::Load(const TMailAccount& account) {
  FControls.Authentication->setCurrentIndex(IsKnownAuthentication(account.Authentication)
                                                ? static_cast<int>(account.Authentication)
                                                : -1);
  FCustom[0] = QString::fromStdString(account.OAuthAuthorizeUrl);
  FCustom[1] = QString::fromStdString(account.OAuthTokenUrl);
  FCustom[2] = QString::fromStdString(account.OAuthScopes);
  FShownProvider = -1;
  FControls.Provider->setCurrentIndex(
      FControls.Provider->findData(static_cast<int>(account.OAuthProvider)));
  ProviderChosen(FControls.Provider->currentIndex());
  FControls.ClientId->setText(QString::fromStdString(account.OAuthClientId));
  FStoredSecret = account.OAuthClientSecret;
  ShowPlaceholder(FControls.ClientSecret, !account.OAuthClientSecret.empty());
  FSecretChanged = false;
  FRefreshToken = QString::fromStdString(account.OAuthRefreshToken);
  FTokenOwner = CurrentOwner();
  FControls.SignInResult->setText(FRefreshToken.isEmpty() ? QStringLiteral("Not signed in.")
                                                          : QStringLiteral("Signed in."));
  UpdateEnabled();
}

void TOAuthBoxes::Store(TMailAccount& account) const {
  if (FControls.Authentication->currentIndex() >= 0)
    account.Authentication = static_cast<TAuthentication>(FControls.Authentication->currentIndex());
  if (FControls.Provider->currentIndex() >= 0) account.OAuthProvider = ChosenProvider();
  const bool custom_shown = FShownProvider == static_cast<int>(TOAuthProvider::Custom);
  account.OAuthAuthorizeUrl =
      (custom_shown ? FControls.AuthorizeUrl->text() : FCustom[0]).trimmed().toStdString();
  account.OAuthTokenUrl =
      (custom_shown ? FControls.TokenUrl->text() : FCustom[1]).trimmed().toStdString();
  account.OAuthScopes =
      (custom_shown ? FControls.Scopes->text() : FCustom[2]).simplified().toStdString();
  account.OAuthClientId = FControls.ClientId->text().trimmed().toStdString();
  account.OAuthClientSecret =
      FSecretChanged ? FControls.ClientSecret->text().toStdString() : FStoredSecret;
  account.OAuthRefreshToken =
      SignedIn() && OAuthChosen() ? FRefreshToken.toStdString() : std::string();
}

bool TOAuthBoxes::OAuthChosen() const {
  return FControls.Authentication->currentIndex() == static_cast<int>(TAuthentication::OAuth2);
}

TOAuthCheck TOAuthBoxes::Check() const {
  return CheckOAuthFields(FControls.Login->text().toStdString(), ChosenProvider(),
                          FControls.AuthorizeUrl->text().trimmed().toStdString(),
                          FControls.TokenUrl->text().trimmed().toStdString(),
                          FControls.ClientId->text().trimmed().toStdString(),
                          FControls.ClientSecret->text().toStdString(), FSecretChanged, SignedIn());
}

QWidget* TOAuthBoxes::FocusFor(TOAuthCheck check) const {
  switch (check) {
    case TOAuthCheck::Login:
      return FControls.Login;
    case TOAuthCheck::AuthorizeUrl:
      return FControls.AuthorizeUrl;
    case TOAuthCheck::TokenUrl:
      return FControls.TokenUrl;
    case TOAuthCheck::ClientId:
      return FControls.ClientId;
    case TOAuthCheck::SecretTooLong:
      return FControls.ClientSecret;
    case TOAuthCheck::Ok:
    case TOAuthCheck::NotSignedIn:
      break;
  }
  return FControls.SignIn;
}

bool TOAuthBoxes::FieldsAcceptable(QWidget* dialog, const QString& caption) const {
  if (!OAuthChosen()) return true;
  const TOAuthCheck check = Check();
  if (check == TOAuthCheck::Ok) return true;
  if (check == TOAuthCheck::NotSignedIn) {
    if (MessageDlg(dialog, QStringLiteral("Confirm"), QString::fromStdString(OAuthCheckText(check)),
                   QMessageBox::Question, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes)
      return true;
  } else {
    MessageDlg(
        dialog, check == TOAuthCheck::SecretTooLong ? QString::fromLatin1(kDataTooLong) : caption,
        QString::fromStdString(OAuthCheckText(check)), QMessageBox::Warning, QMessageBox::Ok);
  }
  FocusFor(check)->setFocus(Qt::OtherFocusReason);
  return false;
}

void TOAuthBoxes::ReplaceRefreshToken(const std::string& spent, const std::string& now) {
  if (spent.empty() || now.empty() || FRefreshToken.toStdString() != spent) return;
  FRefreshToken = QString::fromStdString(now);
}

TOAuthProvider TOAuthBoxes::ChosenProvider() const {
  const QVariant data = FControls.Provider->currentData();
  return data.isValid() ? static_cast<TOAuthProvider>(data.toInt()) : TOAuthProvider::Custom;
}

TOAuthBoxes::TTokenOwner TOAuthBoxes::CurrentOwner() const {
  return {FControls.Provider->currentIndex() < 0 ? -1 : static_cast<int>(ChosenProvider()),
          FControls.TokenUrl->text().trimmed(), FControls.ClientId->text().trimmed()};
}

bool TOAuthBoxes::SignedIn() const {
  return !FRefreshToken.isEmpty() && CurrentOwner() == FTokenOwner;
}

void TOAuthBoxes::ProviderChosen(int index) {
  const int provider = index < 0 ? -1 : FControls.Provider->itemData(index).toInt();
  if (provider == FShownProvider) return;
  QLineEdit* const boxes[] = {FControls.AuthorizeUrl, FControls.TokenUrl, FControls.Scopes};
  if (FShownProvider == static_cast<int>(TOAuthProvider::Custom))
    for (int i = 0; i < 3; ++i) FCustom[i] = boxes[i]->text();
  FShownProvider = provider;
  if (provider < 0) {
    for (QLineEdit* box : boxes) box->clear();
  } else if (provider == static_cast<int>(TOAuthProvider::Custom)) {
    for (int i = 0; i < 3; ++i) boxes[i]->setText(FCustom[i]);
  } else {
    const TOAuthEndpoints preset = PresetEndpoints(static_cast<TOAuthProvider>(provider));
    boxes[0]->setText(QString::fromStdString(preset.AuthorizeUrl));
    boxes[1]->setText(QString::fromStdString(preset.TokenUrl));
    boxes[2]->setText(QString::fromStdString(preset.Scopes));
  }
  for (QLineEdit* box : boxes) box->setCursorPosition(0);
  UpdateEnabled();
}

void TOAuthBoxes::UpdateEnabled() {
  const bool oauth = OAuthChosen();
  // A sign-in still waiting when Password is chosen ends: its button hides with the OAuth 2.0
  // rows, and its loopback port would stay open for nothing.
  if (!oauth && FSignIn) FSignIn->Cancel();
  const bool custom = oauth && FShownProvider == static_cast<int>(TOAuthProvider::Custom);
  FControls.Password->setEnabled(!oauth);
  for (QWidget* control :
       {static_cast<QWidget*>(FControls.Provider), static_cast<QWidget*>(FControls.ClientId),
        static_cast<QWidget*>(FControls.ClientSecret), static_cast<QWidget*>(FControls.SignIn),
        static_cast<QWidget*>(FControls.SignInResult)})
    control->setEnabled(oauth);
  for (QLineEdit* box : {FControls.AuthorizeUrl, FControls.TokenUrl, FControls.Scopes})
    box->setEnabled(custom);
}

void TOAuthBoxes::SignInClick() {
  if (FSignIn) {
    FSignIn->Cancel();
    return;
  }
  TSignInRequest request;
  request.AuthorizeUrl = FControls.AuthorizeUrl->text().trimmed();
  request.TokenUrl = FControls.TokenUrl->text().trimmed();
  request.Scopes = FControls.Scopes->text().simplified();
  request.ClientId = FControls.ClientId->text().trimmed();
  request.ClientSecret =
      FSecretChanged ? FControls.ClientSecret->text() : QString::fromStdString(FStoredSecret);
  request.Login = FControls.Login->text();
  FSignIn = new TSignIn(std::move(request), kSignInDeadline, this);
  if (FOpener) FSignIn->SetOpener(FOpener);
  connect(FSignIn, &TSignIn::Progress, FControls.SignInResult, &QLabel::setText);
  connect(FSignIn, &TSignIn::OpenByHand, this, &TOAuthBoxes::ShowAddress);
  connect(FSignIn, &TSignIn::Finished, this, &TOAuthBoxes::SignInDone);
  FControls.SignIn->setText(QString::fromLatin1(kCancelSignInCaption));
  FSignIn->Start();
}

void TOAuthBoxes::SignInDone(const TSignInResult& result) {
  FSignIn->deleteLater();
  FSignIn = nullptr;
  FControls.SignIn->setText(QString::fromLatin1(kSignInCaption));
  FControls.SignInResult->setText(result.Text);
  FControls.Address->hide();
  FControls.Address->clear();
  FControls.CopyAddress->hide();
  if (result.Outcome == TSignInOutcome::SignedIn) {
    FRefreshToken = result.RefreshToken;
    FTokenOwner = CurrentOwner();
  }
  emit SignInFinished(result);
}

void TOAuthBoxes::ShowAddress(const QUrl& address) {
  FControls.Address->setText(address.toString(QUrl::FullyEncoded));
  FControls.Address->setCursorPosition(0);
  FControls.Address->show();
  FControls.CopyAddress->show();
}

}  // namespace kestrin
