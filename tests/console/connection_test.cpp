// The account dialogs' Test: its sentences without a server, the dialogs against real Dovecot
// and SMTP servers (the values as typed, not saved), an OAuth 2.0 account's Test against servers
// that take tokens from the test token service, and a Cancel that ends the wait while the server
// says nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>

#include "console/f_POP3Account.h"
#include "console/f_SMTPAccount.h"
#include "console/u_AccountBoxes.h"
#include "console/u_AccountTest.h"
#include "service/net/net_errors.h"
#include "tests/console/console_test_support.h"
#include "tests/support/fake_server.h"
#include "tests/support/real_servers.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_ca.h"
#include "tests/support/token_service.h"

using namespace kestrin;
using namespace kestrin::testing;

namespace {

// A test needing a real server fails under CI when it is missing, and is skipped elsewhere.
#define REQUIRE_SERVER(Server)                                           \
  if (const std::string missing = Server::Missing(); !missing.empty()) { \
    if (InCi()) QFAIL(missing.c_str());                                  \
    QSKIP(missing.c_str());                                              \
  }

// A loopback port nothing listens on: bound by the system's choice, then given up.
std::uint16_t ClosedPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(s);
  return ntohs(address.sin_port);
}

// A message of about `size` bytes as the mailbox holds it.
std::string Message(int number, std::size_t size) {
  std::string text = "From: a@example.org\r\nSubject: " + std::to_string(number) + "\r\n\r\n";
  while (text.size() + 50 < size) text += std::string(48, 'x') + "\r\n";
  return text;
}

// The application registered with the test token service.
constexpr char kOAuthClient[] = "kestrin-test-app";

// Where a dialog's Test should reach and what it should find there.
struct TTarget {
  QString server = "127.0.0.1";
  int port = 0;
  int security = 0;  // the Security box's index
  std::string fingerprint;
  QString login;
  QString password;
};

// Clicks the dialog's OK and gives the captions of the boxes it showed, in order.
QStringList CaptionsOnOK(QDialog& dialog, const TMessageScript& messages) {
  Control<QPushButton>(dialog, "btnOK").click();
  QStringList shown;
  for (const TMessageRequest& box : messages.shown) shown << box.caption;
  return shown;
}

}  // namespace

class TConnectionTest : public QObject {
  Q_OBJECT

 private:
  // Fills a dialog with a stored account that points elsewhere (with what `stored` adds to it),
  // then types the target into its boxes: what Test uses is what the dialog shows, the stored
  // password where the box was not changed.
  std::unique_ptr<QDialog> Dialog(const QString& form, const TTarget& target,
                                  const std::string& stored_password,
                                  const std::function<void(TMailAccount&)>& stored = {}) {
    std::unique_ptr<QDialog> dialog;
    if (form == "pop3") {
      auto pop3 = std::make_unique<TfPOP3Account>(nullptr);
      TPOP3Account account("{M}");
      account.Server = "pop.example.invalid";
      account.Login = "nobody";
      account.Password = stored_password;
      account.Fingerprint = target.fingerprint;
      if (stored) stored(account);
      pop3->LoadAccount(account);
      pop3->SetTimeout(kTimeout);
      dialog = std::move(pop3);
    } else {
      auto smtp = std::make_unique<TfSMTPAccount>(nullptr);
      TSMTPAccount account("{D}");
      account.Server = "smtp.example.invalid";
      account.Password = stored_password;
      account.Fingerprint = target.fingerprint;
      if (stored) stored(account);
      smtp->LoadAccount(account);
      smtp->SetTimeout(kTimeout);
      dialog = std::move(smtp);
    }
    Control<QComboBox>(*dialog, "cServer").setEditText(target.server);
    Control<QComboBox>(*dialog, "cSecurity").setCurrentIndex(target.security);
    Control<QSpinBox>(*dialog, "sePort").setValue(target.port);
    Control<QLineEdit>(*dialog, "eLogin").setText(target.login);
    if (!target.password.isNull())
      Control<QLineEdit>(*dialog, "ePassword").setText(target.password);
    dialog->show();
    return dialog;
  }

  // Seconds each reply may take: long enough for a loaded machine, short enough that a thread
  // left waiting on a silent server ends soon after Cancel.
  static constexpr int kTimeout = 5;

