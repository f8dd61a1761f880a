// "Sign in...": the OAuth 2.0 code flow (TSignIn) against the real test token service, with an
// HTTP client in the browser's place that follows the provider's redirect to the loopback port;
// its outcomes as a table, a forged redirect refused, both account dialogs signing in and saving
// through the window into the real store, and their Test getting an access token first.
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTabWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "common/u_SetupKeys.h"
#include "console/f_POP3Account.h"
#include "console/f_SMTPAccount.h"
#include "console/f_main.h"
#include "console/u_AccountTest.h"
#include "console/u_OAuthBoxes.h"
#include "console/u_SignIn.h"
#include "platform/registry/registry.h"
#include "tests/console/console_test_support.h"
#include "tests/support/token_service.h"

using namespace kestrin;
using namespace kestrin::testing;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(kestrin::TSignInOutcome)

namespace {

// What each wait of a test allows a loaded machine.
constexpr int kWaitMs = 30000;
constexpr char kLogin[] = "joe@example.org";
constexpr char kPublicClient[] = "window-public";
constexpr char kSecretClient[] = "window-confidential";
constexpr char kClientSecret[] = "s3cret-of-the-app";

// TLS that trusts the token service's authority, for the test's own requests.
QSslConfiguration TrustingTls(const QString& ca_file) {
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setCaCertificates(QSslCertificate::fromPath(ca_file));
  return tls;
}

// Plays the browser: asks the authorization URL and follows its redirect (to the loopback
// port, which a browser would follow from https to http) once. What each step answered is kept.
class TBrowserStandIn : public QObject {
 public:
  explicit TBrowserStandIn(const QString& ca_file) : FTls(TrustingTls(ca_file)) {}

  bool Open(const QUrl& url) {
    opened = url;
    Get(url, [this](QNetworkReply* reply) {
      provider_status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
      const QUrl location = reply->header(QNetworkRequest::LocationHeader).toUrl();
      if (provider_status != 302 || !location.isValid()) return;
      Get(location, [this](QNetworkReply* answer) {
        loopback_status = answer->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        loopback_page = QString::fromUtf8(answer->readAll());
      });
    });
    return true;
  }

  QUrl opened;
  int provider_status = 0;
  int loopback_status = 0;
  QString loopback_page;

 private:
  template <class Then>
  void Get(const QUrl& url, Then then) {
    QNetworkRequest request(url);
    request.setSslConfiguration(FTls);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = FNetwork.get(request);
    connect(reply, &QNetworkReply::finished, this, [reply, then] {
      reply->deleteLater();
      then(reply);
    });
  }

  QSslConfiguration FTls;
  QNetworkAccessManager FNetwork;
};

// A loopback port nothing listens on: bound by the system's choice, then given up.
std::uint16_t ClosedPort() {
  QTcpServer server;
  server.listen(QHostAddress::LocalHost, 0);
  return server.serverPort();
}

// One plain GET to the loopback port, as anything on the machine could send; its status.
int ForgedAnswer(const QUrl& url) {
  QNetworkAccessManager network;
  QNetworkReply* reply = network.get(QNetworkRequest(url));
  QSignalSpy finished(reply, &QNetworkReply::finished);
  if (!finished.wait(kWaitMs)) return -1;
  reply->deleteLater();
  return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

}  // namespace

class TSignInTest : public QObject {
  Q_OBJECT

 private:
  TSignInRequest Request(const QString& client, const QString& secret) const {
    const QString url = QString::fromStdString(tokens_->url());
    return {url + "/authorize", url + "/token", "mail offline_access", client, secret, kLogin};
  }

  // Runs the sign-in to its end and gives its result.
  static std::optional<TSignInResult> Run(TSignIn& sign_in) {
    std::optional<TSignInResult> result;
    QObject::connect(&sign_in, &TSignIn::Finished, [&result](const TSignInResult& finished) {
      if (result) qFatal("Finished emitted twice");
      result = finished;
    });
    sign_in.Start();
    // Nothing when the sign-in did not end in time.
    if (!QTest::qWaitFor([&] { return result.has_value(); }, kWaitMs)) return std::nullopt;
    return result;
  }

