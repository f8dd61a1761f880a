#include "console/u_SignIn.h"

#include <QCryptographicHash>
#include <QDesktopServices>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>
#include <array>
#include <cstdlib>
#include <utility>

namespace kestrin {

namespace {

// A browser's request to the loopback port is one line and some headers; anything longer is
// not the redirect.
constexpr qsizetype kMaxLoopbackRequestBytes = 16 * 1024;
// A token reply carries a few tokens (Microsoft's run to a few kilobytes each) and an id_token.
constexpr qint64 kMaxTokenReplyBytes = 256 * 1024;
// What a sentence quotes of a provider's text at most.
constexpr qsizetype kMaxQuotedChars = 300;
constexpr int kVerifierBytes = 32;  // 43 characters of base64url, RFC 7636's minimum
constexpr int kStateBytes = 16;

QByteArray RandomBytes(int count) {
  QByteArray bytes(count, '\0');
  // The system generator reads the operating system's cryptographic source.
  QRandomGenerator* source = QRandomGenerator::system();
  for (char& byte : bytes) byte = static_cast<char>(source->bounded(256));
  return bytes;
}

// A provider's text made fit for a sentence: control characters become spaces, and it is cut.
QString Quoted(QString text) {
  for (QChar& c : text)
    if (c.category() == QChar::Other_Control) c = u' ';
  text = text.simplified();
  if (text.size() > kMaxQuotedChars) text = text.left(kMaxQuotedChars) + QStringLiteral("...");
  return text;
}

// "error" or "error (description)", from a provider's error answer.
QString ErrorText(const QString& error, const QString& description) {
  const QString code = Quoted(error);
  return description.isEmpty() ? code : QStringLiteral("%1 (%2)").arg(code, Quoted(description));
}

// A form body or query: each value percent-encoded, so '+', '&' and '=' in a value stay data.
QByteArray Form(std::initializer_list<std::pair<const char*, QString>> fields) {
  QByteArray form;
  for (const auto& [name, value] : fields) {
    if (!form.isEmpty()) form += '&';
    form += name;
    form += '=';
    form += QUrl::toPercentEncoding(value);
  }
  return form;
}

bool IsHttps(const QUrl& url) {
  return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

QString DeadlineText(std::chrono::milliseconds deadline) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(deadline).count();
  if (seconds >= 60 && seconds % 60 == 0)
    return QStringLiteral("%1 %2").arg(seconds / 60).arg(seconds == 60 ? "minute" : "minutes");
  return QStringLiteral("%1 %2").arg(seconds).arg(seconds == 1 ? "second" : "seconds");
}

// The TLS of the token endpoint: the peer and its name verified; with SSL_CERT_FILE set, that
// file's authorities trusted beside the system's, as OpenSSL's own defaults do for the service.
QSslConfiguration TokenTls() {
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file)
    tls.setCaCertificates(QSslConfiguration::systemCaCertificates() +
                          QSslCertificate::fromPath(QString::fromLocal8Bit(file)));
  return tls;
}

// The page the browser shows after the redirect; it repeats nothing of the request.
void Answer(QTcpSocket* socket, const char* status, const QString& message) {
  const QByteArray body =
      QStringLiteral(
          "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Kestrin</title>"
          "</head><body><p>%1</p></body></html>")
          .arg(message)
          .toUtf8();
  QByteArray reply = QByteArray("HTTP/1.1 ") + status +
                     "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store"
                     "\r\nConnection: close\r\nContent-Length: " +
                     QByteArray::number(body.size()) + "\r\n\r\n" + body;
  socket->write(reply);
  socket->disconnectFromHost();
}

}  // namespace

