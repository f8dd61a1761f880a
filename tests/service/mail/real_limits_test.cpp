// The servers' limits met at servers no one here wrote: Dovecot locking a mailbox for the session
// that has it, Postfix refusing a client more sessions at once than it allows.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/u_Activity.h"
#include "platform/eventlog/eventlog.h"
#include "platform/scm/unique_fd.h"
#include "service/mail/u_Mail.h"
#include "tests/service/mail/job_test_support.h"
#include "tests/support/real_servers.h"
#include "tests/support/temp_root.h"

namespace kestrin {
namespace {

using testing::DovecotServer;
using testing::PostfixServer;
using testing::SmtpServer;

constexpr char kKey[] = "{real-in-use}";

// A connection to a server on 127.0.0.1, kept open while it lives: `lines` sent, then as many
// lines read as `answers` says (a greeting and the answers to the lines).
class HeldSession {
 public:
  HeldSession(uint16_t port, const std::string& lines, int answers) {
    fd_ = platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    EXPECT_EQ(::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::send(fd_.get(), lines.data(), lines.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(lines.size()));
    EXPECT_TRUE(ReadLines(answers)) << received_;
  }
  const std::string& received() const { return received_; }

 private:
  bool ReadLines(int lines) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::count(received_.begin(), received_.end(), '\n') < lines &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fd_.get(), POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      char bytes[512];
      const ssize_t got = ::recv(fd_.get(), bytes, sizeof bytes, 0);
      if (got <= 0) return false;
      received_.append(bytes, static_cast<std::size_t>(got));
    }
    return std::count(received_.begin(), received_.end(), '\n') >= lines;
  }

