// The whole service program against real servers, driven only through its own command line:
// mail moves from Dovecot mailboxes to an SMTP server that stores what it accepts.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/u_Activity.h"
#include "common/u_Registry.h"
#include "common/u_Setup.h"
#include "common/u_SetupKeys.h"
#include "platform/scm/scm.h"
#include "tests/service/scheduler/service_test_support.h"
#include "tests/support/real_servers.h"

namespace kestrin {
namespace {

using testing::DovecotServer;
using testing::SmtpServer;
using testing::WithCrLf;

// Every message is unique by its sender, subject and last line, even when the body letter repeats:
// n = 1 and n = 27 both give 'b'. The line holding a single dot is how POP3 and SMTP mark the end
// of a message, so both transfers must escape it. The text after the dot shows whether the message
// was cut there.
std::string Message(const std::string& mailbox, int n, std::size_t body) {
  return "From: sender" + std::to_string(n) + "@example.org\nSubject: " + mailbox + " #" +
         std::to_string(n) + "\n\n" + std::string(body, static_cast<char>('a' + n % 26)) +
         "\n.\nend of " + mailbox + " #" + std::to_string(n) + "\n";
}

// Whether a stored message is the original with the trace line put at its top.
bool IsForwarded(const std::string& stored, const std::string& original) {
  // Message() writes bare LF, while the stored bytes are compared with CRLF line ends.
  const std::string expected = WithCrLf(original);
  // The size test must come before the subtraction, which would wrap around for a stored message
  // shorter than the original. Only the start and the tail are compared, so the rest of the trace
  // header may hold anything.
  return stored.rfind("Received: ", 0) == 0 && stored.size() > expected.size() &&
         stored.compare(stored.size() - expected.size(), expected.size(), expected) == 0;
}

// Each test fills and starts its servers before Configure, which writes their ports into the
// setup, and starts the service only after that. The servers are then watched from this process
// while the service runs as a daemon of its own.
class EndToEnd : public testing::ServiceProgramTest {
 protected:
  // Stores the interval (one minute unless given) and one mailbox per server, all forwarding to
  // the SMTP server; the first pass follows right after the start.
  void Configure(const std::vector<const DovecotServer*>& mailboxes, const SmtpServer& smtp,
                 int32_t interval = 1) {
    TSetup setup;
    setup.Interval = interval;
    setup.MaxThreads = 4;
    // The key "Dest" differs from the name "destination" on purpose: ForwardTo below refers to the
    // key.
    TSMTPAccount* destination = setup.SMTPAccounts.Add(TSMTPAccount::Create("Dest"));
    destination->Name = "destination";
    destination->Server = "127.0.0.1";
    destination->Port = smtp.port();
    destination->EMail = "dest@example.net";
    for (std::size_t i = 0; i < mailboxes.size(); ++i) {
      // The keys follow the order of the vector, Box0, Box1 and so on, and the tests read the
      // activity counters under these same keys.
      TPOP3Account* mailbox =
          (setup.POP3Accounts.Add(TPOP3Account::Create("Box" + std::to_string(i))));
      mailbox->Name = mailbox->Key;
      mailbox->Server = "127.0.0.1";
      mailbox->Port = mailboxes[i]->port();
      mailbox->Login = mailboxes[i]->user();
      mailbox->Password = mailboxes[i]->password();
      mailbox->ForwardTo = "Dest";
    }
    // The service is another process, so it can see the accounts only once they are saved.
    setup.Save();
  }

  // Fills one mailbox with `count` messages of `body` bytes, starts both servers and the
  // installed service, and waits until the first message has arrived.
  std::vector<std::string> StartForwarding(DovecotServer& pop3, SmtpServer& smtp,
                                           const std::string& name, int count, std::size_t body) {
    std::vector<std::string> originals;
    for (int n = 0; n < count; ++n) {
      originals.push_back(Message(name, n, body));
      pop3.AddMessage(originals.back());
    }
    pop3.Start();
    smtp.Start();
    Configure({&pop3}, smtp);
    // These checks are EXPECT because gtest's ASSERT macros cannot be used in a function that
    // returns a value. A failure therefore doesn't end the test here, and callers check
    // HasFailure() before they go on.
    EXPECT_EQ(Svc({"/install"}).output, "Service installed.\n");
    EXPECT_EQ(Svc({"/start"}).exit_code, 0);
    EXPECT_TRUE(WaitForStored(smtp, 1));
    return originals;
  }

