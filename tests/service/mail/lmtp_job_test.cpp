// Whole jobs into LMTP destinations: Dovecot's own LMTP server with Sieve filing each message by
// a header, over its local socket and over TCP; scripted LMTP servers that refuse at the end of
// the data, cut their answers short or hang up, with what stayed in the mailbox.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/u_Activity.h"
#include "service/mail/u_Mail.h"
#include "service/net/ip_misc.h"
#include "tests/service/mail/job_test_support.h"
#include "tests/support/fake_server.h"
#include "tests/support/real_servers.h"
#include "tests/support/temp_root.h"

namespace kestrin {
namespace {

using testing::DovecotLmtpServer;
using testing::DovecotServer;
using testing::Expect;
using testing::ExpectStart;
using testing::FakeServer;
using testing::Hangup;
using testing::Script;
using testing::Send;
using testing::Then;

constexpr char kKey[] = "{3C7D2A90-5E14-4B8F-A6C2-91E0B4D7F318}";

// Files a message whose X-Team header says "work" into the folder Work; the rest stay in the
// inbox.
constexpr char kSieveScript[] =
    "require [\"fileinto\"];\n"
    "if header :is \"X-Team\" \"work\" {\n"
    "  fileinto \"Work\";\n"
    "  stop;\n"
    "}\n";

std::string TestMessage(int n) {
  return "From: sender" + std::to_string(n) + "@example.org\n" +
         (n % 2 == 0 ? "X-Team: work\n" : "X-Team: home\n") + "X-Seq: " + std::to_string(n) +
         "\nSubject: message " + std::to_string(n) + "\n\nbody " + std::to_string(n) +
         "\n.leading dot\n";
}

class LmtpJob : public testing::TempRootTest {
 protected:
  // `pop3` with `messages` test messages, forwarded to `server` (a path: its socket) over LMTP.
  void StartMailbox(DovecotServer& pop3, int messages, const std::string& server, uint16_t port) {
    for (int n = 0; n < messages; ++n) pop3.AddMessage(TestMessage(n));
    pop3.Start();
    accounts_ =
        std::make_unique<testing::TestAccounts>(kKey, pop3.address(), pop3.port(), server, port);
    accounts_->mailbox.Login = pop3.user();
    accounts_->mailbox.Password = pop3.password();
    accounts_->destination.Protocol = TDeliveryProtocol::Lmtp;
  }
  // The X-Seq of each message left in `pop3`.
  static std::vector<int> Kept(const DovecotServer& pop3, int messages) {
    std::vector<int> kept;
    const std::vector<int> counts = Counts(pop3.Mailbox(), messages);
    for (int n = 0; n < messages; ++n)
      if (counts[static_cast<std::size_t>(n)] > 0) kept.push_back(n);
    return kept;
  }
  void RunJob() {
    TMailTransfer job(&testing::kServiceEvents, testing::Settings(20), accounts_->destination,
                      accounts_->mailbox);
    job.Run();
  }
  // How often each test message stands among `delivered`.
  static std::vector<int> Counts(const std::vector<std::string>& delivered, int messages) {
    std::vector<int> counts(static_cast<std::size_t>(messages), 0);
    for (const std::string& bytes : delivered)
      for (int n = 0; n < messages; ++n)
        if (bytes.find("X-Seq: " + std::to_string(n) + "\n") != std::string::npos)
          ++counts[static_cast<std::size_t>(n)];
    return counts;
  }