 private slots:
  void sentences_data() {
    QTest::addColumn<int>("messages");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<bool>("secured");
    QTest::addColumn<QString>("expected");
    QTest::newRow("megabytes") << 12 << qint64(3565158) << false
                               << "Logged in: 12 messages, 3.4 MB";
    QTest::newRow("one") << 1 << qint64(1) << false << "Logged in: 1 message, 1 byte";
    QTest::newRow("empty") << 0 << qint64(0) << false << "Logged in: 0 messages, 0 bytes";
    QTest::newRow("just under a kilobyte")
        << 3 << qint64(1023) << false << "Logged in: 3 messages, 1023 bytes";
    QTest::newRow("over TLS, kilobytes")
        << 2 << qint64(1536) << true << "Logged in over TLS: 2 messages, 1.5 KB";
    QTest::newRow("gigabytes") << 900 << (qint64(5) << 30) << false
                               << "Logged in: 900 messages, 5.0 GB";
  }
  void sentences() {
    QFETCH(int, messages);
    QFETCH(qint64, bytes);
    QFETCH(bool, secured);
    QFETCH(QString, expected);
    QCOMPARE(MailboxSummary(messages, bytes, secured), expected);
  }

  void failures() {
    const QString server = "pop.example.org:110";
    QCOMPARE(TestFailureText(ESocketError(ECONNREFUSED, "pop.example.org:110"), server),
             QString("Could not connect to pop.example.org:110: The other side refused the "
                     "connection."));
    QCOMPARE(
        TestFailureText(EProtocolError("POP3", "-ERR [AUTH] Authentication failed.", 500), server),
        QString("The server refused: -ERR [AUTH] Authentication failed."));
    // Nothing was refused: the client found no login it speaks among what the server offers.
    QCOMPARE(TestFailureText(EProtocolError("POP3",
                                            "pop.example.org:110 offers no OAuth login (SASL "
                                            "OAUTHBEARER or XOAUTH2)",
                                            0),
                             server),
             QString("pop.example.org:110 offers no OAuth login (SASL OAUTHBEARER or XOAUTH2)"));
    QCOMPARE(TestFailureText(EConvertError("HTT"), server),
             QString("pop.example.org:110 does not answer as a mail server: 'HTT' is not a "
                     "valid integer value"));
    QCOMPARE(TestFailureText(ETimeoutError("Timed out after 5 s waiting for "
                                           "pop.example.org:110"),
                             server),
             QString("Timed out after 5 s waiting for pop.example.org:110"));
  }

