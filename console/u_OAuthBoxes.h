// What the two account dialogs share for OAuth 2.0: the authentication choice, the provider and
// its endpoints, the client id and secret, and "Sign in..." with the line under it.
//
// TOAuthControls: the dialog's controls this works on.
// TOAuthBoxes(controls): fills the Authentication box (Password, OAuth 2.0, in the order of
//   TAuthentication's numbers) and the Provider box (Microsoft, Google, Custom). Under Password
//   the OAuth controls are disabled; under OAuth 2.0 the password box is. The endpoint and scope
//   boxes are enabled only for Custom; for a preset they show the preset's, and the custom texts
//   come back when Custom is chosen again.
//   Load(account) fills them; the stored client secret never reaches its box (fifteen "*" when
//   one is stored, taken back only when the box was changed, as the password box does), and the
//   line says whether a sign-in is stored.
//   Store(account) writes them back. The refresh token written is the one of the last sign-in
//   (this dialog's, else the stored one) while the provider, the token endpoint and the client
//   id are those it was obtained for; otherwise, and under Password, none: a token belongs to
//   one client of one provider, and one not in use is not kept.
//   Check() / FocusFor(check): the first OAuth 2.0 field OK must refuse (CheckOAuthFields) and
//   the control that holds it. FieldsAcceptable(dialog, caption): true under Password or when
//   Check passes; otherwise a box says what is wrong (`caption`, or "Data too long" for the
//   secret), or for a missing sign-in asks whether to save all the same, and false puts the
//   focus on the control.
//   "Sign in..." runs a TSignIn with the values as the dialog shows them (the stored secret where
//   the box was not changed) and kSignInDeadline; while it runs the button reads "Cancel
//   si&gn-in" and cancels it. The line shows its progress and its sentence; SignInFinished is
//   emitted with the result. When no browser can be opened, the line says so and the Address
//   box (read-only, selectable) gives the address to open by hand, with CopyAddress, which puts
//   it on the clipboard; both show only then.
//   SetOpener(opener): the browser's stand-in for the sign-ins that follow (tests).
// CheckOAuthFields and OAuthCheckText, the checks and their sentences, are the shared ones of
//   service/connect/u_AccountChecks.h.
// Window thread only.
#pragma once

#include <QObject>
#include <QString>
#include <string>

#include "common/u_Accounts.h"
#include "console/u_SignIn.h"
#include "service/connect/u_AccountChecks.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace kestrin {

struct TOAuthControls {
  QComboBox* Authentication;
  QComboBox* Provider;
  QLineEdit* AuthorizeUrl;
  QLineEdit* TokenUrl;
  QLineEdit* Scopes;
  QLineEdit* ClientId;
  QLineEdit* ClientSecret;
  QPushButton* SignIn;
  QLabel* SignInResult;
  QLineEdit* Address;
  QPushButton* CopyAddress;
  QLineEdit* Login;
  QLineEdit* Password;
};

class TOAuthBoxes : public QObject {
  Q_OBJECT
 public:
  explicit TOAuthBoxes(const TOAuthControls& controls);
  ~TOAuthBoxes() override;

  void Load(const TMailAccount& account);
  void Store(TMailAccount& account) const;
  bool OAuthChosen() const;
  TOAuthCheck Check() const;
  QWidget* FocusFor(TOAuthCheck check) const;
  bool FieldsAcceptable(QWidget* dialog, const QString& caption) const;
  void SetOpener(TBrowserOpener opener) { FOpener = std::move(opener); }
  // The provider replaced the refresh token `spent` by `now` (a Test's refresh): held from now
  // on in its place; nothing when the dialog holds another token by now.
  void ReplaceRefreshToken(const std::string& spent, const std::string& now);

 signals:
  void SignInFinished(const kestrin::TSignInResult& result);

 private:
  // Who a refresh token was issued to: the provider, its token endpoint and the client id.
  struct TTokenOwner {
    int Provider = -1;
    QString TokenUrl;
    QString ClientId;
    bool operator==(const TTokenOwner&) const = default;
  };

  TOAuthProvider ChosenProvider() const;
  TTokenOwner CurrentOwner() const;
  bool SignedIn() const;
  void ProviderChosen(int index);
  void UpdateEnabled();
  void SignInClick();
  void SignInDone(const TSignInResult& result);
  void ShowAddress(const QUrl& address);

  TOAuthControls FControls;
  TBrowserOpener FOpener;
  TSignIn* FSignIn = nullptr;  // owned by this while it runs
  bool FSecretChanged = false;
  std::string FStoredSecret;
  QString FRefreshToken;
  TTokenOwner FTokenOwner;
  // The custom endpoints and scopes while a preset's show in their boxes.
  QString FCustom[3];
  int FShownProvider = -1;
};

}  // namespace kestrin