QByteArray Base64Url(const QByteArray& bytes) {
  return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray CodeChallenge(const QByteArray& verifier) {
  return Base64Url(QCryptographicHash::hash(verifier, QCryptographicHash::Sha256));
}

QByteArray NewCodeVerifier() { return Base64Url(RandomBytes(kVerifierBytes)); }

QString IdTokenName(const QByteArray& id_token) {
  const QList<QByteArray> parts = id_token.split('.');
  if (parts.size() != 3) return {};
  const auto payload = QByteArray::fromBase64Encoding(
      parts[1], QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!payload) return {};
  const QJsonObject claims = QJsonDocument::fromJson(*payload).object();
  for (const char* claim : {"preferred_username", "email"}) {
    const QString name = claims.value(QLatin1String(claim)).toString();
    if (!name.isEmpty()) return Quoted(name);
  }
  return {};
}

TSignIn::TSignIn(TSignInRequest request, std::chrono::milliseconds deadline, QObject* parent)
    : QObject(parent),
      FRequest(std::move(request)),
      FDeadline(deadline),
      FOpener([](const QUrl& url) { return QDesktopServices::openUrl(url); }) {}

TSignIn::~TSignIn() = default;

void TSignIn::Start() {
  if (FRunning) return;
  FRunning = true;
  FBrowserAnswered = false;
  const QUrl authorize(FRequest.AuthorizeUrl);
  if (!IsHttps(authorize))
    return Finish(TSignInOutcome::Failed,
                  QStringLiteral("The authorization endpoint must be an https address."));
  if (!IsHttps(QUrl(FRequest.TokenUrl)))
    return Finish(TSignInOutcome::Failed,
                  QStringLiteral("The token endpoint must be an https address."));
  if (FRequest.ClientId.isEmpty())
    return Finish(TSignInOutcome::Failed, QStringLiteral("Please provide the client id."));
  if (!QSslSocket::supportsSsl())
    return Finish(TSignInOutcome::Failed, QStringLiteral("TLS is not available to this program."));

  FServer = new QTcpServer(this);
  if (!FServer->listen(QHostAddress::LocalHost, 0))
    return Finish(TSignInOutcome::Failed,
                  QStringLiteral("Could not listen on 127.0.0.1: %1").arg(FServer->errorString()));
  connect(FServer, &QTcpServer::newConnection, this, &TSignIn::NewConnection);
  FRedirectUri = QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(FServer->serverPort()));
  FVerifier = NewCodeVerifier();
  FState = Base64Url(RandomBytes(kStateBytes));

  QUrl url = authorize;
  QByteArray query = authorize.query(QUrl::FullyEncoded).toLatin1();
  if (!query.isEmpty()) query += '&';
  query += Form({{"response_type", QStringLiteral("code")},
                 {"client_id", FRequest.ClientId},
                 {"redirect_uri", FRedirectUri.toString()},
                 {"scope", FRequest.Scopes},
                 {"state", QString::fromLatin1(FState)},
                 {"code_challenge", QString::fromLatin1(CodeChallenge(FVerifier))},
                 {"code_challenge_method", QStringLiteral("S256")}});
  url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);

  FTimer = new QTimer(this);
  FTimer->setSingleShot(true);
  connect(FTimer, &QTimer::timeout, this, &TSignIn::Deadline);
  FTimer->start(FDeadline);
  emit Progress(QStringLiteral("Waiting for the sign-in in the browser..."));
  if (!FOpener(url)) {
    emit Progress(
        QStringLiteral("No browser could be opened. To sign in, open this address in a "
                       "browser on this computer:"));
    emit OpenByHand(url);
  }
}

void TSignIn::Cancel() { Finish(TSignInOutcome::Cancelled, QStringLiteral("Sign-in cancelled.")); }

void TSignIn::NewConnection() {
  while (QTcpSocket* socket = FServer->nextPendingConnection()) {
    // The socket outlives the listening server until its answer is written.
    socket->setParent(this);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QObject::destroyed, this, [this, socket] { FPending.erase(socket); });
    if (!FRunning || FBrowserAnswered) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    if (FPending.size() >= kMaxLoopbackConnections) DropOldestPending();
    FPending[socket];
    FArrivals.emplace_back(socket);
    // A connection that brings no request in time is closed; one that brought it is answered.
    QTimer::singleShot(kLoopbackReadDeadline, socket, [this, socket] {
      if (FPending.erase(socket) > 0) socket->abort();
    });
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { ReadRequest(socket); });
    // What came before the connection above was made signals nothing more.
    if (socket->bytesAvailable() > 0) ReadRequest(socket);
  }
}