  std::unique_ptr<testing::TestAccounts> accounts_;
};

// Every message lands once in the folder its Sieve script chose, whole below our Received line,
// and leaves the mailbox; a second pass finds nothing to deliver.
TEST_F(LmtpJob, DovecotFilesEachMessageOnceWhereSieveSays) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  KESTRIN_REQUIRE_SERVER(DovecotLmtpServer);
  constexpr int kMessages = 6;
  for (const bool over_socket : {true, false}) {
    SCOPED_TRACE(over_socket ? "over the local socket" : "over TCP");
    DovecotLmtpServer lmtp;
    lmtp.Start(kSieveScript);
    DovecotServer pop3;
    const testing::TempRoot root;  // a journal of its own
    StartMailbox(pop3, kMessages, over_socket ? lmtp.socket_path() : "127.0.0.1",
                 over_socket ? 1 : lmtp.port());
    RunJob();
    RunJob();

    const std::vector<std::string> work = lmtp.Folder("dest", "Work");
    const std::vector<std::string> inbox = lmtp.Folder("dest", "");
    EXPECT_EQ(Counts(work, kMessages), (std::vector<int>{1, 0, 1, 0, 1, 0})) << lmtp.Log();
    EXPECT_EQ(Counts(inbox, kMessages), (std::vector<int>{0, 1, 0, 1, 0, 1})) << lmtp.Log();
    for (const std::string& bytes : work) {
      EXPECT_EQ(bytes.find("X-Team: work"), bytes.find("X-Team:")) << bytes;
      EXPECT_NE(bytes.find("Received: from "), std::string::npos) << bytes;
      EXPECT_NE(bytes.find("\n.leading dot\n"), std::string::npos) << "unstuffed: " << bytes;
    }
    EXPECT_TRUE(pop3.Mailbox().empty());
    EXPECT_TRUE(testing::Failures(kKey).empty())
        << ::testing::PrintToString(testing::Failures(kKey));
  }
}

// One recipient's answer to the end of the data decides: accepted, the message is deleted;
// refused, cut short or never given, it stays in the mailbox for the next pass.
TEST_F(LmtpJob, TheRecipientsAnswerToTheDataDecidesWhatIsDeleted) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  struct Case {
    const char* name;
    Script after_dot;       // the answer to the first message's final dot, and on
    std::vector<int> kept;  // the X-Seq of the messages left in the mailbox
    const char* failure;    // the class of the failure recorded, "" none
    bool ends = false;      // the session ends: the second message goes to a new one
  };
  const Script second = {Expect("MAIL FROM:<sender1@example.org>"),
                         Send("250 ok\r\n"),
                         Expect("RCPT TO:<dest@example.org>"),
                         Send("250 ok\r\n"),
                         Expect("DATA"),
                         Send("354 go\r\n"),
                         ExpectStart("Received: from "),
                         ExpectStart("From: sender1"),
                         ExpectStart("X-Team:"),
                         ExpectStart("X-Seq: 1"),
                         ExpectStart("Subject:"),
                         Expect(""),
                         Expect("body 1"),
                         Expect("..leading dot"),
                         Expect("."),
                         Send("250 2.0.0 <dest@example.org> saved\r\n"),
                         Expect("QUIT"),
                         Send("221 bye\r\n")};
  const Case cases[] = {
      {"accepted", Then({Send("250 2.0.0 <dest@example.org> saved\r\n")}, second), {}, ""},
      {"refused for now",
       Then({Send("452 4.2.2 <dest@example.org> mailbox full\r\n")}, second),
       {0},
       "EProtocolError"},
      {"refused for good",
       Then({Send("550 5.1.1 <dest@example.org> unknown\r\n")}, second),
       {0},
       "EProtocolError"},
      {"cut short", {Send("25"), Hangup()}, {0, 1}, "EConnectionEnded", true},
      {"no answer at all", {Hangup()}, {0, 1}, "EConnectionEnded", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Script session =
        Then({Send("220 lmtp ready\r\n"), Expect("LHLO " + LocalHostName()),
              Send("250-hi\r\n250 ENHANCEDSTATUSCODES\r\n"),
              Expect("MAIL FROM:<sender0@example.org>"), Send("250 ok\r\n"),
              Expect("RCPT TO:<dest@example.org>"), Send("250 ok\r\n"), Expect("DATA"),
              Send("354 go\r\n"), ExpectStart("Received: from "), ExpectStart("From: sender0"),
              ExpectStart("X-Team:"), ExpectStart("X-Seq: 0"), ExpectStart("Subject:"), Expect(""),
              Expect("body 0"), Expect("..leading dot"), Expect(".")},
             c.after_dot);
    // A session that ended leaves the second message to a new one, which ends at once.
    std::vector<Script> sessions = {session};
    if (c.ends) sessions.push_back({Hangup()});
    FakeServer lmtp(sessions);
    DovecotServer pop3;
    const testing::TempRoot root;
    StartMailbox(pop3, 2, "127.0.0.1", lmtp.port());
    RunJob();
    lmtp.Wait();
    EXPECT_TRUE(lmtp.mismatches().empty()) << lmtp.mismatches().front();
    EXPECT_EQ(Kept(pop3, 2), c.kept);
    const auto failures = testing::Failures(kKey);
    if (*c.failure == '\0')
      EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    else
      EXPECT_TRUE(failures.contains(c.failure)) << ::testing::PrintToString(failures);
  }
}

// A destination whose address names two recipients gets an answer for each: the message is
// deleted only when neither refused it for now and one took it; a connection that ends between
// the two answers leaves it in the mailbox.
TEST_F(LmtpJob, EveryRecipientsAnswerIsReadBeforeTheMessageIsDeleted) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  struct Case {
    const char* name;
    std::string answers;  // to the final dot
    bool hangs_up;        // after them
    bool deleted;
    const char* failure;  // the class of the failure recorded, "" none
  };
  const Case cases[] = {
      {"both accepted", "250 saved\r\n250 saved\r\n", false, true, ""},
      {"the second refused for good", "250 saved\r\n550 5.1.1 unknown\r\n", false, true,
       "EProtocolError"},
      {"the second refused for now", "250 saved\r\n452 4.2.2 full\r\n", false, false,
       "EProtocolError"},
      {"the connection ends between the two", "250 saved\r\n", true, false, "EConnectionEnded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script session = {Send("220 lmtp ready\r\n"),
                      Expect("LHLO " + LocalHostName()),
                      Send("250 hi\r\n"),
                      Expect("MAIL FROM:<sender0@example.org>"),
                      Send("250 ok\r\n"),
                      Expect("RCPT TO:<ann@example.org>"),
                      Send("250 ok\r\n"),
                      Expect("RCPT TO:<bob@example.org>"),
                      Send("250 ok\r\n"),
                      Expect("DATA"),
                      Send("354 go\r\n"),
                      ExpectStart("Received: from "),
                      ExpectStart("From: sender0"),
                      ExpectStart("X-Team:"),
                      ExpectStart("X-Seq: 0"),
                      ExpectStart("Subject:"),
                      Expect(""),
                      Expect("body 0"),
                      Expect("..leading dot"),
                      Expect("."),
                      Send(c.answers)};
    session.push_back(c.hangs_up ? Hangup() : Expect("QUIT"));
    if (!c.hangs_up) session.push_back(Send("221 bye\r\n"));
    FakeServer lmtp({session});
    DovecotServer pop3;
    const testing::TempRoot root;
    StartMailbox(pop3, 1, "127.0.0.1", lmtp.port());
    accounts_->destination.EMail = "ann@example.org, bob@example.org";
    RunJob();
    lmtp.Wait();
    EXPECT_TRUE(lmtp.mismatches().empty()) << lmtp.mismatches().front();
    EXPECT_EQ(Kept(pop3, 1), c.deleted ? std::vector<int>{} : std::vector<int>{0});
    const auto failures = testing::Failures(kKey);
    if (*c.failure == '\0')
      EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    else
      EXPECT_TRUE(failures.contains(c.failure)) << ::testing::PrintToString(failures);
  }
}

}  // namespace
}  // namespace kestrin
