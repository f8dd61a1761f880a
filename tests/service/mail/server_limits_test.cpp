// The units that keep the job to its servers' limits, on their own: which SMTP refusals ask to
// slow down and how long a server is then left alone, how many connections one server gets at
// once, and what a POP3 refusal's response code says.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/mail/u_HostSlots.h"
#include "service/mail/u_Pop3Refusals.h"
#include "service/mail/u_ServerBackoff.h"
#include "service/net/net_errors.h"
#include "service/net/pop3.h"

namespace kestrin {
namespace {

using namespace std::chrono_literals;
using TClock = TServerBackoff::TClock;

TEST(SlowDownTest, A421OrARateRefusalAsksToSlowDownAndNothingElseDoes) {
  struct Case {
    const char* protocol;
    std::uint16_t code;
    const char* text;
    bool slow_down;
  };
  const Case cases[] = {
      {"SMTP", 421, "127.0.0.1:25 refused the session: 421 too many connections", true},
      {"SMTP", 421, "4.7.0 closing connection", true},
      {"SMTP", 451, "4.7.1 Try again later: rate limited", true},
      {"SMTP", 451, "4.7.0 temporarily deferred", true},
      {"SMTP", 452, "4.3.2 not accepting messages now", true},
      {"SMTP", 451, "4.4.5 congestion", true},
      {"SMTP", 451, "4.7.28 unusual rate of mail", true},
      {"SMTP", 451, "Message not sent: DATA was answered with 451 4.7.1 slow down", true},
      // The same enhanced codes with another reply, and other temporary refusals.
      {"SMTP", 450, "4.7.1 greylisted", false},
      {"SMTP", 451, "4.7.10 something else", false},
      {"SMTP", 452, "4.2.2 mailbox full", false},
      {"SMTP", 452, "4.5.3 too many recipients", false},
      {"SMTP", 451, "local error in processing", false},
      {"SMTP", 550, "5.7.1 rate limited for good", false},
      {"POP3", 421, "-ERR 421 4.7.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.protocol) + " " + std::to_string(c.code) + " " + c.text);
    EXPECT_EQ(IsSlowDown(EProtocolError(c.protocol, c.text, c.code)), c.slow_down);
  }
  EXPECT_FALSE(IsSlowDown(ETimeoutError("Timed out")));
}

// A server refused in a pass is left alone for the rest of it; the delay counted from the start
// of the pass doubles with each refusal in a row, up to its cap, and a success starts it anew.
TEST(ServerBackoffTest, TheDelayDoublesFromOneIntervalToItsCapAndASuccessResetsIt) {
  TServerBackoff backoff;
  backoff.SetInterval(60s);
  const TClock::time_point t0 = TClock::now();
  const auto backed_off = [&](TClock::duration at) {
    return backoff.BackedOff("smtp.example.net", 25, t0 + at).has_value();
  };
  // The passes that try the server again, after refusals at each pass that tries it: 1, then
  // 2, then 4 intervals later.
  backoff.BeginPass(t0);
  EXPECT_FALSE(backed_off(1s));
  backoff.Refused("Smtp.Example.NET.", 25, t0 + 10s);
  EXPECT_TRUE(backed_off(20s)) << "the rest of the pass";
  EXPECT_FALSE(backoff.BackedOff("smtp.example.net", 26, t0 + 20s)) << "another port";
  EXPECT_FALSE(backoff.BackedOff("other.example.net", 25, t0 + 20s)) << "another host";
  int next_pass = 1;
  for (const int delay : {1, 2, 4, 8, 16, 32, 60, 60}) {
    SCOPED_TRACE("a delay of " + std::to_string(delay) + " interval(s)");
    const int tried = next_pass + delay - 1;
    for (; next_pass < tried; ++next_pass) {
      backoff.BeginPass(t0 + next_pass * 60s);
      EXPECT_TRUE(backed_off(next_pass * 60s + 1s)) << "pass " << next_pass;
    }
    backoff.BeginPass(t0 + tried * 60s);
    EXPECT_FALSE(backed_off(tried * 60s + 1s)) << "pass " << tried;
    next_pass = tried + 1;
    // Two refusals in one pass (two mailboxes) count once.
    backoff.Refused("smtp.example.net", 25, t0 + tried * 60s + 2s);
    backoff.Refused("smtp.example.net", 25, t0 + tried * 60s + 3s);
  }
  backoff.Succeeded("SMTP.example.net", 25);
  EXPECT_FALSE(backed_off(next_pass * 60s));
  backoff.BeginPass(t0 + next_pass * 60s);
  backoff.Refused("smtp.example.net", 25, t0 + next_pass * 60s + 1s);
  backoff.BeginPass(t0 + (next_pass + 1) * 60s);
  EXPECT_FALSE(backed_off((next_pass + 1) * 60s + 1s)) << "one interval again after a success";
}

TEST(ServerBackoffTest, AnIntervalLongerThanTheCapIsTheLongestDelay) {
  TServerBackoff backoff;
  backoff.SetInterval(2h);
  const TClock::time_point t0 = TClock::now();
  for (int pass = 0; pass < 6; ++pass) {
    backoff.BeginPass(t0 + pass * 2h);
    EXPECT_FALSE(backoff.BackedOff("smtp.example.net", 25, t0 + pass * 2h + 1s)) << pass;
    backoff.Refused("smtp.example.net", 25, t0 + pass * 2h + 1s);
  }
}

// Each server gets at most so many connections at once, from any number of threads; a thread
// that waits is told so once, and a stop request ends its wait.
TEST(HostSlotsTest, NoServerHasMoreConnectionsAtOnceThanItsSlots) {
  THostSlots slots(2);
  std::mutex mutex;
  int open = 0;
  int peak = 0;
  std::atomic<int> waited{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < 8; ++n)
    threads.emplace_back([&, n] {
      for (int round = 0; round < 20; ++round) {
        // The same server whatever the letter case or final dot of its name.
        THostSlots::TSlot slot =
            slots.Acquire(TSlotKind::Pop3, n % 2 ? "Pop.Example.NET." : "pop.example.net", 110,
                          nullptr, [&] { ++waited; });
        ASSERT_TRUE(slot);
        {
          const std::lock_guard lock(mutex);
          peak = std::max(peak, ++open);
        }
        std::this_thread::yield();
        const std::lock_guard lock(mutex);
        --open;
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(peak, 2);
  EXPECT_EQ(slots.InUse(TSlotKind::Pop3, "pop.example.net", 110), 0);
}

// A mailbox and its destination on one host, even on one port, are counted apart: a job that
// holds its mailbox's only slot still gets its destination's.
TEST(HostSlotsTest, TheTwoProtocolsOfOneHostAreCountedApart) {
  THostSlots slots(1);
  const THostSlots::TSlot pop3 =
      slots.Acquire(TSlotKind::Pop3, "mail.example.net", 25, nullptr, {});
  const std::atomic<bool> stop{true};
  bool waited = false;
  const THostSlots::TSlot smtp =
      slots.Acquire(TSlotKind::Smtp, "mail.example.net", 25, &stop, [&] { waited = true; });
  EXPECT_TRUE(smtp);
  EXPECT_FALSE(waited);
  // A second POP3 slot is not free: the stop request ends the wait, empty.
  const THostSlots::TSlot second =
      slots.Acquire(TSlotKind::Pop3, "MAIL.example.net", 25, &stop, [&] { waited = true; });
  EXPECT_FALSE(second);
  EXPECT_TRUE(waited);
}

TEST(HostSlotsTest, AWaiterGetsTheSlotOnceItIsGivenBack) {
  THostSlots slots(1);
  THostSlots::TSlot held = slots.Acquire(TSlotKind::Smtp, "smtp.example.net", 25, nullptr, {});
  std::atomic<bool> waiting{false};
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    const THostSlots::TSlot slot =
        slots.Acquire(TSlotKind::Smtp, "smtp.example.net", 25, nullptr, [&] { waiting = true; });
    got = static_cast<bool>(slot);
  });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!waiting && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(got);
  held.Release();
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(slots.InUse(TSlotKind::Smtp, "smtp.example.net", 25), 0);
}

TEST(Pop3ResponseCodeTest, TheCodeInBracketsAfterErr) {
  const std::pair<const char*, TPop3Code> cases[] = {
      {"-ERR [IN-USE] mailbox locked", TPop3Code::InUse},
      {"-ERR [in-use] mailbox locked", TPop3Code::InUse},
      {"-ERR [LOGIN-DELAY] wait a while", TPop3Code::LoginDelay},
      {"-ERR [SYS/TEMP] try later", TPop3Code::SysTemp},
      {"-ERR [SYS/TEMP/QUOTA] try later", TPop3Code::SysTemp},
      {"-ERR [SYS/PERM] account disabled", TPop3Code::SysPerm},
      {"-ERR [AUTH] invalid password", TPop3Code::Auth},
      {"-ERR [AUTH/EXPIRED] renew it", TPop3Code::Auth},
      {"-ERR invalid password", TPop3Code::None},
      {"-ERR [SYS] something", TPop3Code::None},
      {"-ERR [UNKNOWN-CODE] something", TPop3Code::None},
      {"-ERR [IN-USE mailbox locked", TPop3Code::None},
      {"+OK [IN-USE]", TPop3Code::None},
      {"-ERR", TPop3Code::None},
  };
  for (const auto& [reply, code] : cases) EXPECT_EQ(Pop3ResponseCode(reply), code) << reply;
}

TEST(LoginDelayOfTest, ALineOfCapaNamesTheSecondsBetweenTwoLogins) {
  const std::pair<const char*, int32_t> cases[] = {
      {"LOGIN-DELAY 900", 900},
      {"login-delay 60 USER", 60},
      {"LOGIN-DELAY 0", 0},
      {"LOGIN-DELAY 99999999999", INT32_MAX},
      {"LOGIN-DELAY", -1},
      {"LOGIN-DELAY USER", -1},
      {"LOGIN-DELAY -5", -1},
      {"LOGIN-DELAY 9x", -1},
      {"PIPELINING", kNotLoginDelay},
      {"LOGIN-DELAYS 900", kNotLoginDelay},
  };
  for (const auto& [line, seconds] : cases) EXPECT_EQ(LoginDelayOf(line), seconds) << line;
}

}  // namespace
}  // namespace kestrin