  // Test against real servers, through the dialog: the sentence it ends with, the busy cursor
  // and the button's caption while it runs, both restored after.
  void testButton_data() {
    QTest::addColumn<QString>("form");
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("expected");
    QTest::newRow("mailbox") << "pop3"
                             << "dovecot"
                             << "^Logged in: 2 messages, 1\\.\\d KB$";
    QTest::newRow("mailbox over TLS, pinned") << "pop3"
                                              << "dovecot tls"
                                              << "^Logged in over TLS: 2 messages, 1\\.\\d KB$";
    QTest::newRow("mailbox, wrong password")
        << "pop3"
        << "dovecot wrong password"
        << "^The server refused: -ERR \\[AUTH\\] Authentication failed\\.";
    QTest::newRow("mailbox, connection refused")
        << "pop3"
        << "closed port"
        << "^Could not connect to 127\\.0\\.0\\.1:\\d+: The other side refused the connection\\.$";
    QTest::newRow("destination") << "smtp"
                                 << "smtp"
                                 << "^Connected: 220 \\S.*$";
    QTest::newRow("destination over TLS with a login")
        << "smtp"
        << "smtp tls"
        << "^Connected over TLS: 220 \\S.*, logged in as \\S+\\.$";
    QTest::newRow("destination with STARTTLS and a login")
        << "smtp"
        << "smtp starttls"
        << "^Connected over TLS: 220 \\S.*, logged in as \\S+\\.$";
    QTest::newRow("destination, login refused")
        << "smtp"
        << "smtp tls wrong password"
        << "^The server refused: Login as \\S+ to .* refused: 535";
    QTest::newRow("destination stopped")
        << "smtp"
        << "smtp stopped"
        << "^Could not connect to 127\\.0\\.0\\.1:\\d+: The other side refused the connection\\.$";
  }
  void testButton() {
    QFETCH(QString, form);
    QFETCH(QString, server);
    QFETCH(QString, expected);
    TestCertificates certificates;
    const TestCertificate certificate = certificates.Issue({"127.0.0.1", "127.0.0.2"});
    std::optional<DovecotServer> pop3;
    std::optional<SmtpServer> smtp;
    TTarget target;
    std::string stored_password;
    if (server.startsWith("dovecot")) {
      REQUIRE_SERVER(DovecotServer);
      pop3.emplace();
      pop3->AddMessage(Message(1, 700));
      pop3->AddMessage(Message(2, 900));
      target.login = QString::fromStdString(pop3->user());
      // The stored password is the right one; a password typed into the box replaces it.
      stored_password = pop3->password();
      if (server.endsWith("wrong password")) target.password = "Wrong-1";
      if (server.endsWith("tls")) {
        pop3->StartSecure(certificate);
        target.server = QString::fromStdString(pop3->address());
        target.security = static_cast<int>(TSecurity::Tls);
        target.port = pop3->tls_port();
        target.fingerprint = certificate.fingerprint;
      } else {
        pop3->Start();
        target.port = pop3->port();
      }
    } else if (server.startsWith("smtp")) {
      REQUIRE_SERVER(SmtpServer);
      smtp.emplace();
      if (server.contains("tls")) {
        const bool starttls = server.contains("starttls");
        smtp->StartSecure(certificate, starttls ? SmtpTls::StartTls : SmtpTls::OnConnect);
        target.security = static_cast<int>(starttls ? TSecurity::StartTls : TSecurity::Tls);
        target.fingerprint = certificate.fingerprint;
        target.login = QString::fromStdString(smtp->login());
        stored_password = smtp->password();
        if (server.endsWith("wrong password")) target.password = "Wrong-1";
      } else {
        smtp->Start();
      }
      target.port = smtp->port();
      if (server.endsWith("stopped")) smtp->Stop();
    } else {
      target.port = ClosedPort();
    }

    const auto dialog = Dialog(form, target, stored_password);
    auto& test = Control<QPushButton>(*dialog, "btnTest");
    auto& result = Control<QLabel>(*dialog, "lblTestResult");
    QSignalSpy finished(dialog->findChild<TAccountTest*>(), &TAccountTest::Finished);
    test.click();
    QVERIFY(QApplication::overrideCursor());
    QCOMPARE(QApplication::overrideCursor()->shape(), Qt::BusyCursor);
    QCOMPARE(test.text(), QString("Cancel &test"));
    QCOMPARE(result.text(), QString("Testing %1:%2...").arg(target.server).arg(target.port));
    // Dovecot delays its answer to a wrong password; every reply may take kTimeout.
    QVERIFY(finished.wait(60000));
    QVERIFY2(QRegularExpression(expected).match(result.text()).hasMatch(),
             qPrintable(result.text()));
    QCOMPARE(finished.at(0).at(0).toString(), result.text());
    QCOMPARE(test.text(), QString("&Test"));
    QVERIFY(!QApplication::overrideCursor());
    if (pop3) QCOMPARE(pop3->Mailbox().size(), std::size_t{2});  // a test takes nothing
    if (smtp) QVERIFY(smtp->Messages().empty());
  }

  // The Test of a mailbox that leaves its mail on the server, against a server without unique
  // ids (UIDL), says that mail cannot be left there; a mailbox that deletes its mail is told
  // nothing of it.
  void testOfAMailboxThatKeepsMail_data() {
    QTest::addColumn<bool>("keeps");
    QTest::newRow("leaves mail on the server") << true;
    QTest::newRow("deletes what it forwards") << false;
  }
  void testOfAMailboxThatKeepsMail() {
    QFETCH(bool, keeps);
    FakeServer server(
        {{Send("+OK ready\r\n"), Expect("USER joe"), Send("+OK\r\n"), Expect("PASS secret"),
          Send("+OK\r\n"), Expect("LIST"), Send("+OK\r\n.\r\n"), Expect("UIDL"),
          Send("-ERR not supported\r\n"), Expect("QUIT"), Send("+OK bye\r\n")}});
    TTarget target;
    target.port = server.port();
    target.login = "joe";
    const auto dialog = Dialog("pop3", target, "secret", [&](TMailAccount& account) {
      static_cast<TPOP3Account&>(account).Keep.LeaveOnServer = keeps;
    });
    QSignalSpy finished(dialog->findChild<TAccountTest*>(), &TAccountTest::Finished);
    Control<QPushButton>(*dialog, "btnTest").click();
    QVERIFY(finished.wait(60000));
    const QString result = Control<QLabel>(*dialog, "lblTestResult").text();
    QVERIFY2(result.startsWith("Logged in: 0 messages, 0 bytes"), qPrintable(result));
    QCOMPARE(result.contains("the server gives no unique ids (UIDL), so messages cannot be left "
                             "on it"),
             keeps);
  }