  bool WaitForStored(const SmtpServer& smtp, std::size_t count) {
    // 6000 rounds of 20 ms give up after about two minutes. Reaching more than `count` also ends
    // the wait, so a test that needs an exact number must compare it afterwards.
    for (int i = 0; i < 6000; ++i) {
      if (smtp.Messages().size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

TEST_F(EndToEnd, MailFromTwoMailboxesArrivesAndIsCounted) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  KESTRIN_REQUIRE_SERVER(SmtpServer);
  DovecotServer first, second;
  std::vector<std::string> originals;
  for (int n = 0; n < 3; ++n) {
    // The sizes are 100, 1100 and 2100 bytes here and 50000 for the second mailbox, so short and
    // long bodies are both carried.
    originals.push_back(Message("first", n, 100 + 1000 * n));
    first.AddMessage(originals.back());
  }
  for (int n = 0; n < 2; ++n) {
    originals.push_back(Message("second", n, 50000));
    second.AddMessage(originals.back());
  }
  first.Start();
  second.Start();
  SmtpServer smtp;
  smtp.Start();
  Configure({&first, &second}, smtp);

  ASSERT_EQ(Svc({"/install"}).output, "Service installed.\n");
  ASSERT_EQ(Svc({"/start"}).output, "Service is not run, trying to start.\nStarting service.\n");
  ASSERT_TRUE(WaitForStored(smtp, originals.size()));
  // The process id must be read while the service runs, as there is none to ask for after the
  // stop.
  const pid_t pid = Pid();
  const testing::ProgramResult stop = Svc({"/stop"});
  EXPECT_EQ(stop.exit_code, 0);
  EXPECT_NE(stop.output.find("Service stopped.\n"), std::string::npos);
  // The last message is stored before its deletion takes effect, so the mailboxes, counters and
  // stop time are read only once the process has ended.
  EXPECT_EQ(testing::WaitForDaemon(pid), 0);

  const auto stored = smtp.Messages();
  ASSERT_EQ(stored.size(), originals.size());
  for (const std::string& original : originals) {
    // Exactly one copy of each original, together with the equal totals above, rules out lost,
    // doubled and foreign messages.
    EXPECT_EQ(std::count_if(stored.begin(), stored.end(),
                            [&](const auto& m) { return IsForwarded(m.bytes, original); }),
              1)
        << original.substr(0, 60);
  }
  for (const auto& m : stored)
    EXPECT_EQ(m.recipients, std::vector<std::string>{"dest@example.net"});
  EXPECT_TRUE(first.Mailbox().empty());
  EXPECT_TRUE(second.Mailbox().empty());

  const struct {
    const char* key;
    int32_t count;
  } expected[] = {{"Box0", 3}, {"Box1", 2}};
  for (const auto& e : expected) {
    TActivity activity(e.key);
    const TActivityCounters counters = activity.ReadCounters();
    EXPECT_EQ(counters.SuccessCount, e.count) << e.key;
    EXPECT_EQ(counters.FailureCount, 0) << e.key;
    EXPECT_GT(counters.SuccessSize, 0) << e.key;
  }
  TSafeRegistry registry;
  ASSERT_TRUE(registry.OpenKey(kActivityKey, false));
  // A stop time that was never written reads as 0 and fails this comparison.
  EXPECT_GT(registry.ReadDateTimeDef(kValStopTime, 0), registry.ReadDateTimeDef(kValStartTime, 0));

  EXPECT_EQ(Svc({"/uninstall"}).output, "Service uninstalled.\n");
  EXPECT_EQ(State(), 0u);
}

// With an interval of an hour, only the pass made at the start can move the message while the
// test waits: the one the interval brings comes an hour later.
TEST_F(EndToEnd, TheFirstPassStartsAsTheServiceStarts) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  KESTRIN_REQUIRE_SERVER(SmtpServer);
  DovecotServer pop3;
  const std::string original = Message("first", 0, 1000);
  pop3.AddMessage(original);
  pop3.Start();
  SmtpServer smtp;
  smtp.Start();
  // An interval of 60 minutes is far beyond the two minutes or so that the waits below allow.
  Configure({&pop3}, smtp, 60);
  ASSERT_EQ(Svc({"/install"}).output, "Service installed.\n");
  ASSERT_EQ(Svc({"/start"}).exit_code, 0);
  ASSERT_TRUE(WaitForStored(smtp, 1));
  bool emptied = false;
  // Arrival at the SMTP server doesn't yet mean deletion from the mailbox, so that is awaited
  // separately. It happens before /stop, so the deletion can't be owed to the shutdown.
  for (int i = 0; i < 6000 && !emptied; ++i) {
    emptied = pop3.Mailbox().empty();
    if (!emptied) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(emptied) << "the first pass did not delete the message it forwarded";
  const pid_t pid = Pid();
  EXPECT_EQ(Svc({"/stop"}).exit_code, 0);
  EXPECT_EQ(testing::WaitForDaemon(pid), 0);
  const auto stored = smtp.Messages();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(IsForwarded(stored[0].bytes, original));
}

TEST_F(EndToEnd, AKilledServiceLosesNothingAndTheNextStartFinishesTheJob) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  KESTRIN_REQUIRE_SERVER(SmtpServer);
  DovecotServer pop3;
  SmtpServer smtp;
  // 60 messages of 100000 bytes make about 6 MB, enough work that the kill should land while most
  // of it is still to do.
  const std::vector<std::string> originals = StartForwarding(pop3, smtp, "large", 60, 100000);
  ASSERT_FALSE(HasFailure());
  const pid_t pid = Pid();
  // With a pid of 0, kill() would signal the test's own process group.
  ASSERT_GT(pid, 0);
  // SIGKILL can't be caught, so the service gets no chance to log out or to record its stop.
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  // A death by signal is reported as 128 plus its number, here 128 + 9 = 137.
  EXPECT_EQ(testing::WaitForDaemon(pid), 128 + SIGKILL);
  EXPECT_EQ(State(), platform::SERVICE_STOPPED) << "a service whose process is gone is stopped";

  // Every message is delivered or still in the mailbox (deletions count only at the logout,
  // which never came).
  const std::vector<std::string> left = pop3.Mailbox();
  EXPECT_FALSE(left.empty()) << "the kill came only after the job had ended";
  // The stored messages are fetched anew on each call, so the same check serves after the second
  // run too. It accepts more than one copy, because a message delivered before the kill but still
  // in the mailbox is sent again.
  const auto delivered = [&](const std::string& original) {
    const auto stored = smtp.Messages();
    return std::any_of(stored.begin(), stored.end(),
                       [&](const auto& m) { return IsForwarded(m.bytes, original); });
  };
  for (const std::string& original : originals)
    EXPECT_TRUE(std::find(left.begin(), left.end(), original) != left.end() || delivered(original))
        << original.substr(0, 60);

  // The output is that of an ordinary first start: the state left by the killed process must not
  // count as running.
  ASSERT_EQ(Svc({"/start"}).output, "Service is not run, trying to start.\nStarting service.\n");
  bool emptied = false;
  for (int i = 0; i < 6000 && !emptied; ++i) {
    emptied = pop3.Mailbox().empty();
    if (!emptied) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // An empty mailbox must be reached before the delivery check, since until then some messages may
  // rightly be undelivered.
  ASSERT_TRUE(emptied) << "the second run did not empty the mailbox";
  for (const std::string& original : originals)
    EXPECT_TRUE(delivered(original)) << original.substr(0, 60);
  const pid_t second = Pid();
  EXPECT_EQ(Svc({"/stop"}).exit_code, 0);
  EXPECT_EQ(testing::WaitForDaemon(second), 0);
}

TEST_F(EndToEnd, AStopDuringALongMailboxEndsBetweenTwoMessagesAndKeepsItsDeletions) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  KESTRIN_REQUIRE_SERVER(SmtpServer);
  DovecotServer pop3;
  SmtpServer smtp;
  // 300 messages, about 30 MB, keep the run busy long enough for /stop to arrive in the middle of
  // it.
  const std::vector<std::string> originals = StartForwarding(pop3, smtp, "long", 300, 100000);
  ASSERT_FALSE(HasFailure());
  const pid_t pid = Pid();
  const testing::ProgramResult stop = Svc({"/stop"});
  EXPECT_EQ(stop.exit_code, 0);
  EXPECT_NE(stop.output.find("Service stopped.\n"), std::string::npos) << stop.output;
  EXPECT_EQ(testing::WaitForDaemon(pid), 0);

  // The run logged out after the message it was working on: every message is either delivered
  // once and gone from the mailbox, or still there and not delivered.
  const std::vector<std::string> left = pop3.Mailbox();
  const auto stored = smtp.Messages();
  EXPECT_FALSE(left.empty()) << "the stop came only after the mailbox was empty";
  for (const std::string& original : originals) {
    const auto copies = std::count_if(stored.begin(), stored.end(), [&](const auto& m) {
      return IsForwarded(m.bytes, original);
    });
    const bool kept = std::find(left.begin(), left.end(), original) != left.end();
    // The sum is 1 for a message delivered once and deleted, or kept and not sent. Lost gives 0,
    // while sent twice, or sent and still kept, gives 2.
    EXPECT_EQ(copies + (kept ? 1 : 0), 1) << original.substr(0, 60);
  }
  // The root is fresh and Box0 is the only mailbox, so its success count must equal everything the
  // server stored, even though the run was cut short.
  EXPECT_EQ(TActivity("Box0").ReadCounters().SuccessCount, static_cast<int32_t>(stored.size()));
}

}  // namespace
}  // namespace kestrin
