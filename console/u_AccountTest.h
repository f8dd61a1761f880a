// The account dialogs' Test: one session with the server named in the dialog, run off the window
// thread, and the sentence that tells the user what it found (the sentences are the shared
// ones of service/connect/u_ServerTest.h, which kestrinctl shows too).
//
// TServerLogin (service/connect/u_Connect.h): what a test needs of an account, copied from the
//   dialog's controls (the values need not be saved), with the service's Timeout setting; the
//   client is set up from it as the service's job sets up its own. ServerName(login): "host:port".
// TestPOP3(login): logs in as the service does (the security mode, STLS, the certificate or its
//   fingerprint, USER/PASS, LIST), logs out and says "Logged in: 12 messages, 3.4 MB", or what
//   failed. Never raises; blocks for as long as the service's time limits allow.
// TestSMTP(login): connects (the TLS handshake when the destination uses TLS from the first
//   byte), reads the greeting, says QUIT and says "Connected: 220 ..." or what failed. Never
//   raises.
// TestAccessToken(account, login): for an OAuth 2.0 account, a new access token for its refresh
//   token into login.AccessToken, which the Tests above then log in with (AccessTokenFor after
//   ForgetAccessToken, with login's Login and Timeout: every Test asks the provider, never
//   offering a token an earlier Test left held; a refresh token the provider rotated lands in
//   `account`, and in the store while the account's key there still holds the one used). Empty
//   when the Test may go on (also for an account that logs in with a password), else the
//   sentence that ends it: no sign-in yet, or what the provider answered ("... sign in
//   again ..."). Never raises.
// With a fingerprint and Security None, both Tests end their sentence with " (the stored
//   fingerprint was not checked: a pin needs TLS)": the session ran, as the service's would,
//   without the pin. A certificate the session refused is named by its fingerprint, which the
//   dialogs offer to trust (OfferTrust).
// MailboxSummary(messages, bytes, secured), SizeText(bytes), TestFailureText(error, server): the
//   sentences, without a server ("Logged in over TLS: ..." for a session inside TLS). What they
//   quote of a server has its control bytes as visible escapes (platform::EscapeControls).
// TAccountTest(button, result): a dialog's Test button and the line under it, owned by the
//   button; the line shows plain text only, never rich text, whole (it wraps and grows), and
//   its text can be selected and copied. Start(server, probe) shows the busy cursor, says "Testing
//   <server>...", turns the button into "Cancel &test" and runs `probe` on a thread of its own; its
//   sentence goes to the line (and Finished) on the window thread, unless Cancel came first. Cancel
//   ends the wait at once: the line says "Test cancelled.", the cursor and the button are restored,
//   and the probe's result is abandoned. Destruction abandons a running test without a word.
// Window thread only, but for the Test functions, which any thread may call.
#pragma once

#include <QObject>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "service/connect/u_Connect.h"

class QLabel;
class QPushButton;

namespace kestrin {

// "host:port".
QString ServerName(const TServerLogin& login);

QString SizeText(int64_t bytes);
QString MailboxSummary(std::size_t messages, int64_t bytes, bool secured);
// server: "host:port", for failures whose own text does not name it.
QString TestFailureText(const std::exception& error, const QString& server);

// refused, when given, receives the SHA-256 fingerprint of a server certificate the session
// refused (not trusted, or not the pinned one); left empty otherwise.
QString TestPOP3(const TServerLogin& login, std::string* refused = nullptr);
QString TestSMTP(const TServerLogin& login, std::string* refused = nullptr);
QString TestAccessToken(TMailAccount& account, TServerLogin& login);

// What each running test shares with its thread (defined in the .cpp).
struct TTestTicket;

class TAccountTest : public QObject {
  Q_OBJECT
 public:
  TAccountTest(QPushButton* button, QLabel* result);
  ~TAccountTest() override;

  void Start(const QString& server, std::function<QString()> probe);
  void Cancel();
  bool Running() const { return FTicket != nullptr; }

 signals:
  void Finished(const QString& text);

 private:
  // Drops the running test's result and restores the cursor; true when a test was running.
  bool Abandon();
  // Shows the line and the button's caption of a test no longer running.
  void Show(const QString& text);

  QPushButton* FButton;
  QLabel* FResult;
  std::shared_ptr<TTestTicket> FTicket;
};

}  // namespace kestrin