  // Test of an OAuth 2.0 account, through the dialog, against servers that take tokens: Dovecot
  // asking the token service about each one, and (as root) Postfix taking AUTH through that
  // Dovecot. The dialog's sign-in gets an access token that logs in; a sign-in revoked at the
  // provider ends the test with what to do before any server is asked; an access token the
  // server no longer takes (it ran out early) is not offered again by the next Test.
  void oauthTestButton_data() {
    QTest::addColumn<QString>("form");
    QTest::addColumn<QString>("signIn");
    QTest::addColumn<QString>("expected");
    const QString revoked =
        "^The sign-in of kestrin is no longer valid \\(Token has been expired or revoked\\.\\): "
        "sign in again in the account's dialog$";
    const QString mailbox = "^Logged in over TLS: 1 message, \\d+ bytes$";
    const QString destination = "^Connected over TLS: 220 \\S.*, logged in as kestrin\\.$";
    QTest::newRow("mailbox") << "pop3"
                             << "valid" << mailbox;
    QTest::newRow("mailbox, sign-in revoked") << "pop3"
                                              << "revoked" << revoked;
    QTest::newRow("mailbox, access token ran out") << "pop3"
                                                   << "access token ran out" << mailbox;
    QTest::newRow("destination") << "smtp"
                                 << "valid" << destination;
    QTest::newRow("destination, sign-in revoked") << "smtp"
                                                  << "revoked" << revoked;
    QTest::newRow("destination, access token ran out") << "smtp"
                                                       << "access token ran out" << destination;
  }
  void oauthTestButton() {
    QFETCH(QString, form);
    QFETCH(QString, signIn);
    QFETCH(QString, expected);
    REQUIRE_SERVER(DovecotServer);
    if (form == "smtp") REQUIRE_SERVER(PostfixServer);
    // Where a refresh token the provider rotated would be written.
    TempRoot root;
    TestCertificates certificates;
    // Dovecot listens on 127.0.0.2, Postfix and the token service on 127.0.0.1.
    const TestCertificate certificate = certificates.Issue({"127.0.0.1", "127.0.0.2"});
    // The token client and the mail clients trust the test authority as they would a public one.
    ScopedTrust trust(certificates.ca_file());
    TokenService tokens;
    tokens.Start(certificate);
    tokens.RegisterClient(kOAuthClient);
    DovecotServer dovecot;
    dovecot.AddMessage(Message(1, 700));
    dovecot.StartWithOAuth(certificate, {tokens.url() + "/introspect", certificates.ca_file()});
    std::optional<PostfixServer> postfix;
    TTarget target;
    target.login = QString::fromStdString(dovecot.user());
    target.security = static_cast<int>(TSecurity::StartTls);
    if (form == "pop3") {
      target.server = QString::fromStdString(dovecot.address());
      target.port = dovecot.port();
    } else {
      postfix.emplace();
      postfix->StartWithDovecotAuth(certificate, dovecot.auth_socket());
      target.port = postfix->port();
    }
    const IssuedTokens issued = tokens.IssueTokens(dovecot.user(), kOAuthClient);
    const auto dialog = Dialog(form, target, "", [&](TMailAccount& account) {
      account.Authentication = TAuthentication::OAuth2;
      account.OAuthProvider = TOAuthProvider::Custom;
      account.OAuthAuthorizeUrl = tokens.url() + "/authorize";
      account.OAuthTokenUrl = tokens.url() + "/token";
      account.OAuthClientId = kOAuthClient;
      account.OAuthRefreshToken = issued.refresh;
    });
    auto& result = Control<QLabel>(*dialog, "lblTestResult");
    QSignalSpy finished(dialog->findChild<TAccountTest*>(), &TAccountTest::Finished);
    const auto test = [&] {
      Control<QPushButton>(*dialog, "btnTest").click();
      return finished.wait(60000);
    };
    if (signIn == "access token ran out") {
      QVERIFY(test());
      QVERIFY2(QRegularExpression(expected).match(result.text()).hasMatch(),
               qPrintable(result.text()));
      tokens.ExpireAccessTokens();
    }
    if (signIn == "revoked") tokens.Revoke(issued.refresh);
    const int refreshes = tokens.refreshes();
    const int introspections = tokens.introspections();
    QVERIFY(test());
    QVERIFY2(QRegularExpression(expected).match(result.text()).hasMatch(),
             qPrintable(result.text()));
    QCOMPARE(tokens.refreshes() - refreshes, 1);
    if (signIn == "revoked")
      QCOMPARE(tokens.introspections(), introspections);
    else
      QVERIFY(tokens.introspections() > introspections);
    for (const std::string& token : {issued.access, issued.refresh})
      QVERIFY(!result.text().contains(QString::fromStdString(token)));
    QCOMPARE(Control<QPushButton>(*dialog, "btnTest").text(), QString("&Test"));
    QVERIFY(!QApplication::overrideCursor());
    QCOMPARE(dovecot.Mailbox().size(), std::size_t{1});  // a test takes nothing
    if (postfix) QVERIFY(postfix->Messages().empty());
  }