  // Whether the token endpoint takes the refresh token: what the service will do with it.
  bool RefreshWorks(const QString& refresh_token, const QString& client, const QString& secret) {
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(QString::fromStdString(tokens_->url()) + "/token"));
    request.setSslConfiguration(TrustingTls(ca_file_));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    QUrlQuery form;
    form.addQueryItem("grant_type", "refresh_token");
    form.addQueryItem("refresh_token", QUrl::toPercentEncoding(refresh_token));
    form.addQueryItem("client_id", client);
    if (!secret.isEmpty()) form.addQueryItem("client_secret", secret);
    QNetworkReply* reply = network.post(request, form.query(QUrl::FullyEncoded).toLatin1());
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!finished.wait(kWaitMs)) return false;
    reply->deleteLater();
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200 &&
           !QJsonDocument::fromJson(reply->readAll())
                .object()
                .value("access_token")
                .toString()
                .isEmpty();
  }

  std::unique_ptr<TokenService> tokens_;
  QString ca_file_;

 private slots:
  void initTestCase() {
    tokens_ = std::make_unique<TokenService>();
    tokens_->Start();
    tokens_->RegisterClient(kPublicClient);
    tokens_->RegisterClient(kSecretClient, kClientSecret);
    ca_file_ = QString::fromStdString(tokens_->ca_file());
    // The window trusts the service's authority as it would a provider's: through SSL_CERT_FILE.
    qputenv("SSL_CERT_FILE", ca_file_.toLocal8Bit());
  }
  void cleanupTestCase() {
    qunsetenv("SSL_CERT_FILE");
    tokens_.reset();
  }
  void init() {
    tokens_->SetRefuseConsent(false);
    tokens_->SetRotateRefreshTokens(false);
    tokens_->SetRefuseRefreshes(false);
  }

  void pkce() {
    // base64url(SHA-256) of a fixed verifier, as Python's hashlib and base64 give it.
    QCOMPARE(CodeChallenge("dBjftJeZ4CVP-mJ0kgFRqiqaHN1v5-Ry9sQAdQp6WpMkWqgWzlQ-M"),
             QByteArray("saUDfmkXhg5WimWMkxfEWtfgpS3H_KFWO7sFF0nPSg4"));
    const QByteArray first = NewCodeVerifier();
    QCOMPARE(first.size(), 43);
    QVERIFY(QRegularExpression("^[A-Za-z0-9_-]+$").match(QString::fromLatin1(first)).hasMatch());
    QVERIFY(NewCodeVerifier() != first);
  }

  // Who an id_token names, read without its signature; nothing from what is not a JWT.
  void idTokenName_data() {
    QTest::addColumn<QByteArray>("claims");
    QTest::addColumn<QString>("name");
    QTest::newRow("preferred_username first")
        << QByteArray(R"({"preferred_username":"ann@example.org","email":"a@example.org"})")
        << "ann@example.org";
    QTest::newRow("else the email")
        << QByteArray(R"({"email":"a@example.org"})") << "a@example.org";
    QTest::newRow("nobody") << QByteArray(R"({"sub":"1234"})") << "";
    QTest::newRow("not JSON") << QByteArray("garbage") << "";
  }
  void idTokenName() {
    QFETCH(QByteArray, claims);
    QFETCH(QString, name);
    QCOMPARE(IdTokenName(Base64Url("{\"alg\":\"RS256\"}") + '.' + Base64Url(claims) + ".c2ln"),
             name);
    QCOMPARE(IdTokenName(Base64Url(claims)), QString());
  }

  // Each way a sign-in ends, against the real token service. "browser": "follows" plays the
  // browser, "silent" never answers, "cancel" never answers and the user cancels.
  void outcomes_data() {
    QTest::addColumn<QString>("client");
    QTest::addColumn<QString>("secret");
    QTest::addColumn<bool>("refuseConsent");
    QTest::addColumn<QString>("browser");
    QTest::addColumn<TSignInOutcome>("outcome");
    QTest::addColumn<QString>("text");
    QTest::newRow("signed in") << kPublicClient << "" << false << "follows"
                               << TSignInOutcome::SignedIn << "Signed in as joe@example.org.";
    QTest::newRow("signed in with a client secret")
        << kSecretClient << kClientSecret << false << "follows" << TSignInOutcome::SignedIn
        << "Signed in as joe@example.org.";
    QTest::newRow("consent refused") << kPublicClient << "" << true << "follows"
                                     << TSignInOutcome::ConsentRefused << "not granted";
    // The provider shows its own page for a client it does not know and never comes back.
    QTest::newRow("wrong client id")
        << "nobody-registered"
        << "" << false << "follows" << TSignInOutcome::TimedOut << "check the client id";
    QTest::newRow("wrong client secret")
        << kSecretClient << "not-the-secret" << false << "follows" << TSignInOutcome::WrongClientId
        << "does not accept the client id or its secret: invalid_client";
    QTest::newRow("timeout") << kPublicClient << "" << false << "silent" << TSignInOutcome::TimedOut
                             << "No answer from the browser within 2 seconds";
    QTest::newRow("cancel") << kPublicClient << "" << false << "cancel" << TSignInOutcome::Cancelled
                            << "Sign-in cancelled.";
    // Without SSL_CERT_FILE the service's authority is not one the system trusts.
    QTest::newRow("token endpoint not trusted")
        << kPublicClient << "" << false << "follows, untrusted" << TSignInOutcome::Failed
        << "Could not reach the token endpoint: SSL handshake failed";
  }
  void outcomes() {
    QFETCH(QString, client);
    QFETCH(QString, secret);
    QFETCH(bool, refuseConsent);
    QFETCH(QString, browser);
    QFETCH(TSignInOutcome, outcome);
    QFETCH(QString, text);
    tokens_->SetRefuseConsent(refuseConsent);
    const bool untrusted = browser.endsWith(", untrusted");
    if (untrusted) {
      browser.chop(QString(", untrusted").size());
      qunsetenv("SSL_CERT_FILE");
    }
    const auto trust_again = qScopeGuard([&] {
      if (untrusted) qputenv("SSL_CERT_FILE", ca_file_.toLocal8Bit());
    });
    // Long enough for a browser step on a loaded machine; short for the rows that wait it out.
    const auto deadline = browser == "follows" && outcome != TSignInOutcome::TimedOut ? 60s : 2s;
    TSignIn sign_in(Request(client, secret), deadline);
    TBrowserStandIn stand_in(ca_file_);
    sign_in.SetOpener([&](const QUrl& url) {
      if (browser == "follows") return stand_in.Open(url);
      stand_in.opened = url;
      if (browser == "cancel") QTimer::singleShot(0, &sign_in, &TSignIn::Cancel);
      return true;
    });
    const std::optional<TSignInResult> result = Run(sign_in);
    QVERIFY(result);
    QVERIFY2(result->Text.contains(text), qPrintable(result->Text));
    QCOMPARE(result->Outcome, outcome);
    QVERIFY(!sign_in.Running());
    // The authorization request asked for a code with an S256 challenge and a state.
    const QUrlQuery asked(stand_in.opened);
    QCOMPARE(asked.queryItemValue("code_challenge_method"), QString("S256"));
    QCOMPARE(asked.queryItemValue("code_challenge").size(), 43);
    QVERIFY(asked.queryItemValue("state").size() >= 22);
    QVERIFY(QUrl(asked.queryItemValue("redirect_uri", QUrl::FullyDecoded))
                .toString()
                .startsWith("http://127.0.0.1:"));
    if (!secret.isEmpty()) QVERIFY(!result->Text.contains(secret));
    if (outcome == TSignInOutcome::SignedIn) {
      QVERIFY(!result->RefreshToken.isEmpty());
      QVERIFY(!result->Text.contains(result->RefreshToken));
      QCOMPARE(result->SignedInAs, QString(kLogin));
      QCOMPARE(stand_in.loopback_status, 200);
      QVERIFY(stand_in.loopback_page.contains("You may close this window"));
      // The token was issued for the code whose verifier matched the challenge (the service
      // checks it), and it is a refresh token the service can use.
      QVERIFY(RefreshWorks(result->RefreshToken, client, secret));
    } else {
      QVERIFY(result->RefreshToken.isEmpty());
    }
  }

  // An answer to the loopback port with another state, or with none, is refused and the
  // sign-in goes on; the provider's own answer then completes it.
  void forgedRedirectRefused() {
    TSignIn sign_in(Request(kPublicClient, ""), 60s);
    TBrowserStandIn stand_in(ca_file_);
    sign_in.SetOpener([&](const QUrl& url) {
      stand_in.opened = url;
      return true;
    });
    std::optional<TSignInResult> result;
    connect(&sign_in, &TSignIn::Finished,
            [&](const TSignInResult& finished) { result = finished; });
    sign_in.Start();
    QVERIFY(sign_in.Running());
    QUrl forged = sign_in.RedirectUri();
    forged.setQuery("code=forged-code&state=another-state");
    QCOMPARE(ForgedAnswer(forged), 400);
    forged.setQuery("code=forged-code");
    QCOMPARE(ForgedAnswer(forged), 400);
    forged.setQuery("error=access_denied&state=another-state");
    QCOMPARE(ForgedAnswer(forged), 400);
    QVERIFY(sign_in.Running());
    QVERIFY(!result);

    stand_in.Open(stand_in.opened);
    QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), kWaitMs);
    QCOMPARE(result->Outcome, TSignInOutcome::SignedIn);
    // After the answer the port takes nothing more.
    QVERIFY(ForgedAnswer(sign_in.RedirectUri()) != 200);
  }

  // Connections to the loopback port that send nothing cannot keep the browser's out: each is
  // closed once its read deadline passed, and of more than the listener holds at once the oldest
  // gives way; the browser's redirect then completes the sign-in.
  void idleLoopbackConnectionsKeepNoBrowserOut() {
    TSignIn sign_in(Request(kPublicClient, ""), 60s);
    TBrowserStandIn stand_in(ca_file_);
    sign_in.SetOpener([&](const QUrl& url) {
      stand_in.opened = url;
      return true;
    });
    std::optional<TSignInResult> result;
    connect(&sign_in, &TSignIn::Finished,
            [&](const TSignInResult& finished) { result = finished; });
    sign_in.Start();
    const auto hold = [&](std::size_t count) {
      std::vector<std::unique_ptr<QTcpSocket>> idle;
      for (std::size_t i = 0; i < count; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->connectToHost(QHostAddress::LocalHost, sign_in.RedirectUri().port());
      }
      for (const auto& socket : idle)
        if (!socket->waitForConnected(kWaitMs)) return decltype(idle){};
      return idle;
    };
    const auto all_closed = [](const std::vector<std::unique_ptr<QTcpSocket>>& sockets) {
      for (const auto& socket : sockets)
        if (socket->state() != QAbstractSocket::UnconnectedState) return false;
      return true;
    };
    // A few idle ones: each closed at its deadline, the sign-in still waiting.
    const auto few = hold(3);
    QCOMPARE(few.size(), std::size_t{3});
    QTRY_VERIFY_WITH_TIMEOUT(all_closed(few), kWaitMs);
    QVERIFY(sign_in.Running());
    // More than the listener holds at once, held while the browser comes.
    const auto many = hold(kMaxLoopbackConnections + 4);
    QCOMPARE(many.size(), kMaxLoopbackConnections + 4);
    stand_in.Open(stand_in.opened);
    QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), kWaitMs);
    QCOMPARE(result->Outcome, TSignInOutcome::SignedIn);
    QCOMPARE(stand_in.loopback_status, 200);
    QTRY_VERIFY_WITH_TIMEOUT(all_closed(many), kWaitMs);
  }

  // Without a browser the sign-in gives the address to open by hand and waits for it; the
  // dialog's line shows it (selectable) with a button that copies it.
  void withoutABrowserTheAddressIsShown() {
    TSignIn sign_in(Request(kPublicClient, ""), 60s);
    sign_in.SetOpener([](const QUrl&) { return false; });
    QSignalSpy by_hand(&sign_in, &TSignIn::OpenByHand);
    std::optional<TSignInResult> result;
    connect(&sign_in, &TSignIn::Finished,
            [&](const TSignInResult& finished) { result = finished; });
    sign_in.Start();
    QCOMPARE(by_hand.size(), 1);
    QVERIFY(sign_in.Running());
    const QUrl address = by_hand.at(0).at(0).toUrl();
    QCOMPARE(QUrlQuery(address).queryItemValue("client_id"), QString(kPublicClient));
    // The user opens it in a browser on this computer.
    TBrowserStandIn stand_in(ca_file_);
    stand_in.Open(address);
    QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), kWaitMs);
    QCOMPARE(result->Outcome, TSignInOutcome::SignedIn);

    TfPOP3Account dialog(nullptr);
    dialog.SetBrowserOpener([](const QUrl&) { return false; });
    Control<QComboBox>(dialog, "cAuthentication").setCurrentIndex(1);
    auto& provider = Control<QComboBox>(dialog, "cProvider");
    provider.setCurrentIndex(provider.findText("Custom"));
    const QString url = QString::fromStdString(tokens_->url());
    Control<QLineEdit>(dialog, "eAuthorizeUrl").setText(url + "/authorize");
    Control<QLineEdit>(dialog, "eTokenUrl").setText(url + "/token");
    Control<QLineEdit>(dialog, "eClientId").setText(kPublicClient);
    dialog.show();
    auto& copy = Control<QPushButton>(dialog, "btnCopyAddress");
    QVERIFY(!copy.isVisible());
    Control<QPushButton>(dialog, "btnSignIn").click();
    auto& line = Control<QLabel>(dialog, "lblSignIn");
    QCOMPARE(line.text(), QString("No browser could be opened. To sign in, open this address in a "
                                  "browser on this computer:"));
    // The line grows to its whole text.
    QTRY_VERIFY(line.height() >= line.heightForWidth(line.width()));
    QVERIFY(line.textInteractionFlags() & Qt::TextSelectableByMouse);
    auto& address_box = Control<QLineEdit>(dialog, "eSignInAddress");
    QVERIFY(address_box.isVisible());
    QVERIFY(address_box.isReadOnly());
    const QString shown = address_box.text();
    QVERIFY2(shown.startsWith(url + "/authorize?"), qPrintable(shown));
    address_box.selectAll();
    QCOMPARE(address_box.selectedText(), shown);
    QVERIFY(copy.isVisible());
    copy.click();
    QCOMPARE(QGuiApplication::clipboard()->text(), shown);
    Control<QPushButton>(dialog, "btnSignIn").click();  // Cancel sign-in
    QCOMPARE(line.text(), QString("Sign-in cancelled."));
    QVERIFY(!copy.isVisible());
    QVERIFY(!address_box.isVisible());
    // Password chosen while a sign-in waits ends it: nothing is left waiting behind the hidden
    // rows, and OAuth 2.0 chosen again finds Sign in, not Cancel sign-in.
    Control<QPushButton>(dialog, "btnSignIn").click();
    QVERIFY(address_box.isVisible());
    auto& authentication = Control<QComboBox>(dialog, "cAuthentication");
    authentication.setCurrentIndex(static_cast<int>(TAuthentication::Password));
    authentication.setCurrentIndex(static_cast<int>(TAuthentication::OAuth2));
    QCOMPARE(line.text(), QString("Sign-in cancelled."));
    QCOMPARE(Control<QPushButton>(dialog, "btnSignIn").text(), QString("Si&gn in..."));
    QVERIFY(!address_box.isVisible());
  }

  // Endpoints that are not https are refused before anything is sent.
  void httpsOnly() {
    TSignInRequest request = Request(kPublicClient, "");
    request.TokenUrl.replace("https://", "http://");
    TSignIn sign_in(request, 60s);
    bool opened = false;
    sign_in.SetOpener([&](const QUrl&) { return opened = true; });
    const std::optional<TSignInResult> result = Run(sign_in);
    QVERIFY(result);
    QCOMPARE(result->Outcome, TSignInOutcome::Failed);
    QVERIFY2(result->Text.contains("https"), qPrintable(result->Text));
    QVERIFY(!opened);
  }

  // The mailbox dialog's Test of an OAuth 2.0 account first gets an access token for the
  // dialog's sign-in (the server here listens nowhere: what the line says after the token is the
  // connection's failure); a rotated refresh token replaces the dialog's, a refused one ends the
  // test with "sign in again", and without a sign-in the provider is not asked.
  void testGetsAnAccessToken_data() {
    QTest::addColumn<QString>("provider");
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("refreshes");
    QTest::newRow("token got") << "" << true << "Could not connect to 127.0.0.1" << 1;
    QTest::newRow("token rotated") << "rotates" << true << "Could not connect to 127.0.0.1" << 1;
    QTest::newRow("sign-in refused") << "refuses" << true << "sign in again" << 1;
    QTest::newRow("not signed in") << "" << false << "Not signed in" << 0;
  }
  void testGetsAnAccessToken() {
    QFETCH(QString, provider);
    QFETCH(bool, signedIn);
    QFETCH(QString, line);
    QFETCH(int, refreshes);
    TempRoot root;
    const IssuedTokens issued = tokens_->IssueTokens(kLogin, kPublicClient);
    tokens_->SetRotateRefreshTokens(provider == "rotates");
    tokens_->SetRefuseRefreshes(provider == "refuses");
    TPOP3Account account("{M-" + QString(QTest::currentDataTag()).toStdString() + "}");
    account.Name = "Work";
    account.Server = "127.0.0.1";
    account.Port = ClosedPort();
    account.Login = kLogin;
    account.Authentication = TAuthentication::OAuth2;
    account.OAuthProvider = TOAuthProvider::Custom;
    account.OAuthAuthorizeUrl = tokens_->url() + "/authorize";
    account.OAuthTokenUrl = tokens_->url() + "/token";
    account.OAuthClientId = kPublicClient;
    if (signedIn) account.OAuthRefreshToken = issued.refresh;
    TfPOP3Account dialog(nullptr);
    dialog.AddDestination("{D1}", "Home");
    dialog.LoadAccount(account);
    dialog.SetTimeout(5);
    dialog.show();
    const int before = tokens_->refreshes();
    auto* test = dialog.findChild<TAccountTest*>();
    QSignalSpy finished(test, &TAccountTest::Finished);
    Control<QPushButton>(dialog, "btnTest").click();
    QVERIFY(finished.wait(kWaitMs));
    const QString shown = Control<QLabel>(dialog, "lblTestResult").text();
    QVERIFY2(shown.contains(line), qPrintable(shown));
    QVERIFY(!shown.contains(QString::fromStdString(issued.refresh)));
    QCOMPARE(tokens_->refreshes() - before, refreshes);

    TPOP3Account saved(account.Key);
    dialog.StoreAccount(saved);
    if (provider == "rotates") {
      QVERIFY(saved.OAuthRefreshToken != issued.refresh);
      QVERIFY(RefreshWorks(QString::fromStdString(saved.OAuthRefreshToken), kPublicClient, ""));
    } else {
      QCOMPARE(saved.OAuthRefreshToken, signedIn ? issued.refresh : std::string());
    }
  }

  // An account dialog: OAuth 2.0 chosen with custom endpoints, signed in through the browser's
  // stand-in, OK, and the window's OK; the store then holds the OAuth 2.0 values and the refresh
  // token of the sign-in, which the token endpoint takes.
  void dialogSignsInAndSaves_data() {
    QTest::addColumn<bool>("mailbox");
    QTest::newRow("mailbox") << true;
    QTest::newRow("destination") << false;
  }
  void dialogSignsInAndSaves() {
    QFETCH(bool, mailbox);
    TempRoot root;
    TMessageScript messages;
    StoreSetup([](TSetup& setup) {
      AddDestination(setup, "{D1}", "Home", "home@example.org", "smtp.example.org");
    });
    const QString url = QString::fromStdString(tokens_->url());
    auto window = std::make_unique<TfMain>(QString::fromStdString(root.path()));
    window->show();
    Control<QTabWidget>(*window, "pgMain").setCurrentIndex(mailbox ? 1 : 0);
    TBrowserStandIn stand_in(ca_file_);
    QString signed_in_line;
    bool password_enabled = true;
    WhenModal([&](QDialog& dialog) {
      if (auto* pop3 = dynamic_cast<TfPOP3Account*>(&dialog)) {
        pop3->SetBrowserOpener([&](const QUrl& at) { return stand_in.Open(at); });
        Control<QComboBox>(dialog, "cSMTP").setCurrentIndex(0);
      } else {
        dynamic_cast<TfSMTPAccount&>(dialog).SetBrowserOpener(
            [&](const QUrl& at) { return stand_in.Open(at); });
        Control<QLineEdit>(dialog, "eEMail").setText(kLogin);
      }
      Control<QLineEdit>(dialog, "eName").setText("Work");
      Control<QComboBox>(dialog, "cServer").setEditText("mail.example.org");
      Control<QLineEdit>(dialog, "eLogin").setText(kLogin);
      Control<QComboBox>(dialog, "cAuthentication").setCurrentIndex(1);
      password_enabled = Control<QLineEdit>(dialog, "ePassword").isEnabled();
      auto& provider = Control<QComboBox>(dialog, "cProvider");
      provider.setCurrentIndex(provider.findText("Custom"));
      Control<QLineEdit>(dialog, "eAuthorizeUrl").setText(url + "/authorize");
      Control<QLineEdit>(dialog, "eTokenUrl").setText(url + "/token");
      Control<QLineEdit>(dialog, "eScopes").setText("mail offline_access");
      Control<QLineEdit>(dialog, "eClientId").setText(kSecretClient);
      Control<QLineEdit>(dialog, "eClientSecret").setText(kClientSecret);
      auto* boxes = dialog.findChild<TOAuthBoxes*>();
      connect(boxes, &TOAuthBoxes::SignInFinished, &dialog, [&](const TSignInResult& result) {
        signed_in_line = Control<QLabel>(dialog, "lblSignIn").text();
        if (result.Outcome == TSignInOutcome::SignedIn)
          Control<QPushButton>(dialog, "btnOK").click();
        else
          dialog.reject();
      });
      Control<QPushButton>(dialog, "btnSignIn").click();
    });
    Control<QPushButton>(*window, mailbox ? "btnAddPOP" : "btnAddSMTP").click();
    QCOMPARE(signed_in_line, QString("Signed in as joe@example.org."));
    QVERIFY(!password_enabled);
    QVERIFY(messages.shown.isEmpty());
    Control<QPushButton>(*window, "btnOK").click();

    TSetup stored;
    stored.Load();
    const TMailAccount* work = nullptr;
    std::string login, password, kind_key;
    for (const TPOP3Account& account : stored.POP3Accounts)
      if (account.Name == "Work") {
        work = &account;
        login = account.Login;
        password = account.Password;
        kind_key = kPOP3AccountsKey;
      }
    for (const TSMTPAccount& account : stored.SMTPAccounts)
      if (account.Name == "Work") {
        work = &account;
        login = account.Login;
        password = account.Password;
        kind_key = kSMTPAccountsKey;
      }
    QVERIFY(work);
    QCOMPARE(kind_key, std::string(mailbox ? kPOP3AccountsKey : kSMTPAccountsKey));
    QCOMPARE(work->Authentication, TAuthentication::OAuth2);
    QCOMPARE(work->OAuthProvider, TOAuthProvider::Custom);
    QCOMPARE(work->OAuthAuthorizeUrl, url.toStdString() + "/authorize");
    QCOMPARE(work->OAuthTokenUrl, url.toStdString() + "/token");
    QCOMPARE(work->OAuthScopes, std::string("mail offline_access"));
    QCOMPARE(work->OAuthClientId, std::string(kSecretClient));
    QCOMPARE(work->OAuthClientSecret, std::string(kClientSecret));
    QCOMPARE(login, std::string(kLogin));
    QVERIFY(password.empty());
    QVERIFY(!work->Disabled);
    QVERIFY(RefreshWorks(QString::fromStdString(work->OAuthRefreshToken), kSecretClient,
                         kClientSecret));
    // Neither the token nor the secret is stored as it is.
    platform::Registry registry;
    QVERIFY(registry.OpenKeyReadOnly(kind_key + "\\" + work->Key));
    const std::optional<platform::RegValue> token = registry.ReadValue(kValOAuthRefreshToken);
    const std::optional<platform::RegValue> secret = registry.ReadValue(kValOAuthClientSecret);
    QVERIFY(token && secret);
    QVERIFY(token->data.find(work->OAuthRefreshToken) == std::string::npos);
    QVERIFY(secret->data.find(kClientSecret) == std::string::npos);
  }
};

QTEST_MAIN(TSignInTest)
#include "sign_in_test.moc"
