// The account dialogs' "Sign in...": the OAuth 2.0 authorization-code flow of a native program
// (RFC 8252) with PKCE (RFC 7636, S256), without a window, so a test drives it whole.
//
// TSignInRequest: what a sign-in needs of the account (endpoints, scopes, client id and secret,
//   the login shown when the provider names nobody).
// TSignIn(request, deadline): one sign-in. Start() makes a code verifier (43 characters of
//   base64url from 32 bytes of the system's cryptographic source) and a random state, listens
//   on 127.0.0.1 on a port the system chooses (the redirect http://127.0.0.1:<port>/), and
//   hands the authorization URL to the opener (by default QDesktopServices::openUrl; tests set
//   one that plays the browser); when no browser can be opened, OpenByHand gives the address
//   for the user to open in a browser on this computer, and the sign-in waits as it would for
//   the browser. The first request to the loopback port that carries this
//   sign-in's state ends the browser step and is answered with a short page ("You may close
//   this window"); a request with another state, or none, is refused (400) and the wait goes on.
//   Each connection to the loopback port must bring its request within kLoopbackReadDeadline,
//   and of kMaxLoopbackConnections waiting at once the oldest gives way to a new one: idle
//   connections, however many something on the machine holds open, never keep the browser's
//   own out.
//   A code is exchanged at the token endpoint (POST form, https only, the TLS peer and name
//   verified; the certificates of the file named by SSL_CERT_FILE are trusted beside the
//   system's when that variable is set). Cancel() ends it at once.
// Finished(result) is emitted exactly once, after Start, with TSignInResult: the outcome, a
//   sentence for the user, and on SignedIn the refresh token and whom it belongs to (an
//   id_token's preferred_username or email, read without checking its signature and only for
//   display; else the request's login). The deadline bounds the whole sign-in; when it passes
//   without an answer from the browser, the sentence names the client id, which a provider
//   refuses with a page of its own that never comes back here.
// Sentences never contain a token, a code, a verifier or a secret.
// Window thread only (it runs on that thread's event loop).
#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;
class QTcpServer;
class QTcpSocket;
class QTimer;

namespace kestrin {

struct TSignInRequest {
  QString AuthorizeUrl;
  QString TokenUrl;
  QString Scopes;  // space-separated
  QString ClientId;
  QString ClientSecret;  // empty: none is sent
  QString Login;
};

enum class TSignInOutcome {
  SignedIn,
  Cancelled,       // Cancel
  ConsentRefused,  // the user refused (error=access_denied)
  WrongClientId,  // the token endpoint's invalid_client, or the authorization's unauthorized_client
  TimedOut,       // no answer from the browser, or from the token endpoint, within the deadline
  Refused,        // another error of the provider, with its description
  Failed,         // the endpoints could not be used (not https, unreachable, TLS, no refresh token)
};

struct TSignInResult {
  TSignInOutcome Outcome = TSignInOutcome::Failed;
  QString Text;
  QString RefreshToken;  // SignedIn only
  QString SignedInAs;    // SignedIn only
};

// Plays the browser's part: shows the user the URL; false when it could not.
using TBrowserOpener = std::function<bool(const QUrl&)>;

// How long a connection to the loopback port may take to send its request: a browser sends it
// at once.
inline constexpr std::chrono::milliseconds kLoopbackReadDeadline = std::chrono::seconds(2);
// How many connections to the loopback port wait for their request at once: browsers open a few
// ahead.
inline constexpr std::size_t kMaxLoopbackConnections = 16;

// How long a sign-in may take by default: the user reads the provider's pages and may have to
// find a second factor.
inline constexpr std::chrono::milliseconds kSignInDeadline = std::chrono::minutes(5);

// base64url without padding (RFC 7636 appendix A).
QByteArray Base64Url(const QByteArray& bytes);
// The S256 code challenge of a verifier: base64url(SHA-256(verifier)).
QByteArray CodeChallenge(const QByteArray& verifier);
// 43 characters of base64url from 32 random bytes of the system's cryptographic source.
QByteArray NewCodeVerifier();
// Whom an id_token names (preferred_username, else email); empty when it names nobody or is not
// a readable JWT. The signature is not checked: the name is only shown.
QString IdTokenName(const QByteArray& id_token);

class TSignIn : public QObject {
  Q_OBJECT
 public:
  explicit TSignIn(TSignInRequest request, std::chrono::milliseconds deadline = kSignInDeadline,
                   QObject* parent = nullptr);
  ~TSignIn() override;

  void SetOpener(TBrowserOpener opener) { FOpener = std::move(opener); }
  void Start();
  void Cancel();
  bool Running() const { return FRunning; }
  // The redirect URI while the browser step runs (tests forge answers to it).
  QUrl RedirectUri() const { return FRedirectUri; }

 signals:
  void Progress(const QString& text);
  // No browser could be opened: the user opens the address by hand.
  void OpenByHand(const QUrl& address);
  void Finished(const kestrin::TSignInResult& result);

 private:
  void NewConnection();
  // Closes the connection that has waited longest for its request.
  void DropOldestPending();
  void ReadRequest(QTcpSocket* socket);
  // The loopback request's target ("/?code=..."); answers it and acts on it.
  void BrowserAnswered(QTcpSocket* socket, const QByteArray& target);
  void ExchangeCode(const QString& code);
  void TokenReplied();
  void Deadline();
  // A provider's text with the client secret, the code and the verifier taken out, should it
  // quote them.
  QString Hidden(QString text) const;
  void Finish(TSignInOutcome outcome, const QString& text, const QString& refresh_token = {},
              const QString& signed_in_as = {});

  TSignInRequest FRequest;
  std::chrono::milliseconds FDeadline;
  TBrowserOpener FOpener;
  bool FRunning = false;
  bool FBrowserAnswered = false;
  QByteArray FVerifier;
  QByteArray FState;
  QString FCode;
  QUrl FRedirectUri;
  QTcpServer* FServer = nullptr;               // owned by this
  QTimer* FTimer = nullptr;                    // owned by this
  QNetworkAccessManager* FNetwork = nullptr;   // owned by this
  QNetworkReply* FReply = nullptr;             // owned by FNetwork
  std::map<QTcpSocket*, QByteArray> FPending;  // the loopback requests read so far
  std::deque<QPointer<QTcpSocket>> FArrivals;  // the connections in the order they came
};

}  // namespace kestrin