  // What a server says is shown as text: the line never reads markup, control bytes show as
  // "\xHH". A pin the session could not check (Security None) is noted after the sentence.
  void serverTextAndPins_data() {
    QTest::addColumn<QString>("form");
    QTest::addColumn<QByteArray>("greeting");  // empty: nothing listens on the port
    QTest::addColumn<int>("security");
    QTest::addColumn<QString>("fingerprint");
    QTest::addColumn<QString>("ending");  // how the line ends
    const QString note = " (the stored fingerprint was not checked: a pin needs TLS)";
    QTest::newRow("markup and control bytes")
        << "pop3"
        << QByteArray(
               "-ERR <b>busy</b> <img src=x> \x1b[2J\x1b]0;owned\x07 \x9b"
               "31m\r\n")
        << 0 << ""
        << "The server refused: -ERR <b>busy</b> <img src=x> \\x1b[2J\\x1b]0;owned\\x07 \\x9b31m";
    QTest::newRow("mailbox pinned without TLS")
        << "pop3" << QByteArray("-ERR busy\r\n") << 0 << "AB:CD"
        << "The server refused: -ERR busy" + note;
    QTest::newRow("mailbox pinned with TLS") << "pop3" << QByteArray() << 2 << "AB:CD"
                                             << "refused the connection.";
    QTest::newRow("destination pinned without TLS") << "smtp" << QByteArray() << 0 << "AB:CD"
                                                    << "refused the connection." + note;
    QTest::newRow("destination unpinned") << "smtp" << QByteArray() << 0 << ""
                                          << "refused the connection.";
  }
  void serverTextAndPins() {
    QFETCH(QString, form);
    QFETCH(QByteArray, greeting);
    QFETCH(int, security);
    QFETCH(QString, fingerprint);
    QFETCH(QString, ending);
    std::optional<FakeServer> server;
    if (!greeting.isEmpty()) server.emplace(std::vector<Script>{{Send(greeting.toStdString())}});
    TTarget target;
    target.port = server ? server->port() : ClosedPort();
    target.security = security;
    target.fingerprint = fingerprint.toStdString();
    target.login = "joe";
    const auto dialog = Dialog(form, target, "secret");
    auto& result = Control<QLabel>(*dialog, "lblTestResult");
    QCOMPARE(result.textFormat(), Qt::PlainText);
    QSignalSpy finished(dialog->findChild<TAccountTest*>(), &TAccountTest::Finished);
    Control<QPushButton>(*dialog, "btnTest").click();
    QVERIFY(finished.wait(60000));
    QVERIFY2(result.text().endsWith(ending), qPrintable(result.text()));
    QVERIFY2(result.text().count("fingerprint") == ending.count("fingerprint"),
             qPrintable(result.text()));
  }