  platform::UniqueFd fd_;
  std::string received_;
};

// A POP3 session of the mailbox's user, logged in, so that Dovecot locks the mailbox for it.
HeldSession LoggedIn(const DovecotServer& pop3) {
  return HeldSession(pop3.port(), "USER " + pop3.user() + "\r\nPASS " + pop3.password() + "\r\n",
                     3);
}

// An SMTP session held open at `port`, once greeted: Postfix still counts a connection that has
// just ended (its start's own probe) for a moment, and answers 421 meanwhile.
std::unique_ptr<HeldSession> Greeted(uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto session = std::make_unique<HeldSession>(port, "", 1);
    if (session->received().rfind("220 ", 0) == 0 || std::chrono::steady_clock::now() > deadline)
      return session;
    session.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

class RealLimitsTest : public testing::TempRootTest {};

// While another session has the mailbox, Dovecot refuses the login with [IN-USE]: a warning, no
// failure, nothing taken; once that session is gone, the next pass empties the mailbox.
TEST_F(RealLimitsTest, AMailboxLockedByAnotherSessionWaitsForTheNextPass) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  KESTRIN_REQUIRE_SERVER(SmtpServer);
  DovecotServer pop3;
  pop3.AddMessage("From: a@example.org\nSubject: one\n\nfirst\n");
  pop3.AddMessage("From: b@example.org\nSubject: two\n\nsecond\n");
  pop3.StartLockingSessions();
  SmtpServer smtp;
  smtp.Start();
  testing::TestAccounts accounts(kKey, pop3.address(), pop3.port(), "127.0.0.1", smtp.port());
  accounts.mailbox.Login = pop3.user();
  accounts.mailbox.Password = pop3.password();
  const auto run = [&] {
    TMailTransfer job(&testing::kServiceEvents, testing::Settings(30), accounts.destination,
                      accounts.mailbox);
    job.Run();
  };
  {
    const HeldSession other = LoggedIn(pop3);
    ASSERT_EQ(other.received().find("-ERR"), std::string::npos) << other.received();
    run();
    const std::vector<testing::Entry> entries = testing::ServiceEntries();
    ASSERT_EQ(entries.size(), 1u) << ::testing::PrintToString(entries);
    EXPECT_EQ(entries[0].type, platform::EVENTLOG_WARNING_TYPE);
    EXPECT_EQ(entries[0].text.rfind("Mailbox 'Home' (kestrin on 127.0.0.1) is in use by another "
                                    "session; it is tried again at the next pass. The server "
                                    "answered: -ERR [IN-USE] ",
                                    0),
              0u)
        << entries[0];
    EXPECT_TRUE(testing::Failures(kKey).empty())
        << ::testing::PrintToString(testing::Failures(kKey));
    EXPECT_TRUE(smtp.Messages().empty());
    EXPECT_EQ(pop3.Mailbox().size(), 2u);
  }
  // The other session is gone: Dovecot lets go of the mailbox once it sees the connection end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pop3.Mailbox().empty() && std::chrono::steady_clock::now() < deadline) {
    run();
    if (!pop3.Mailbox().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(pop3.Mailbox().empty());
  EXPECT_EQ(smtp.Messages().size(), 2u) << "each message delivered once";
  EXPECT_TRUE(testing::Failures(kKey).empty()) << ::testing::PrintToString(testing::Failures(kKey));
  EXPECT_EQ(TActivity(kKey).ReadLoginRecord(), TLoginRecord{}) << "the lock is over";
}

// Postfix allowing one session at once from a client: while another session is open it answers
// the job's greeting with 421. The destination is backed off, nothing is lost, a second mailbox
// with that destination is not logged in; once its delay has run, the next pass delivers every
// message once.
TEST_F(RealLimitsTest, PostfixRefusingASessionBacksItsServerOffUntilALaterPass) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  KESTRIN_REQUIRE_SERVER(PostfixServer);
  DovecotServer pop3;
  pop3.AddMessage("From: a@example.org\nSubject: one\n\nfirst\n");
  pop3.AddMessage("From: b@example.org\nSubject: two\n\nsecond\n");
  pop3.Start();
  PostfixServer postfix;
  postfix.StartLimitingConnections(1);
  testing::TestAccounts accounts(kKey, pop3.address(), pop3.port(), "127.0.0.1", postfix.port());
  accounts.mailbox.Login = pop3.user();
  accounts.mailbox.Password = pop3.password();
  const auto limits = std::make_shared<TServerLimits>(4);
  limits->Backoff.SetInterval(std::chrono::seconds(1));
  limits->Backoff.BeginPass(TServerBackoff::TClock::now());
  const auto run = [&](testing::TestAccounts& mailbox) {
    TMailTransfer job(&testing::kServiceEvents, testing::Settings(30), mailbox.destination,
                      mailbox.mailbox);
    job.SetServerLimits(limits);
    job.Run();
  };
  const auto backed_off = [&] {
    return limits->Backoff.BackedOff("127.0.0.1", postfix.port(), TServerBackoff::TClock::now())
        .has_value();
  };
  {
    const std::unique_ptr<HeldSession> other = Greeted(postfix.port());
    ASSERT_EQ(other->received().rfind("220 ", 0), 0u) << other->received();
    run(accounts);
    EXPECT_TRUE(backed_off());
    EXPECT_EQ(pop3.Mailbox().size(), 2u) << "nothing taken";
    const std::vector<testing::Entry> entries = testing::ServiceEntries();
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const testing::Entry& entry) {
      return entry.type == platform::EVENTLOG_WARNING_TYPE &&
             entry.text.rfind("The destination server 127.0.0.1 port " +
                                  std::to_string(postfix.port()) + " asked to slow down (",
                              0) == 0 &&
             entry.text.find("421 4.7.0") != std::string::npos;
    })) << ::testing::PrintToString(entries);

    // A second mailbox with that destination waits too; its server is gone, so a login would
    // be a failure.
    testing::TestAccounts second("{real-second}", "127.0.0.1", testing::ClosedPort(), "127.0.0.1",
                                 postfix.port());
    run(second);
    EXPECT_TRUE(testing::Failures("{real-second}").empty());
  }
  // A later pass, once the delay has run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (backed_off() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    limits->Backoff.BeginPass(TServerBackoff::TClock::now());
  }
  ASSERT_FALSE(backed_off());
  run(accounts);
  postfix.AwaitMessages(2);
  EXPECT_EQ(postfix.Messages().size(), 2u) << "each message delivered once";
  EXPECT_TRUE(pop3.Mailbox().empty());
}

}  // namespace
}  // namespace kestrin
