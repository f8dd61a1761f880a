// The worker loop of TKestrinService, driven tick by tick with an injected tick counter, with
// real workers against scripted servers on loopback.
#include "service/scheduler/u_KestrinService.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/u_Activity.h"
#include "common/u_Registry.h"
#include "common/u_RunNow.h"
#include "common/u_Setup.h"
#include "common/u_SetupKeys.h"
#include "platform/eventlog/eventlog.h"
#include "tests/support/fake_server.h"
#include "tests/support/real_servers.h"
#include "tests/support/temp_root.h"

namespace kestrin {
namespace {

using testing::FakeServer;

constexpr uint32_t kMinute = 60000;

// Waits (bounded, so that a fault fails instead of hanging) until the condition holds.
template <typename Condition>
bool Eventually(Condition condition) {
  for (int i = 0; i < 3000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class WorkerLoopTest : public testing::TempRootTest {
 protected:
  // Stores the settings and the mailboxes "M0", "M1", ..., each on a silent server of its own
  // (server i for mailbox i), all forwarding to one destination.
  void Configure(int32_t interval, int32_t max_threads, int mailboxes) {
    TSetup setup;
    setup.Interval = interval;
    setup.MaxThreads = max_threads;
    TSMTPAccount* destination = setup.SMTPAccounts.Add(TSMTPAccount::Create("D"));
    destination->Name = "destination";
    destination->Server = "127.0.0.1";
    destination->EMail = "to@example.net";
    for (int i = 0; i < mailboxes; ++i) {
      const uint16_t port = AddSilentServer();
      TPOP3Account* mailbox =
          (setup.POP3Accounts.Add(TPOP3Account::Create("M" + std::to_string(i))));
      mailbox->Name = mailbox->Key;
      mailbox->Server = "127.0.0.1";
      mailbox->Port = port;
      mailbox->Login = "joe";
      mailbox->Password = "secret";
      mailbox->ForwardTo = "D";
    }
    setup.Save();
  }

  // A server that holds each connection silent until it is released; its number is the count
  // of servers made before it.
  uint16_t AddSilentServer() {
    servers_.push_back(std::make_unique<FakeServer>(
        std::vector<testing::Script>{{testing::Stall()}, {testing::Stall()}}));
    return servers_.back()->port();
  }

  // Lets the server's worker end: its server closes the connection.
  void Release(int mailbox) { servers_.at(static_cast<size_t>(mailbox)).reset(); }

  std::vector<std::string> Running() {
    std::vector<std::string> keys;
    for (int i = 0; i < service.Manager->Count(); ++i)
      keys.push_back(service.Manager->Items(i).POP3Account->Key);
    return keys;
  }

  bool Finished(int worker) { return service.Manager->Items(worker).Done; }

  bool Logged(const std::string& text) {
    for (const platform::EventRecord& e : platform::ReadEvents())
      if (e.text == text) return true;
    return false;
  }

  void TearDown() override {
    servers_.clear();
    if (service.Manager) service.ShutDownWorkers();
    service.ServiceStop();
  }

  uint32_t tick = 0;
  TKestrinService service{"KestrinSvc", "Kestrin", 2, false, [this] { return tick; }};

 private:
  std::vector<std::unique_ptr<FakeServer>> servers_;
};

TEST_F(WorkerLoopTest, TheFirstPassComesAtStartWhateverTheUptimeTheNextOnceTheIntervalPassed) {
  // One service object runs every case in turn, so each case also shows that a new start
  // forgets the passes of the run before.
  const struct {
    const char* name;
    int32_t interval;
    std::vector<std::pair<uint32_t, bool>> ticks;  // tick count, whether a pass happens
  } cases[] = {
      {"first pass at start on a machine up for less than the interval",
       60,
       {{28 * kMinute, true},
        {28 * kMinute + 1000, false},
        {88 * kMinute, false},
        {88 * kMinute + 1, true}}},
      {"first pass at start at an uptime of zero",
       1,
       {{0, true}, {kMinute, false}, {kMinute + 1, true}}},
      {"then once more than the interval passed",
       1,
       {{kMinute - 1, true},
        {2 * kMinute - 1, false},
        {2 * kMinute, true},
        {3 * kMinute, false},
        {3 * kMinute + 1, true}}},
      {"wrap of the counter",
       1,
       {{0xFFFFF000u, true},
        {0xFFFFF000u + kMinute, false},
        {0xFFFFF000u + kMinute + 1, true},
        {0xFFFFF000u + 2 * kMinute + 1, false},
        {0xFFFFF000u + 2 * kMinute + 2, true}}},
      {"interval 0 passes at every tick that moved",
       0,
       {{5, true}, {5, false}, {6, true}, {7, true}, {0xFFFFFFFFu, true}, {0, true}}},
      {"a negative interval counts as 0", -3, {{1, true}, {2, true}}},
      {"an interval too long for 32 bits waits as long as 32 bits allow",
       100000,
       {{5, true}, {4, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    tick = 0;
    Configure(c.interval, 0, 2);
    service.ServiceStart();
    ASSERT_TRUE(service.Setup);
    service.ReportStarted();
    bool queued = false;
    for (const auto& [now, pass] : c.ticks) {
      // A pass sets LastQueued to the tick; without one it keeps its value, which differs from
      // the tick (else no time would have passed).
      const uint32_t before = service.LastQueued;
      tick = now;
      service.PollOnce();
      queued = queued || pass;
      EXPECT_EQ(service.LastQueued, pass ? now : before) << "tick " << now;
      // MaxThreads 0: nothing ever starts, and each mailbox is queued once.
      EXPECT_EQ(service.Manager->Count(), 0);
      EXPECT_EQ(service.Queue->Count(), queued ? 2 : 0);
    }
  }
}

// The manager gets the stored MaxPerHost, and every pass of the interval begins a pass for the
// destinations backed off: one refused in a pass is tried again in a later one.
TEST_F(WorkerLoopTest, PassesReachTheServersRecordWithMaxPerHost) {
  Configure(0, 0, 1);
  {
    TSafeRegistry registry;
    registry.OpenKey(kSetupKey, true);
    registry.WriteInteger(kValMaxPerHost, 3);
  }
  service.ServiceStart();
  ASSERT_TRUE(service.Setup);
  service.ReportStarted();
  tick = 1;
  service.PollOnce();
  EXPECT_EQ(service.Manager->Limits().Slots.PerHost(), 3);
  TServerBackoff& backoff = service.Manager->Limits().Backoff;
  backoff.Refused("127.0.0.1", 25, TServerBackoff::TClock::now());
  EXPECT_TRUE(backoff.BackedOff("127.0.0.1", 25, TServerBackoff::TClock::now()));
  EXPECT_TRUE(Eventually([&] {
    ++tick;
    service.PollOnce();
    return !backoff.BackedOff("127.0.0.1", 25, TServerBackoff::TClock::now());
  }));
}

// A mailbox whose server already has MaxPerHost workers waits in the queue, and the worker goes
// to a mailbox on another server; it starts once its server has room again.
TEST_F(WorkerLoopTest, AMailboxWhoseServerIsFullWaitsAndAnotherGoesFirst) {
  Configure(1, 3, 3);
  {
    // M1 on M0's server: one server for two mailboxes; MaxPerHost 1.
    TSetup setup;
    setup.Load();
    TPOP3Account* second = setup.POP3Accounts.FindByKey("M1");
    second->Port = setup.POP3Accounts.FindByKey("M0")->Port;
    second->Login = "ann";
    setup.Save();
    TSafeRegistry registry;
    registry.OpenKey(kSetupKey, true);
    registry.WriteInteger(kValMaxPerHost, 1);
  }
  service.ServiceStart();
  ASSERT_TRUE(service.Setup);
  service.ReportStarted();
  tick = 10 * kMinute;
  service.PollOnce();
  EXPECT_EQ(Running(), (std::vector<std::string>{"M0", "M2"}));
  EXPECT_EQ(service.Queue->Count(), 1);

  Release(0);
  ASSERT_TRUE(Eventually([&] { return Finished(0); }));
  service.PollOnce();
  EXPECT_EQ(Running(), (std::vector<std::string>{"M2", "M1"}));
  EXPECT_EQ(service.Queue->Count(), 0);
}

// The loop's first tick comes before its first wait. A stop asked for before the loop runs makes
// every wait end at once, so a mailbox reaches a worker only if the first pass went out before
// the loop first waited.
TEST_F(WorkerLoopTest, TheFirstPassGoesOutBeforeTheLoopFirstWaits) {
  Configure(60, 1, 1);
  Release(0);  // the worker then finds no server and ends at once
  service.ServiceStart();
  ASSERT_TRUE(service.Setup);
  service.SignalStop();
  service.ServiceExecute();
  ASSERT_EQ(Running(), std::vector<std::string>{"M0"}) << "no worker started before the wait";
  EXPECT_TRUE(Finished(0));
  EXPECT_TRUE(Logged("Kestrin service stopped."));
}

TEST_F(WorkerLoopTest, SurplusMailboxesWaitInTheQueueAndStartInOrderAsWorkersFinish) {
  Configure(1, 2, 4);
  service.ServiceStart();
  service.ReportStarted();
  tick = 10 * kMinute;
  service.PollOnce();  // the pass queues all four and starts two of them
  EXPECT_EQ(Running(), (std::vector<std::string>{"M0", "M1"}));
  EXPECT_EQ(service.Queue->Count(), 2);

  Release(0);
  ASSERT_TRUE(Eventually([&] { return Finished(0); }));
  service.PollOnce();
  EXPECT_EQ(Running(), (std::vector<std::string>{"M1", "M2"}));
  EXPECT_EQ(service.Queue->Count(), 1);

  Release(2);
  ASSERT_TRUE(Eventually([&] { return Finished(1); }));
  service.PollOnce();
  EXPECT_EQ(Running(), (std::vector<std::string>{"M1", "M3"}));
  EXPECT_EQ(service.Queue->Count(), 0);
}

TEST_F(WorkerLoopTest, AMailboxIsNeverStartedTwiceWhileItsWorkerRuns) {
  Configure(0, 5, 1);
  service.ServiceStart();
  service.ReportStarted();
  for (uint32_t t = 1; t <= 5; ++t) {
    tick = t;
    service.PollOnce();
    EXPECT_EQ(service.Manager->Count(), 1) << "tick " << t;
  }
  Release(0);
  ASSERT_TRUE(Eventually([&] { return Finished(0); }));
  // The next worker for the mailbox meets a silent server again, so it is seen running.
  service.Setup->POP3Accounts.Items(0)->Port = AddSilentServer();
  tick = 6;
  service.PollOnce();  // reaps the finished worker and starts the mailbox anew
  ASSERT_EQ(Running(), std::vector<std::string>{"M0"});
  EXPECT_FALSE(Finished(0));
}

TEST_F(WorkerLoopTest, AStopWaitsForARunningTransferBeforeItReportsTheStop) {
  Configure(1, 1, 1);
  service.ServiceStart();
  service.ReportStarted();
  tick = 10 * kMinute;
  service.PollOnce();
  service.PollOnce();
  ASSERT_EQ(Running(), std::vector<std::string>{"M0"});

  std::thread stopping([this] { service.ShutDownWorkers(); });
  // Once the worker was asked to end, the stop waits in WaitForAll.
  ASSERT_TRUE(Eventually([&] { return service.Manager->Items(0).Terminated.load(); }));
  EXPECT_FALSE(Logged("Kestrin service stopped.")) << "the stop did not wait for the transfer";
  EXPECT_FALSE(Finished(0));
  Release(0);
  stopping.join();
  EXPECT_TRUE(Finished(0));
  EXPECT_FALSE(service.Manager->AnyRunning());
  EXPECT_TRUE(Logged("Kestrin service stopped."));
}

// A mailbox whose destination was deleted is no longer dropped without a word: at each pass it
// gets an error entry naming it, and the failure is counted in its activity record, which the
// window shows.
TEST_F(WorkerLoopTest, AMailboxWhoseDestinationIsGoneFailsAtEveryPassAndSaysSo) {
  Configure(1, 2, 1);
  {
    TSetup setup;
    setup.Load();
    TPOP3Account* orphan = setup.POP3Accounts.Add(TPOP3Account::Create("{orphan}"));
    orphan->Name = "Orphan";
    orphan->Server = "pop.example.net";
    orphan->Port = 995;
    orphan->Login = "joe";
    orphan->ForwardTo = "{deleted}";
    setup.Save();
  }
  const std::string text =
      "Mailbox 'Orphan' on pop.example.net port 995 forwards to a destination that no longer "
      "exists.";
  service.ServiceStart();
  service.ReportStarted();
  for (int pass = 1; pass <= 2; ++pass) {
    tick = static_cast<uint32_t>(pass) * 10 * kMinute;
    service.PollOnce();
    int entries = 0;
    for (const platform::EventRecord& e : platform::ReadEvents()) {
      if (e.text != text) continue;
      ++entries;
      EXPECT_EQ(e.type, platform::EVENTLOG_ERROR_TYPE);
      EXPECT_EQ(e.event_id, kEventIdError);
    }
    EXPECT_EQ(entries, pass);
    EXPECT_EQ(TActivity("{orphan}").ReadCounters().FailureCount, pass);
  }
  TSafeRegistry registry;
  ASSERT_TRUE(registry.OpenKeyReadOnly(std::string(kActivityKey) + "\\{orphan}\\" + kFailureKey +
                                       "\\ENoDestination"));
  EXPECT_EQ(registry.ReadIntegerDef(text, 0), 2);
  EXPECT_EQ(Running(), std::vector<std::string>{"M0"});
}

// One Dovecot mailbox entered twice, its server's name written in two letter cases: the first
// key is worked, the other never, so each of the 30 messages arrives once; an error entry at
// the start names both. (Both keys used to be worked at once, and messages arrived twice.)
TEST_F(WorkerLoopTest, OneRemoteMailboxUnderTwoKeysIsWorkedOnceAndNamedInAnError) {
  KESTRIN_REQUIRE_SERVER(testing::DovecotServer);
  KESTRIN_REQUIRE_SERVER(testing::SmtpServer);
  constexpr int kMessages = 30;
  testing::DovecotServer dovecot;
  for (int n = 0; n < kMessages; ++n)
    dovecot.AddMessage("From: a@example.org\nSubject: " + std::to_string(n) + "\n\nbody\n");
  dovecot.Start();
  testing::SmtpServer smtp;
  smtp.Start();
  {
    TSetup setup;
    setup.Interval = 1;
    setup.MaxThreads = 4;
    TSMTPAccount* destination = setup.SMTPAccounts.Add(TSMTPAccount::Create("D"));
    destination->Name = "destination";
    destination->Server = "127.0.0.1";
    destination->Port = smtp.port();
    destination->EMail = "to@example.net";
    // Listed in the other order: the choice goes by key, not by list.
    for (const auto& [key, name, server] :
         {std::tuple{"{B}", "Work copy", "LocalHost"}, std::tuple{"{A}", "Work", "localhost"}}) {
      TPOP3Account* mailbox = setup.POP3Accounts.Add(TPOP3Account::Create(key));
      mailbox->Name = name;
      mailbox->Server = server;
      mailbox->Port = dovecot.port();
      mailbox->Login = dovecot.user();
      mailbox->Password = dovecot.password();
      mailbox->ForwardTo = "D";
    }
    setup.Save();
  }
  service.ServiceStart();
  service.ReportStarted();
  tick = 10 * kMinute;
  service.PollOnce();
  EXPECT_EQ(Running(), std::vector<std::string>{"{A}"});
  ASSERT_TRUE(Eventually([&] { return !service.Manager->AnyRunning(); }));
  ASSERT_TRUE(smtp.AwaitSessionsEnded());
  EXPECT_EQ(smtp.Messages().size(), static_cast<std::size_t>(kMessages));
  EXPECT_TRUE(dovecot.Mailbox().empty());
  EXPECT_TRUE(Logged("Mailboxes 'Work' and 'Work copy' are one remote mailbox (login '" +
                     dovecot.user() + "' on localhost port " + std::to_string(dovecot.port()) +
                     "): only 'Work' is worked."));
}

TEST_F(WorkerLoopTest, StartTimeIsWrittenAtStartAndStopTimeOnlyAtStop) {
  Configure(1, 1, 0);
  {
    TSafeRegistry registry;
    ASSERT_TRUE(registry.OpenKey(kActivityKey, true));
    registry.WriteDateTime(kValStopTime, 1.0);
  }
  const double before = Now();
  service.ServiceStart();
  TSafeRegistry registry;
  ASSERT_TRUE(registry.OpenKey(kActivityKey, false));
  const double started = registry.ReadDateTimeDef(kValStartTime, 0);
  EXPECT_GE(started, before);
  EXPECT_FALSE(registry.ValueExists(kValStopTime)) << "a running service has no StopTime";
  service.ServiceStop();
  EXPECT_FALSE(service.Setup);
  EXPECT_FALSE(service.Queue);
  EXPECT_FALSE(service.Manager);
  ASSERT_TRUE(registry.OpenKey(kActivityKey, false));
  EXPECT_GE(registry.ReadDateTimeDef(kValStopTime, 0), started);
  EXPECT_EQ(registry.ReadDateTimeDef(kValStartTime, 0), started);
}

// Sets or clears a mailbox's stored "Paused" value, as the window's Apply or kestrin-reg does.
void StorePaused(const std::string& key, bool paused) {
  TSafeRegistry registry;
  ASSERT_TRUE(registry.OpenKey(std::string(kPOP3AccountsKey) + "\\" + key, false));
  if (paused)
    registry.WriteBool(kValPaused, true);
  else
    registry.DeleteValue(kValPaused);
}

// Marks a mailbox's activity record as RequestRun does before it sends its control.
void MarkRunRequested(const std::string& key) {
  TSafeRegistry registry;
  ASSERT_TRUE(registry.OpenKey(std::string(kActivityKey) + "\\" + key, true));
  registry.WriteBool(kValRunRequested, true);
}

bool RunRequestMarked(const std::string& key) {
  TSafeRegistry registry;
  return registry.OpenKeyReadOnly(std::string(kActivityKey) + "\\" + key) &&
         registry.ReadBoolDef(kValRunRequested, false);
}

// A paused mailbox gets no pass at the interval and none for Run now; resumed, it gets the next.
// Run now queues at once, between two interval passes, without moving the interval's count.
TEST_F(WorkerLoopTest, RunNowQueuesAtOnceAndAPausedMailboxIsLeftAlone) {
  Configure(60, 0, 3);
  StorePaused("M1", true);
  service.ServiceStart();
  service.ReportStarted();
  EXPECT_TRUE(service.Setup->POP3Accounts.Items(1)->Paused) << "read at start";
  tick = 10 * kMinute;
  service.PollOnce();  // the first pass: M0 and M2, not the paused M1
  EXPECT_EQ(service.Queue->Count(), 2);
  while (service.Queue->Count() > 0) service.Queue->Pop();

  const struct {
    const char* name;
    uint32_t control;
    std::vector<std::string> marked;
    std::vector<std::string> queued;
  } cases[] = {
      {"every mailbox but the paused one", kControlRunAll, {}, {"M0", "M2"}},
      {"the one marked", kControlRunRequested, {"M2"}, {"M2"}},
      {"a marked paused mailbox is not run, and its mark is taken",
       kControlRunRequested,
       {"M1"},
       {}},
      {"a mark without its control waits", kControlRunAll - 1, {"M0"}, {}},
      {"and goes with the next request", kControlRunRequested, {}, {"M0"}},
      {"a control another service would use does nothing", 200, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& key : c.marked) MarkRunRequested(key);
    if (c.control != kControlRunAll - 1) service.UserControl(c.control);
    tick += 1000;
    service.PollOnce();
    EXPECT_EQ(service.LastQueued, 10 * kMinute) << "Run now is no interval pass";
    std::vector<std::string> queued;
    while (TPOP3Account* mailbox = service.Queue->Pop()) queued.push_back(mailbox->Key);
    EXPECT_EQ(queued, c.queued);
    if (c.control == kControlRunRequested) {
      for (const std::string& key : c.marked) EXPECT_FALSE(RunRequestMarked(key)) << key;
    }
  }

  // Resumed in the store while the service runs: the next pass works it again. A Run now
  // marked before it is answered by that pass, and does not bring a second one.
  StorePaused("M1", false);
  MarkRunRequested("M0");
  tick += 61 * kMinute;
  service.PollOnce();
  EXPECT_EQ(service.Queue->Count(), 3);
  EXPECT_FALSE(RunRequestMarked("M0"));
  EXPECT_FALSE(service.Setup->POP3Accounts.Items(1)->Paused);
  // And paused again: the next Run now leaves it out.
  while (service.Queue->Count() > 0) service.Queue->Pop();
  StorePaused("M1", true);
  service.UserControl(kControlRunAll);
  tick += 1000;
  service.PollOnce();
  EXPECT_EQ(service.Queue->Count(), 2);
}

// A key that names a remote mailbox another key already works gets no pass for Run now either.
TEST_F(WorkerLoopTest, RunNowLeavesADuplicateThatIsNotWorkedAlone) {
  Configure(60, 0, 2);
  {
    TSetup setup;
    setup.Load();
    TPOP3Account* second = setup.POP3Accounts.FindByKey("M1");
    second->Port = setup.POP3Accounts.FindByKey("M0")->Port;
    setup.Save();
  }
  service.ServiceStart();
  service.ReportStarted();
  tick = 10 * kMinute;
  service.PollOnce();
  const auto queued = [this] {
    std::vector<std::string> keys;
    while (TPOP3Account* mailbox = service.Queue->Pop()) keys.push_back(mailbox->Key);
    return keys;
  };
  EXPECT_EQ(queued(), std::vector<std::string>{"M0"});
  service.UserControl(kControlRunAll);
  tick += 1000;
  service.PollOnce();
  EXPECT_EQ(queued(), std::vector<std::string>{"M0"});
  MarkRunRequested("M1");
  service.UserControl(kControlRunRequested);
  tick += 1000;
  service.PollOnce();
  EXPECT_EQ(queued(), std::vector<std::string>{});
}

// Run now while a mailbox's pass runs starts no second worker for it.
TEST_F(WorkerLoopTest, RunNowDuringARunningPassStartsNoSecondOne) {
  Configure(60, 5, 1);
  service.ServiceStart();
  service.ReportStarted();
  tick = 10 * kMinute;
  service.PollOnce();
  ASSERT_EQ(Running(), std::vector<std::string>{"M0"});
  for (int i = 0; i < 3; ++i) {
    service.UserControl(i % 2 == 0 ? kControlRunAll : kControlRunRequested);
    MarkRunRequested("M0");
    tick += 1000;
    service.PollOnce();
    EXPECT_EQ(Running(), std::vector<std::string>{"M0"}) << i;
  }
  Release(0);
  ASSERT_TRUE(Eventually([&] { return Finished(0); }));
}

// A pin is checked only over TLS: an account with a Fingerprint and Security None gets one
// warning entry naming it when the service starts, after the start entry; other accounts none.
TEST_F(WorkerLoopTest, AnAccountWhosePinCannotTakeEffectIsNamedInAWarningAtStart) {
  const struct {
    const char* key;
    bool mailbox;
    TSecurity security;
    const char* fingerprint;
    bool warned;
  } cases[] = {
      {"{pinned plain box}", true, TSecurity::None, "AB:CD:EF", true},
      {"{pinned TLS box}", true, TSecurity::Tls, "AB:CD:EF", false},
      {"{pinned STARTTLS box}", true, TSecurity::StartTls, "ABCDEF", false},
      {"{plain box}", true, TSecurity::None, "", false},
      {"{pinned plain destination}", false, TSecurity::None, "abcdef", true},
      {"{pinned TLS destination}", false, TSecurity::Tls, "abcdef", false},
  };
  {
    TSetup setup;
    setup.Interval = 1;
    setup.MaxThreads = 1;
    for (const auto& c : cases) {
      TMailAccount* account = nullptr;
      if (c.mailbox) {
        TPOP3Account* mailbox = setup.POP3Accounts.Add(TPOP3Account::Create(c.key));
        mailbox->Login = "joe";
        mailbox->ForwardTo = "{pinned plain destination}";
        account = mailbox;
      } else {
        account = setup.SMTPAccounts.Add(TSMTPAccount::Create(c.key));
      }
      account->Name = std::string("Name of ") + c.key;
      account->Server = "127.0.0.1";
      account->Security = c.security;
      account->Fingerprint = c.fingerprint;
    }
    setup.Save();
  }
  service.ServiceStart();
  service.ReportStarted();
  std::vector<std::string> warnings;
  bool started = false;
  for (const platform::EventRecord& e : platform::ReadEvents()) {
    if (e.text == "Kestrin service started.") started = true;
    if (e.type != platform::EVENTLOG_WARNING_TYPE) continue;
    EXPECT_TRUE(started) << "a warning before the start entry: " << e.text;
    EXPECT_EQ(e.event_id, kEventIdWarning);
    warnings.push_back(e.text);
  }
  std::vector<std::string> expected;
  for (const bool mailboxes : {false, true})  // destinations first, as the service loads them
    for (const auto& c : cases)
      if (c.warned && c.mailbox == mailboxes)
        expected.push_back("Account \"Name of " + std::string(c.key) + "\" (" + c.key +
                           "): a certificate fingerprint is set, but Security is None. A "
                           "fingerprint is checked only over TLS (STARTTLS or TLS), so this "
                           "account's connections are not pinned.");
  EXPECT_EQ(warnings, expected);
}

}  // namespace
}  // namespace kestrin