  // OK's questions on how the server is reached, in order: a fingerprint box that holds none is
  // refused; an OAuth 2.0 token without TLS is refused off loopback; a pin with Security None
  // asks; a password with Security None asks ("The password goes over the network in plain
  // text"). A No or a refusal keeps the dialog open with the focus on the box to change.
  // "answers" are the answers given in order; "asked" the captions of the boxes shown.
  void connectionQuestionsOnOK_data() {
    QTest::addColumn<QString>("form");
    QTest::addColumn<QString>("server");
    QTest::addColumn<int>("security");
    QTest::addColumn<QString>("fingerprint");
    QTest::addColumn<bool>("oauth");
    QTest::addColumn<QString>("answers");  // "y" and "n", one a question
    QTest::addColumn<QStringList>("asked");
    QTest::addColumn<QString>("focus");  // empty: saved
    const QString pin = QString(64, 'a');
    const QString pin_box = "Pin needs TLS";
    const QString plain = "Password in plain text";
    for (const QString form : {"pop3", "smtp"}) {
      const auto row = [&](const char* name) -> QTestData& {
        return QTest::addRow("%s %s", qPrintable(form), name);
      };
      row("pinned, None, saved all the same")
          << form << "127.0.0.1" << 0 << pin << false << "yy" << QStringList{pin_box, plain} << "";
      row("pinned, None, not saved")
          << form << "127.0.0.1" << 0 << pin << false << "n" << QStringList{pin_box} << "cSecurity";
      row("pinned, None, password not sent in plain text")
          << form << "127.0.0.1" << 0 << pin << false << "yn" << QStringList{pin_box, plain}
          << "cSecurity";
      row("pinned, STARTTLS") << form << "127.0.0.1" << 1 << pin << false << "" << QStringList{}
                              << "";
      row("pinned, TLS") << form << "127.0.0.1" << 2 << pin << false << "" << QStringList{} << "";
      row("pinned with separators and in lower case, TLS")
          << form << "127.0.0.1" << 2 << "ab:" + QString(62, 'c') << false << "" << QStringList{}
          << "";
      row("unpinned, None") << form << "127.0.0.1" << 0 << "" << false << "y" << QStringList{plain}
                            << "";
      row("not a fingerprint") << form << "127.0.0.1" << 2 << "AB:CD" << false << ""
                               << QStringList{"Data incomplete"} << "eFingerprint";
      row("OAuth 2.0, None, off loopback") << form << "mail.example.org" << 0 << "" << true << ""
                                           << QStringList{"Token needs TLS"} << "cSecurity";
      row("OAuth 2.0, None, on loopback")
          << form << "127.0.0.1" << 0 << "" << true << "" << QStringList{} << "";
      row("OAuth 2.0, TLS") << form << "mail.example.org" << 2 << "" << true << "" << QStringList{}
                            << "";
    }
  }
  void connectionQuestionsOnOK() {
    QFETCH(QString, form);
    QFETCH(QString, server);
    QFETCH(int, security);
    QFETCH(QString, fingerprint);
    QFETCH(bool, oauth);
    QFETCH(QString, answers);
    QFETCH(QStringList, asked);
    QFETCH(QString, focus);
    TMessageScript messages;
    for (const QChar answer : answers)
      messages.Answer(answer == 'y' ? QMessageBox::Yes : QMessageBox::No);
    TTarget target;
    target.server = server;
    target.port = 1;
    target.security = security;
    target.login = "joe";
    const auto dialog = Dialog(form, target, "secret", [&](TMailAccount& account) {
      if (!oauth) return;
      account.Authentication = TAuthentication::OAuth2;
      account.OAuthProvider = TOAuthProvider::Google;
      account.OAuthClientId = "app";
      account.OAuthRefreshToken = "signed-in";
    });
    Control<QLineEdit>(*dialog, "eFingerprint").setText(fingerprint);
    Control<QLineEdit>(*dialog, "eName").setText("Account");
    if (auto* pop3 = qobject_cast<TfPOP3Account*>(dialog.get())) {
      pop3->AddDestination("{D}", "Destination");
      Control<QComboBox>(*dialog, "cSMTP").setCurrentIndex(0);
    } else {
      Control<QLineEdit>(*dialog, "eEMail").setText("joe@example.net");
    }
    QVERIFY(QTest::qWaitForWindowActive(dialog.get()));
    QSignalSpy accepted(dialog.get(), &QDialog::accepted);
    QCOMPARE(CaptionsOnOK(*dialog, messages), asked);
    for (const TMessageRequest& box : messages.shown) {
      if (box.caption == "Pin needs TLS") QVERIFY(box.text.contains("Security None"));
      if (box.caption == "Password in plain text")
        QVERIFY(box.text.startsWith("The password goes over the network in plain text"));
    }
    QCOMPARE(accepted.count(), focus.isEmpty() ? 1 : 0);
    if (!focus.isEmpty()) {
      QCOMPARE(QApplication::focusWidget()->objectName(), focus);
      return;
    }
    // The fingerprint saved is the box's, as 64 upper-case hex digits.
    std::string stored;
    if (auto* pop3 = qobject_cast<TfPOP3Account*>(dialog.get())) {
      TPOP3Account account("{M}");
      pop3->StoreAccount(account);
      stored = account.Fingerprint;
    } else {
      TSMTPAccount account("{D}");
      qobject_cast<TfSMTPAccount*>(dialog.get())->StoreAccount(account);
      stored = account.Fingerprint;
    }
    QCOMPARE(QString::fromStdString(stored), fingerprint.remove(':').toUpper());
  }

