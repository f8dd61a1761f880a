#include "console/u_AccountTest.h"

#include <QApplication>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <mutex>
#include <thread>

#include "console/u_AccountLayout.h"
#include "service/connect/u_ServerTest.h"

namespace kestrin {

namespace {
constexpr char kTestCaption[] = "&Test";
constexpr char kCancelCaption[] = "Cancel &test";
}  // namespace

QString ServerName(const TServerLogin& login) {
  return QString::fromStdString(ServerNameText(login));
}

QString SizeText(int64_t bytes) { return QString::fromStdString(ByteSizeText(bytes)); }

QString MailboxSummary(std::size_t messages, int64_t bytes, bool secured) {
  return QString::fromStdString(MailboxSummaryText(messages, bytes, secured));
}

QString TestFailureText(const std::exception& error, const QString& server) {
  return QString::fromStdString(TestFailureSentence(error, server.toStdString()));
}

QString TestPOP3(const TServerLogin& login, std::string* refused) {
  return QString::fromStdString(POP3TestText(login, refused));
}

QString TestSMTP(const TServerLogin& login, std::string* refused) {
  return QString::fromStdString(SMTPTestText(login, refused));
}

QString TestAccessToken(TMailAccount& account, TServerLogin& login) {
  return QString::fromStdString(AccessTokenTestText(account, login));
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
