#include "console/u_AccountTest.h"

#include <QApplication>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <mutex>
#include <thread>

#include "console/u_AccountLayout.h"
#include "platform/control_text.h"
#include "platform/errors/errors.h"
#include "service/connect/u_AccessToken.h"
#include "service/net/pop3.h"
#include "service/net/smtp.h"
#include "service/net/tls.h"

namespace kestrin {

using platform::SocketErrorFromErrno;
using platform::SystemErrorText;

namespace {

constexpr int64_t kKilobyte = 1024;
constexpr char kTestCaption[] = "&Test";
constexpr char kCancelCaption[] = "Cancel &test";

QString Connected(const char* what, bool secured) {
  return QString::fromLatin1(what) + (secured ? QStringLiteral(" over TLS: ") : QStringLiteral(": "));
}

// A text that may quote the server, its control bytes made visible.
QString ServerText(const std::string& text) {
  return QString::fromStdString(platform::EscapeControls(text));
}

}  // namespace

QString ServerName(const TServerLogin& login) {
  return QStringLiteral("%1:%2").arg(QString::fromStdString(login.Server)).arg(login.Port);
}

QString SizeText(int64_t bytes) {
  if (bytes < kKilobyte) return QStringLiteral("%1 %2").arg(bytes).arg(bytes == 1 ? "byte" : "bytes");
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double size = static_cast<double>(bytes) / kKilobyte;
  std::size_t unit = 0;
  while (size >= kKilobyte && unit + 1 < std::size(kUnits)) {
    size /= kKilobyte;
    ++unit;
  }
  // QString::number writes a point whatever the user's locale, as the rest of the window does.
  return QString::number(size, 'f', 1) + ' ' + kUnits[unit];
}

QString MailboxSummary(std::size_t messages, int64_t bytes, bool secured) {
  return Connected("Logged in", secured) +
         QStringLiteral("%1 %2, %3")
             .arg(messages)
             .arg(messages == 1 ? "message" : "messages")
             .arg(SizeText(bytes));
}

QString TestFailureText(const std::exception& error, const QString& server) {
  if (const auto* socket = dynamic_cast<const ESocketError*>(&error))
    return QStringLiteral("Could not connect to %1: %2")
        .arg(server, QString::fromStdString(SystemErrorText(SocketErrorFromErrno(socket->ErrorCode)))
                         .trimmed());
  // Code 0: the client found the server unusable (it offers no login this client speaks, say)
  // without the server refusing anything; the text names the server and what it lacks.
  if (const auto* protocol = dynamic_cast<const EProtocolError*>(&error))
    return protocol->ErrorCode == 0
               ? ServerText(error.what())
               : QStringLiteral("The server refused: ") + ServerText(error.what());
  if (dynamic_cast<const EConvertError*>(&error))
    return QStringLiteral("%1 does not answer as a mail server: %2")
        .arg(server, ServerText(error.what()));
  // The texts of timeouts, TLS failures and cut connections name the server and the stage.
  return ServerText(error.what());
}

namespace {

// Where a Test notes the certificate it refused.
void NoteRefused(const std::exception& error, std::string* refused) {
  if (const auto* tls = dynamic_cast<const ETlsError*>(&error); tls && refused)
    *refused = tls->RefusedFingerprint;
}

QString TestPOP3Session(const TServerLogin& login, std::string* refused) {
  try {
    T_Pop3 pop3;
    Prepare(pop3, login);
    pop3.Open();
    int64_t bytes = 0;
    for (const t_reply& entry : pop3.MessageList) bytes += entry.Size;
    const QString summary = MailboxSummary(pop3.MessageList.size(), bytes, pop3.Secured());
    pop3.Close();
    return summary;
  } catch (const std::exception& error) {
    NoteRefused(error, refused);
    return TestFailureText(error, ServerName(login));
  }
}

QString TestSMTPSession(const TServerLogin& login, std::string* refused) {
  try {
    T_SMTP smtp;
    Prepare(smtp, login);
    // The greeting, HELO or EHLO, STARTTLS and the login, as the first message of a run has them.
    smtp.OpenSession();
    if (smtp.GreetingCode >= 400) {
      smtp.Quit();
      throw EProtocolError("SMTP", std::to_string(smtp.GreetingCode) + " " + smtp.GreetingText,
                           static_cast<std::uint16_t>(smtp.GreetingCode));
    }
    QString text = Connected("Connected", smtp.Secured()) +
                   QStringLiteral("%1 %2").arg(smtp.GreetingCode).arg(
                       ServerText(smtp.GreetingText));
    if (!login.Login.empty())
      text += QStringLiteral(", logged in as %1.").arg(QString::fromStdString(login.Login));
    smtp.Quit();
    return text;
  } catch (const std::exception& error) {
    NoteRefused(error, refused);
    return TestFailureText(error, ServerName(login));
  }
}

// The Test line's note for a pin that the test, like the service, could not check.
QString PinNote(const TServerLogin& login) {
  if (login.Fingerprint.empty() || login.Security != TSecurity::None) return {};
  return QStringLiteral(" (the stored fingerprint was not checked: a pin needs TLS)");
}

}  // namespace

QString TestPOP3(const TServerLogin& login, std::string* refused) {
  return TestPOP3Session(login, refused) + PinNote(login);
}

QString TestSMTP(const TServerLogin& login, std::string* refused) {
  return TestSMTPSession(login, refused) + PinNote(login);
}

QString TestAccessToken(TMailAccount& account, TServerLogin& login) {
  if (account.Authentication != TAuthentication::OAuth2) return {};
  if (account.OAuthRefreshToken.empty())
    return QStringLiteral("Not signed in: Sign in first, then test.");
  try {
    // Each Test asks the provider afresh: an access token an earlier Test left held may have been
    // refused by the server since (the service renews such a token at once), and what a Test is
    // to show is whether the sign-in holds now.
    ForgetAccessToken(account);
    login.AccessToken = AccessTokenFor(account, login.Login, login.Timeout);
    return {};
  } catch (const std::exception& error) {
    // The token client's texts name the provider's error, never a token or secret.
    return ServerText(error.what());
  }
}

// A test is abandoned rather than interrupted: the client blocks in its own socket calls, and
// its socket may be used only by the thread that runs it, so Cancel cannot close it from the
// window thread. Every wait of the client is bounded by the service's Timeout setting, so an
// abandoned thread ends by itself within that bound; until then it holds nothing of the window.
// One still running when the program ends ends with the process.
struct TTestTicket {
  std::mutex Lock;
  TAccountTest* Owner = nullptr;  // null once the test was abandoned
};

TAccountTest::TAccountTest(QPushButton* button, QLabel* result)
    : QObject(button), FButton(button), FResult(result) {
  // The line quotes the server: never read as rich text.
  FResult->setTextFormat(Qt::PlainText);
  ShowWholeText(*FResult);
}

// The button and the line may already be gone: nothing is shown.
TAccountTest::~TAccountTest() { Abandon(); }

void TAccountTest::Start(const QString& server, std::function<QString()> probe) {
  Abandon();
  auto ticket = std::make_shared<TTestTicket>();
  ticket->Owner = this;
  FTicket = ticket;
  QApplication::setOverrideCursor(Qt::BusyCursor);
  FResult->setText(QStringLiteral("Testing %1...").arg(server));
  FButton->setText(kCancelCaption);
  std::thread([ticket, probe = std::move(probe)] {
    const QString text = probe();
    // Under the lock the owner cannot be destroyed, and an event posted to it is dropped with
    // it should it be destroyed later.
    std::lock_guard<std::mutex> hold(ticket->Lock);
    if (!ticket->Owner) return;
    QMetaObject::invokeMethod(
        ticket->Owner,
        [owner = ticket->Owner, ticket, text] {
          if (owner->FTicket != ticket) return;  // cancelled after the result was posted
          owner->Abandon();
          owner->Show(text);
          emit owner->Finished(text);
        },
        Qt::QueuedConnection);
  }).detach();
}

void TAccountTest::Cancel() {
  if (Abandon()) Show(QStringLiteral("Test cancelled."));
}

bool TAccountTest::Abandon() {
  if (!FTicket) return false;
  {
    std::lock_guard<std::mutex> hold(FTicket->Lock);
    FTicket->Owner = nullptr;
  }
  FTicket.reset();
  QApplication::restoreOverrideCursor();
  return true;
}

void TAccountTest::Show(const QString& text) {
  FResult->setText(text);
  FButton->setText(kTestCaption);
}

}  // namespace kestrin