void TSignIn::DropOldestPending() {
  while (!FArrivals.empty()) {
    const QPointer<QTcpSocket> oldest = FArrivals.front();
    FArrivals.pop_front();
    if (oldest && FPending.erase(oldest.data()) > 0) {
      oldest->abort();
      return;
    }
  }
}

void TSignIn::ReadRequest(QTcpSocket* socket) {
  auto pending = FPending.find(socket);
  if (pending == FPending.end()) {
    socket->readAll();
    return;
  }
  QByteArray& request = pending->second;
  request += socket->read(kMaxLoopbackRequestBytes + 1 - request.size());
  if (request.size() > kMaxLoopbackRequestBytes) {
    FPending.erase(pending);
    Answer(socket, "431 Request Header Fields Too Large", QStringLiteral("Request too large."));
    return;
  }
  const qsizetype end = request.indexOf("\r\n\r\n");
  if (end < 0 && request.indexOf("\n\n") < 0) return;
  const QList<QByteArray> line = request.left(request.indexOf('\n')).trimmed().split(' ');
  FPending.erase(pending);
  if (line.size() != 3 || line[0] != "GET" || !line[1].startsWith('/')) {
    Answer(socket, "400 Bad Request", QStringLiteral("Not a sign-in answer."));
    return;
  }
  BrowserAnswered(socket, line[1]);
}

void TSignIn::BrowserAnswered(QTcpSocket* socket, const QByteArray& target) {
  const qsizetype mark = target.indexOf('?');
  const QByteArray path = target.left(mark);
  if (path != "/") {
    Answer(socket, "404 Not Found", QStringLiteral("Not found."));
    return;
  }
  // A query is form-encoded: '+' stands for a space.
  QByteArray raw = mark < 0 ? QByteArray() : target.mid(mark + 1);
  raw.replace('+', "%20");
  const QUrlQuery query(QString::fromLatin1(raw));
  const auto value = [&query](const char* name) {
    return query.queryItemValue(QLatin1String(name), QUrl::FullyDecoded);
  };
  if (FBrowserAnswered || value("state").toLatin1() != FState) {
    // Whatever sent it, it was not the provider's answer to this sign-in.
    Answer(socket, "400 Bad Request",
           QStringLiteral("This answer does not belong to the sign-in in progress."));
    return;
  }
  const QString error = value("error");
  const QString code = value("code");
  if (error.isEmpty() && code.isEmpty()) {
    Answer(socket, "400 Bad Request", QStringLiteral("Not a sign-in answer."));
    return;
  }
  FBrowserAnswered = true;
  FServer->close();
  if (!error.isEmpty()) {
    Answer(socket, "200 OK",
           QStringLiteral("The sign-in was not completed. You may close this window."));
    const QString description = value("error_description");
    if (error == QLatin1String("access_denied"))
      return Finish(TSignInOutcome::ConsentRefused,
                    QStringLiteral("Sign-in refused: the access was not granted."));
    if (error == QLatin1String("unauthorized_client") || error == QLatin1String("invalid_client"))
      return Finish(TSignInOutcome::WrongClientId,
                    QStringLiteral("The provider does not accept the client id: %1")
                        .arg(Hidden(ErrorText(error, description))));
    return Finish(TSignInOutcome::Refused, QStringLiteral("The provider refused the sign-in: %1")
                                               .arg(Hidden(ErrorText(error, description))));
  }
  Answer(socket, "200 OK",
         QStringLiteral("Kestrin received the sign-in. You may close this window."));
  ExchangeCode(code);
}

QString TSignIn::Hidden(QString text) const {
  for (const QString& secret : {FRequest.ClientSecret, FCode, QString::fromLatin1(FVerifier)})
    if (!secret.isEmpty()) text.replace(secret, QStringLiteral("[hidden]"));
  return text;
}

