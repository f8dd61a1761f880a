#include "service/scheduler/u_KestrinService.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "common/u_SetupKeys.h"
#include "platform/errors/errors.h"
#include "platform/eventlog/eventlog.h"
#include "platform/paths.h"
#include "platform/scm/service_record.h"
#include "platform/store_health.h"
#include "service/host/u_LanguageRes.h"
#include "service/host/u_events.h"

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

// The warning for an account whose certificate fingerprint cannot take effect.
std::string PinWithoutTlsText(const TMailAccount& account) {
  return "Account \"" + account.Name + "\" (" + account.Key +
         "): a certificate fingerprint is set, but Security is None. A fingerprint is checked "
         "only over TLS (STARTTLS or TLS), so this account's connections are not pinned.";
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
  WriteServiceStartTime();
}

void TKestrinService::ServiceExecute() {
  ReportStarted();
  while (!WaitForStop(Queue->Count() > 0 ? kWaitingTickMs : kTickMs)) PollOnce();
  ShutDownWorkers();
  platform::SetLastError(0);
}

void TKestrinService::ServiceStop() {
  WriteServiceStopTime();
  FreeSetup();
  FreeScheduler();
  TService::ServiceStop();
}

void TKestrinService::CreateSetup() {
  Setup = std::make_unique<TSetup>();
  Setup->Load();
  const int64_t ms = static_cast<int64_t>(Setup->Interval) * kMsPerMinute;
  IntervalMs = static_cast<uint32_t>(
      std::clamp<int64_t>(ms, 0, std::numeric_limits<uint32_t>::max()));
}

void TKestrinService::CreateScheduler() {
  Queue = std::make_unique<TRequestQueue>();
  Manager = std::make_unique<TRequestManager>();
  Manager->Events = this;
  Manager->MaxThreads = Setup->MaxThreads;
  Manager->Settings = Setup->Transfer();
}

void TKestrinService::FreeSetup() { Setup.reset(); }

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
  // A pass is queued first, so that its mailboxes start in the same tick.
  if (!Queued || static_cast<uint32_t>(FTickCount() - LastQueued) > IntervalMs) {
    for (TPOP3Account& mailbox : Setup->POP3Accounts) Queue->Push(&mailbox);
    LastQueued = FTickCount();
    Queued = true;
  }
  for (;;) {
    Manager->Reap();
    if (!Manager->HasRoom() || Queue->Count() == 0) break;
    Manager->StartRequest(*Queue->Pop());
  }
}

void TKestrinService::ShutDownWorkers() {
  Manager->TerminateAll();
  Manager->WaitForAll(kWorkerWaitLimit);
  LogEvent(LoadResString(kMsgServiceStopped), platform::EVENTLOG_INFORMATION_TYPE, 0,
           kEventIdInformation);
}

}  // namespace kestrin
