// TAccountDialog<TAccount>: what the mailbox and the destination dialog share: OK's order of
// checks, Test and what follows it, Help and F1. The dialog makes its boxes (FTest, FOAuth,
// FFingerprint), then Connect wires OK, Help and Test to them.
// OK: the dialog's own field checks (CheckFields) first. A field refused gives a warning box with
//   the check's caption and text and the focus goes to the field; an empty password asks
//   ConfirmEmptyPassword; all filled, the OAuth 2.0 fields come next
//   (TOAuthBoxes::FieldsAcceptable, under the check's caption). Last come the checks of how the
//   server is reached (ConnectionAcceptable) on the account as the dialog shows it; the dialog is
//   accepted when all pass.
// Test: logs in with the account as the dialog shows it, over the loaded one (FLoaded), on
//   FTest's thread; a second click cancels it. When it is done, a refresh token the provider
//   rotated replaces the dialog's, and a certificate it refused is offered to be trusted
//   (OfferTrust): Yes puts its fingerprint in the Fingerprint box.
// Help, and F1 anywhere in the dialog (the boxes leave F1 to it), open the dialog's help topic.
// PasswordSent(account): whether the server is given the account's password, as OK's connection
//   checks ask: a mailbox always logs in, a destination only with a login. Window thread only.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <memory>
#include <string>

#include "common/u_Accounts.h"
#include "console/u_AccountBoxes.h"
#include "console/u_AccountTest.h"
#include "console/u_Help.h"
#include "console/u_MessageBox.h"
#include "console/u_OAuthBoxes.h"
#include "service/net/tls.h"

namespace kestrin {

inline bool PasswordSent(const TPOP3Account& account) { return !account.Password.empty(); }

inline bool PasswordSent(const TSMTPAccount& account) {
  return !account.Login.empty() && !account.Password.empty();
}

// What OK's field checks found: all filled, an empty password to confirm, or a field refused
// (the box's caption and text, and the field the focus goes to). Caption serves all three.
struct TFieldCheck {
  enum class TOutcome { Ok, NoPassword, Refused };
  TOutcome Outcome;
  QString Caption;
  QString Text;
  QWidget* Focus = nullptr;
};

// What Test runs against the server once it holds the login: TestPOP3 or TestSMTP.
using TServerTest = QString (*)(const TServerLogin& login, std::string* refused);

template <class TAccount>
class TAccountDialog : public QDialog {
 public:
  // The controls back into the account.
  virtual void StoreAccount(TAccount& account) const = 0;
  // The service's Timeout setting, which bounds each wait of Test.
  void SetTimeout(int32_t seconds) { FTimeout = seconds; }
  // What plays the browser for "Sign in..." (tests); the system's browser otherwise.
  void SetBrowserOpener(TBrowserOpener opener) { FOAuth->SetOpener(std::move(opener)); }

 protected:
  TAccountDialog(QWidget* parent, int helpTopic, TServerTest test)
      : QDialog(parent), FHelpTopic(helpTopic), FServerTest(test) {}

  // OK, Help and Test to their handlers; OK asks about an empty password in Password, and its
  // connection checks send the focus to Security or the Fingerprint box.
  void Connect(QPushButton* ok, QPushButton* help, QPushButton* test, QLineEdit* password,
               QComboBox* security) {
    FPasswordBox = password;
    FSecurityBox = security;
    connect(ok, &QPushButton::clicked, this, &TAccountDialog::btnOKClick);
    connect(help, &QPushButton::clicked, this, &TAccountDialog::btnHelpClick);
    connect(FTest, &TAccountTest::Finished, this, &TAccountDialog::TestFinished);
    connect(test, &QPushButton::clicked, this, &TAccountDialog::btnTestClick);
  }

  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_F1 && event->modifiers() == Qt::NoModifier) {
      btnHelpClick();
      event->accept();
      return;
    }
    QDialog::keyPressEvent(event);
  }

  // The dialog's own field checks, in their order.
  virtual TFieldCheck CheckFields() const = 0;

  TAccountTest* FTest = nullptr;            // owned by the Test button
  TOAuthBoxes* FOAuth = nullptr;            // owned by the sign-in button
  TFingerprintBox* FFingerprint = nullptr;  // owned by its box
  // The account as loaded: what Test and OK take where the dialog shows nothing (the stored
  // password, the fingerprint).
  TAccount FLoaded{std::string()};

 private:
  // The account as the dialog shows it, over the loaded one.
  void StoreAccountOver(TAccount& account) const {
    account.Assign(FLoaded);
    StoreAccount(account);
  }

  void btnOKClick() {
    const TFieldCheck check = CheckFields();
    switch (check.Outcome) {
      case TFieldCheck::TOutcome::Ok:
        if (FOAuth->FieldsAcceptable(this, check.Caption) && ConnectionConfirmed()) accept();
        return;
      case TFieldCheck::TOutcome::NoPassword:
        if (ConfirmEmptyPassword(this, FPasswordBox) && ConnectionConfirmed()) accept();
        return;
      case TFieldCheck::TOutcome::Refused:
        MessageDlg(this, check.Caption, check.Text, QMessageBox::Warning, QMessageBox::Ok);
        check.Focus->setFocus(Qt::OtherFocusReason);
        return;
    }
  }

  // OK's checks of how the server is reached (ConnectionAcceptable); true when OK may save.
  bool ConnectionConfirmed() {
    TAccount chosen{std::string()};
    StoreAccountOver(chosen);
    const bool oauth = chosen.Authentication == TAuthentication::OAuth2;
    return ConnectionAcceptable(this,
                                {chosen.Server, chosen.Security, FFingerprint->Text(), oauth,
                                 !oauth && PasswordSent(chosen)},
                                FSecurityBox, FFingerprint->Box());
  }

  void btnTestClick() {
    if (FTest->Running()) {
      FTest->Cancel();
      return;
    }
    auto account = std::make_shared<TAccount>(std::string());
    StoreAccountOver(*account);
    TServerLogin login = ServerLogin(*account, account->Login, account->Password, FTimeout);
    if constexpr (std::is_same_v<TAccount, TPOP3Account>)
      login.LeavesMail = account->Keep.LeaveOnServer;
    FTested = account;
    FTestedToken = account->OAuthRefreshToken;
    auto refused = std::make_shared<std::string>();
    FRefused = refused;
    FTestedServer = ServerName(login);
    FTest->Start(FTestedServer, [login, account, refused, test = FServerTest]() mutable {
      if (const QString ended = TestAccessToken(*account, login); !ended.isEmpty()) return ended;
      return test(login, refused.get());
    });
  }

  void TestFinished() {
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

  void btnHelpClick() { ShowHelpTopic(FHelpTopic); }

  const int FHelpTopic;
  const TServerTest FServerTest;
  QLineEdit* FPasswordBox = nullptr;  // owned by the dialog
  QComboBox* FSecurityBox = nullptr;  // owned by the dialog
  int32_t FTimeout = 0;
  // Where the running Test notes a certificate it refused, and the server it tests.
  std::shared_ptr<std::string> FRefused;
  QString FTestedServer;
  // The account the running Test works on (its thread may rotate its refresh token), and the
  // refresh token it started with.
  std::shared_ptr<TAccount> FTested;
  std::string FTestedToken;
};

}  // namespace kestrin