void TSignIn::ExchangeCode(const QString& code) {
  FCode = code;
  emit Progress(QStringLiteral("Completing the sign-in at the token endpoint..."));
  QNetworkRequest request{QUrl(FRequest.TokenUrl)};
  request.setSslConfiguration(TokenTls());
  request.setHeader(QNetworkRequest::ContentTypeHeader,
                    QByteArrayLiteral("application/x-www-form-urlencoded"));
  request.setRawHeader("Accept", "application/json");
  // The token endpoint answers itself; a redirect would carry the code elsewhere.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  QByteArray body = Form({{"grant_type", QStringLiteral("authorization_code")},
                          {"code", code},
                          {"redirect_uri", FRedirectUri.toString()},
                          {"client_id", FRequest.ClientId},
                          {"code_verifier", QString::fromLatin1(FVerifier)}});
  if (!FRequest.ClientSecret.isEmpty())
    body += "&client_secret=" + QUrl::toPercentEncoding(FRequest.ClientSecret);
  FNetwork = new QNetworkAccessManager(this);
  FReply = FNetwork->post(request, body);
  connect(FReply, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64) {
    if (received > kMaxTokenReplyBytes)
      Finish(TSignInOutcome::Failed, QStringLiteral("The token endpoint's answer is too long."));
  });
  connect(FReply, &QNetworkReply::finished, this, &TSignIn::TokenReplied);
}

void TSignIn::TokenReplied() {
  QNetworkReply* reply = FReply;
  FReply = nullptr;
  reply->deleteLater();
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid())
    return Finish(
        TSignInOutcome::Failed,
        QStringLiteral("Could not reach the token endpoint: %1").arg(reply->errorString()));
  const QJsonObject answer = QJsonDocument::fromJson(reply->read(kMaxTokenReplyBytes)).object();
  const QString error = answer.value(QLatin1String("error")).toString();
  if (!error.isEmpty()) {
    const QString text =
        Hidden(ErrorText(error, answer.value(QLatin1String("error_description")).toString()));
    if (error == QLatin1String("invalid_client"))
      return Finish(
          TSignInOutcome::WrongClientId,
          QStringLiteral("The provider does not accept the client id or its secret: %1").arg(text));
    return Finish(TSignInOutcome::Refused,
                  QStringLiteral("The token endpoint refused the sign-in: %1").arg(text));
  }
  if (status.toInt() != 200 || answer.isEmpty())
    return Finish(TSignInOutcome::Failed,
                  QStringLiteral("The token endpoint answered HTTP %1 without a token reply.")
                      .arg(status.toInt()));
  const QString refresh_token = answer.value(QLatin1String("refresh_token")).toString();
  if (refresh_token.isEmpty())
    return Finish(TSignInOutcome::Failed,
                  QStringLiteral("The provider gave no refresh token, which the service needs to "
                                 "sign in later (the scopes may lack offline access)."));
  QString who = IdTokenName(answer.value(QLatin1String("id_token")).toString().toLatin1());
  if (who.isEmpty()) who = Quoted(FRequest.Login);
  const QString text =
      who.isEmpty() ? QStringLiteral("Signed in.") : QStringLiteral("Signed in as %1.").arg(who);
  Finish(TSignInOutcome::SignedIn, text, refresh_token, who);
}

void TSignIn::Deadline() {
  if (FBrowserAnswered)
    return Finish(TSignInOutcome::TimedOut,
                  QStringLiteral("The token endpoint did not answer within %1.")
                      .arg(DeadlineText(FDeadline)));
  Finish(TSignInOutcome::TimedOut,
         QStringLiteral("No answer from the browser within %1: the sign-in was not completed "
                        "there, or the provider does not know the client id (check the client "
                        "id).")
             .arg(DeadlineText(FDeadline)));
}

void TSignIn::Finish(TSignInOutcome outcome, const QString& text, const QString& refresh_token,
                     const QString& signed_in_as) {
  if (!FRunning) return;
  FRunning = false;
  if (FTimer) FTimer->stop();
  if (FServer) FServer->close();
  if (FReply) {
    QNetworkReply* reply = std::exchange(FReply, nullptr);
    reply->disconnect(this);
    reply->abort();
    reply->deleteLater();
  }
  // The loopback requests still unread get no answer: the sign-in is over.
  for (auto& [socket, request] : std::exchange(FPending, {})) socket->abort();
  FArrivals.clear();
  FVerifier.fill('\0');
  FVerifier.clear();
  FCode.clear();
  FState.clear();
  emit Finished(TSignInResult{outcome, text, refresh_token, signed_in_as});
}

}  // namespace kestrin
