#include "service/scheduler/u_KestrinService.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>
#include <vector>

#include "common/u_RunNow.h"
#include "common/u_SetupKeys.h"
#include "platform/errors/errors.h"
#include "platform/eventlog/eventlog.h"
#include "platform/paths.h"
#include "platform/scm/service_record.h"
#include "platform/store_health.h"
#include "platform/systemd.h"
#include "service/host/u_LanguageRes.h"
#include "service/host/u_events.h"
#include "service/scheduler/u_DuplicateMailboxes.h"

namespace kestrin {

namespace {

// How long the loop sleeps on the stop event between two ticks.
constexpr uint32_t kTickMs = 1000;
// The same while mailboxes wait for a worker, so that a worker that ends hands its slot on at
// once instead of at the next full tick.
constexpr uint32_t kWaitingTickMs = 20;

// How long the stop waits for running workers, in units of ten seconds: 600 seconds.
constexpr int kWorkerWaitLimit = 60;

constexpr int64_t kMsPerMinute = 60000;

// The Run now requests a tick may find noted.
constexpr uint32_t kRunAllBit = 1;
constexpr uint32_t kRunRequestedBit = 2;

// The warning for an account whose certificate fingerprint cannot take effect.
std::string PinWithoutTlsText(const TMailAccount& account) {
  return "Account \"" + account.Name + "\" (" + account.Key +
         "): a certificate fingerprint is set, but Security is None. A fingerprint is checked "
         "only over TLS (STARTTLS or TLS), so this account's connections are not pinned.";
}

// The names of mailboxes as an entry lists them: "'A', 'B' and 'C'".
std::string NameList(const TDuplicates& duplicates) {
  std::string names = "'" + duplicates.Worked->Name + "'";
  for (std::size_t n = 0; n < duplicates.Skipped.size(); ++n)
    names +=
        (n + 1 == duplicates.Skipped.size() ? " and '" : ", '") + duplicates.Skipped[n]->Name + "'";
  return names;
}

}  // namespace

uint32_t GetTickCount() {
  const auto sinceBoot = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(sinceBoot).count());
}

TKestrinService::TKestrinService(std::string serviceName, std::string displayName,
                                 uint8_t startType, bool interactive, TTickSource tickCount)
    : TService(std::move(serviceName), std::move(displayName), startType, interactive),
      FTickCount(std::move(tickCount)) {}

TKestrinService::~TKestrinService() {
  FreeScheduler();
  FreeSetup();
}

void TKestrinService::ServiceStart() {
  TService::ServiceStart();
  if (!Started) return;
  // Made now, while the store can be written, so that the jobs can say later that it cannot.
  platform::OpenStoreHealth(platform::RunFolder(platform::KestrinRoot(), ServiceName));
  CreateSetup();
  CreateScheduler();
  StartMetrics();
  WriteServiceStartTime();
}

void TKestrinService::ServiceExecute() {
  ReportStarted();
  // Under a unit with WatchdogSec=, the loop itself says it is alive: a loop that hangs stops
  // saying so, and systemd ends and restarts the service.
  const auto ping_interval = platform::WatchdogInterval();
  const bool watched = ping_interval.count() > 0;
  const auto ping_ms = static_cast<uint32_t>(std::clamp<int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(ping_interval).count(), 1, kTickMs));
  auto last_ping = std::chrono::steady_clock::now();
  if (watched) platform::NotifyWatchdog();
  for (;;) {
    // The first pass starts as the service starts; the loop waits only between two ticks.
    PollOnce();
    uint32_t wait = Queue->Count() > 0 ? kWaitingTickMs : kTickMs;
    if (watched) wait = std::min(wait, ping_ms);
    if (WaitForStop(wait)) break;
    if (watched && std::chrono::steady_clock::now() - last_ping >= ping_interval) {
      platform::NotifyWatchdog();
      last_ping = std::chrono::steady_clock::now();
    }
  }
  ShutDownWorkers();
  platform::SetLastError(0);
}

void TKestrinService::ServiceStop() {
  Metrics.reset();
  WriteServiceStopTime();
  FreeSetup();
  FreeScheduler();
  TService::ServiceStop();
}

void TKestrinService::CreateSetup() {
  Setup = std::make_unique<TSetup>();
  Setup->Load();
  const int64_t ms = static_cast<int64_t>(Setup->Interval) * kMsPerMinute;
  IntervalMs =
      static_cast<uint32_t>(std::clamp<int64_t>(ms, 0, std::numeric_limits<uint32_t>::max()));
  FDuplicates = DuplicateMailboxes(Setup->POP3Accounts);
  FSkipped.clear();
  for (const TDuplicates& duplicates : FDuplicates)
    for (const TPOP3Account* skipped : duplicates.Skipped) FSkipped.insert(skipped);
}

void TKestrinService::CreateScheduler() {
  Queue = std::make_unique<TRequestQueue>();
  Manager = std::make_unique<TRequestManager>();
  Manager->Events = this;
  Manager->MaxThreads = Setup->MaxThreads;
  Manager->MaxPerHost = Setup->MaxPerHost;
  Manager->Settings = Setup->Transfer();
  Manager->Durations = &PassDurations;
  Manager->Destinations = &Setup->SMTPAccounts;
}