  // A destination with no login does not authenticate, so its password never goes over the
  // network: Security None asks about plain text only when there is a login to send it with.
  void plainTextAskedOnlyWhenADestinationLogsIn_data() {
    QTest::addColumn<QString>("login");
    QTest::addColumn<QStringList>("asked");
    QTest::newRow("with a login") << "joe" << QStringList{"Password in plain text"};
    QTest::newRow("without a login") << "" << QStringList{};
  }
  void plainTextAskedOnlyWhenADestinationLogsIn() {
    QFETCH(QString, login);
    QFETCH(QStringList, asked);
    TMessageScript messages;
    messages.Answer(QMessageBox::Yes);
    TTarget target;
    target.server = "127.0.0.1";
    target.port = 1;
    target.security = 0;
    target.login = login;
    const auto dialog = Dialog("smtp", target, "secret");
    Control<QLineEdit>(*dialog, "eName").setText("Account");
    Control<QLineEdit>(*dialog, "eEMail").setText("joe@example.net");
    QVERIFY(QTest::qWaitForWindowActive(dialog.get()));
    QSignalSpy accepted(dialog.get(), &QDialog::accepted);
    QCOMPARE(CaptionsOnOK(*dialog, messages), asked);
    QCOMPARE(accepted.count(), 1);
  }