void TKestrinService::StartMetrics() {
  if (Setup->MetricsPort == 0) return;
  std::vector<TMetricsMailbox> mailboxes;
  for (const TPOP3Account& mailbox : Setup->POP3Accounts)
    mailboxes.push_back({mailbox.Key, mailbox.Name});
  try {
    Metrics = std::make_unique<TMetricsServer>(static_cast<uint16_t>(Setup->MetricsPort),
                                               std::move(mailboxes), PassDurations);
  } catch (const std::system_error& error) {
    LogEvent(std::string("Metrics are not served: ") + error.what() + ".",
             platform::EVENTLOG_WARNING_TYPE, 0, kEventIdWarning);
  }
}

void TKestrinService::FreeSetup() {
  FDuplicates.clear();
  FSkipped.clear();
  Setup.reset();
}

void TKestrinService::FreeScheduler() {
  Queue.reset();
  Manager.reset();
}

void TKestrinService::ReportStarted() {
  LastQueued = 0;
  Queued = false;
  LogEvent(LoadResString(kMsgServiceStarted), platform::EVENTLOG_INFORMATION_TYPE, 0,
           kEventIdInformation);
  WarnPinsWithoutTls();
  ReportDuplicateMailboxes();
}

void TKestrinService::ReportDuplicateMailboxes() {
  for (const TDuplicates& duplicates : FDuplicates) {
    const TPOP3Account& worked = *duplicates.Worked;
    LogEvent(FmtLoadStr(kMsgDuplicateMailboxes, NameList(duplicates), worked.Login, worked.Server,
                        worked.Port, worked.Name),
             platform::EVENTLOG_ERROR_TYPE, 0, kEventIdError);
  }
}

void TKestrinService::WarnPinsWithoutTls() {
  const auto warn = [this](const TMailAccount& account) {
    if (account.Security == TSecurity::None && !account.Fingerprint.empty())
      LogEvent(PinWithoutTlsText(account), platform::EVENTLOG_WARNING_TYPE, 0, kEventIdWarning);
  };
  for (const TSMTPAccount& destination : Setup->SMTPAccounts) warn(destination);
  for (const TPOP3Account& mailbox : Setup->POP3Accounts) warn(mailbox);
}

void TKestrinService::PollOnce() {
  const bool pass = !Queued || static_cast<uint32_t>(FTickCount() - LastQueued) > IntervalMs;
  const uint32_t requests = FRunRequests.exchange(0);
  // The word on the store is brought up to date by every pass, whether mail waits or not: a
  // disk freed since shows as writable again, one filled since as unwritable.
  if (pass || requests != 0) platform::CheckStoreHealth(platform::KestrinRoot());
  // A pass is queued first, so that its mailboxes start in the same tick.
  if (pass) {
    for (TPOP3Account& mailbox : Setup->POP3Accounts) {
      // A Run now asked for the mailbox is answered by this pass.
      TakeRunRequest(mailbox.Key);
      QueueUnlessPaused(mailbox);
    }
    LastQueued = FTickCount();
    Queued = true;
    Manager->BeginPass(std::chrono::milliseconds(IntervalMs));
  }
  if ((requests & kRunAllBit) != 0)
    for (TPOP3Account& mailbox : Setup->POP3Accounts) QueueUnlessPaused(mailbox);
  if ((requests & kRunRequestedBit) != 0)
    for (TPOP3Account& mailbox : Setup->POP3Accounts)
      if (TakeRunRequest(mailbox.Key)) QueueUnlessPaused(mailbox);
  // A mailbox whose server has as many workers as MaxPerHost allows waits in the queue, so that
  // a worker goes to a mailbox elsewhere instead of waiting for a free connection.
  for (;;) {
    Manager->Reap();
    if (!Manager->HasRoom()) break;
    TPOP3Account* next = Queue->PopFirst(
        [this](const TPOP3Account& mailbox) { return Manager->HostHasRoom(mailbox); });
    if (!next) break;
    Manager->StartRequest(*next);
  }
}

void TKestrinService::QueueUnlessPaused(TPOP3Account& mailbox) {
  // A duplicate not worked is never queued, for a pass or for Run now.
  if (FSkipped.count(&mailbox)) return;
  mailbox.Paused = StoredPaused(mailbox.Key);
  if (!mailbox.Paused) Queue->Push(&mailbox);
}

void TKestrinService::UserControl(uint32_t control) {
  if (control == kControlRunAll) FRunRequests |= kRunAllBit;
  if (control == kControlRunRequested) FRunRequests |= kRunRequestedBit;
}

void TKestrinService::ShutDownWorkers() {
  Manager->TerminateAll();
  Manager->WaitForAll(kWorkerWaitLimit);
  LogEvent(LoadResString(kMsgServiceStopped), platform::EVENTLOG_INFORMATION_TYPE, 0,
           kEventIdInformation);
}

}  // namespace kestrin