  // A Test that meets a certificate it does not trust offers to trust exactly that one: Yes
  // fills the Fingerprint box with it (and says what that means), and the next Test gets through
  // the handshake with it; No leaves the box as it was. An account pinned to another
  // certificate is told that the server's is not the pinned one, and both are named.
  void trustTheRefusedCertificate_data() {
    QTest::addColumn<QString>("form");
    QTest::addColumn<bool>("yes");
    QTest::addColumn<QString>("pinned");
    const QString other(64, 'a');
    QTest::newRow("mailbox, trusted") << "pop3" << true << "";
    QTest::newRow("mailbox, not trusted") << "pop3" << false << "";
    QTest::newRow("destination, trusted") << "smtp" << true << "";
    QTest::newRow("mailbox pinned to another, trusted") << "pop3" << true << other;
    QTest::newRow("destination pinned to another, not trusted") << "smtp" << false << other;
  }
  void trustTheRefusedCertificate() {
    QFETCH(QString, form);
    QFETCH(bool, yes);
    QFETCH(QString, pinned);
    TestCertificates certificates;
    const TestCertificate certificate = certificates.SelfSigned({"127.0.0.1"});
    const std::string busy = form == "pop3" ? "-ERR busy\r\n" : "554 busy\r\n";
    FakeServer server({{StartTls(certificate)}, {StartTls(certificate), Send(busy), Hangup()}});
    TMessageScript messages;
    messages.Answer(yes ? QMessageBox::Yes : QMessageBox::No);
    TTarget target;
    target.port = server.port();
    target.security = static_cast<int>(TSecurity::Tls);
    target.login = "joe";
    target.fingerprint = pinned.toStdString();
    const auto dialog = Dialog(form, target, "secret");
    auto& result = Control<QLabel>(*dialog, "lblTestResult");
    auto& box = Control<QLineEdit>(*dialog, "eFingerprint");
    const QString box_before = box.text();
    QSignalSpy finished(dialog->findChild<TAccountTest*>(), &TAccountTest::Finished);
    Control<QPushButton>(*dialog, "btnTest").click();
    QVERIFY(finished.wait(60000));
    if (pinned.isEmpty())
      QVERIFY2(result.text().contains("is not trusted"), qPrintable(result.text()));
    // The whole sentence shows, the fingerprint included, and can be selected.
    QVERIFY(result.text().contains(QString::fromStdString(certificate.fingerprint)));
    QVERIFY(result.wordWrap());
    QVERIFY(result.textInteractionFlags() & Qt::TextSelectableByMouse);
    // The line grew to the height its text needs at its width: nothing is cut off.
    QTRY_VERIFY2(result.height() >= result.heightForWidth(result.width()),
                 qPrintable(QStringLiteral("%1 < %2")
                                .arg(result.height())
                                .arg(result.heightForWidth(result.width()))));
    QVERIFY(result.height() > result.fontMetrics().height() * 2);
    QVERIFY(dialog->rect().contains(result.geometry()));
    QCOMPARE(messages.shown.size(), 1);
    QCOMPARE(messages.shown.first().caption, QString("Trust this certificate?"));
    QVERIFY(messages.shown.first().text.contains(FingerprintText(certificate.fingerprint)));
    QVERIFY(messages.shown.first().text.contains(kFingerprintMeaning));
    const QString offer = messages.shown.first().text;
    QCOMPARE(offer.contains("another certificate than the one pinned"), !pinned.isEmpty());
    QCOMPARE(offer.contains("does not trust"), pinned.isEmpty());
    if (!pinned.isEmpty())
      QVERIFY2(
          offer.contains("instead of the pinned one\n" + FingerprintText(pinned.toStdString())),
          qPrintable(offer));
    if (!yes) {
      QCOMPARE(box.text(), box_before);
      return;
    }
    QCOMPARE(box.text(), FingerprintText(certificate.fingerprint));
    Control<QPushButton>(*dialog, "btnTest").click();
    QVERIFY(finished.wait(60000));
    // Past the handshake: the pinned certificate was taken, and the server's answer is shown.
    QVERIFY2(!result.text().contains("certificate"), qPrintable(result.text()));
    if (form == "pop3") QCOMPARE(result.text(), QString("The server refused: -ERR busy"));
    QCOMPARE(messages.shown.size(), 1);
  }

  // A server that never answers: Cancel (the Test button again) or closing the dialog ends the
  // wait at once; the thread left waiting gives up within the Timeout, and what it found is
  // never shown.
  void cancel_data() {
    QTest::addColumn<QString>("form");
    QTest::addColumn<bool>("close");
    QTest::newRow("mailbox, cancelled") << "pop3" << false;
    QTest::newRow("mailbox, dialog closed") << "pop3" << true;
    QTest::newRow("destination, cancelled") << "smtp" << false;
    QTest::newRow("destination, dialog closed") << "smtp" << true;
  }
  void cancel() {
    QFETCH(QString, form);
    QFETCH(bool, close);
    FakeServer silent({{Stall()}});
    TTarget target;
    target.port = silent.port();
    target.login = "joe";
    auto dialog = Dialog(form, target, "secret");
    QVERIFY(QTest::qWaitForWindowActive(dialog.get()));
    auto& test = Control<QPushButton>(*dialog, "btnTest");
    auto& result = Control<QLabel>(*dialog, "lblTestResult");
    QSignalSpy finished(dialog->findChild<TAccountTest*>(), &TAccountTest::Finished);
    test.click();
    QVERIFY(QApplication::overrideCursor());
    if (close) {
      Control<QPushButton>(*dialog, "btnCancel").click();
      QVERIFY(!dialog->isVisible());
      dialog.reset();
    } else {
      QTest::keyClick(dialog.get(), 't', Qt::AltModifier);
      QCOMPARE(result.text(), QString("Test cancelled."));
      QCOMPARE(test.text(), QString("&Test"));
    }
    QVERIFY(!QApplication::overrideCursor());
    // The server sees the client go once the reply's Timeout ran out.
    silent.Wait();
    QCoreApplication::processEvents();
    QCOMPARE(finished.count(), 0);
    if (!close) QCOMPARE(result.text(), QString("Test cancelled."));
  }
};

QTEST_MAIN(TConnectionTest)
#include "connection_test.moc"
