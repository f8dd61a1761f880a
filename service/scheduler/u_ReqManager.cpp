/*
 * Keeps the list of workers and decides who may join it. StartRequest checks neither HasRoom nor
 * HostHasRoom, so the caller has to ask both first, and Reap before them, since a finished worker
 * holds its place in the list until then. Workers report back through Done, which the checks here
 * read while the workers run. At stop, TerminateAll comes before WaitForAll, which itself asks no
 * worker to end.
 */
#include "service/scheduler/u_ReqManager.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/u_Activity.h"
#include "common/u_Registry.h"
#include "platform/eventlog/eventlog.h"
#include "service/host/u_EventSink.h"
#include "service/host/u_LanguageRes.h"

namespace kestrin {

namespace {

// WaitForAll's limit counts in units of this length.
constexpr std::chrono::seconds kWaitUnit{10};
// The pause between two checks of WaitForAll: a stop is noticed quickly without holding a core.
constexpr std::chrono::milliseconds kWaitPause{100};

}  // namespace

TRequestManager::~TRequestManager() {
  for (std::unique_ptr<TRequestThread>& worker : FWorkers)
    TRequestThread::Abandon(std::move(worker));
}

// Compared as signed numbers, so a MaxThreads of 0 or less means no room rather than a huge limit.
bool TRequestManager::HasRoom() const { return static_cast<int64_t>(FWorkers.size()) < MaxThreads; }

bool TRequestManager::AnyRunning() const {
  return std::any_of(FWorkers.begin(), FWorkers.end(),
                     [](const auto& worker) { return !worker->Done; });
}

bool TRequestManager::HostHasRoom(const TPOP3Account& mailbox) const {
  const std::string host = ServerHost(mailbox.Server);
  const auto running = std::count_if(FWorkers.begin(), FWorkers.end(), [&](const auto& worker) {
    return !worker->Done && worker->POP3Account->Port == mailbox.Port &&
           ServerHost(worker->POP3Account->Server) == host;
  });
  // A MaxPerHost of 0 or less counts as 1; otherwise no mailbox would ever find room and all would
  // wait for good.
  return running < std::max(MaxPerHost, 1);
}

void TRequestManager::Reap() {
  std::erase_if(FWorkers, [this](const auto& worker) {
    // Only a finished worker's time is taken, just before erasing destroys the worker.
    if (!worker->Done.load()) return false;
    if (Durations) Durations->Observe(std::chrono::duration<double>(worker->Elapsed()).count());
    return true;
  });
}

void TRequestManager::StartRequest(const TPOP3Account& mailbox) {
  if (!mailbox.Destination) {
    ReportNoDestination(mailbox);
    return;
  }
  // A finished worker not yet reaped does not block a new one for the same mailbox.
  for (const auto& worker : FWorkers)
    if (SameAccountKey(worker->POP3Account->Key, mailbox.Key) && !worker->Done) return;
  // Called for its effect: it makes FLimits, which would otherwise be passed to the first worker
  // as a null pointer.
  Limits();
  FWorkers.push_back(std::make_unique<TRequestThread>(mailbox, *mailbox.Destination, Events,
                                                      Settings, FLimits, Destinations));
}

TServerLimits& TRequestManager::Limits() {
  if (!FLimits) FLimits = std::make_shared<TServerLimits>(MaxPerHost);
  return *FLimits;
}

void TRequestManager::BeginPass(std::chrono::milliseconds interval) {
  TServerBackoff& backoff = Limits().Backoff;
  backoff.SetInterval(interval);
  backoff.BeginPass(TServerBackoff::TClock::now());
}

void TRequestManager::ReportNoDestination(const TPOP3Account& mailbox) const {
  const ENoDestination failure(
      FmtLoadStr(kMsgNoDestination, mailbox.Name, mailbox.Server, mailbox.Port));
  if (Events) Events->WriteEvent(failure.what(), platform::EVENTLOG_ERROR_TYPE, kEventIdError);
  // A refused write ends here, so it does not keep the caller from going on to other mailboxes.
  try {
    // No worker writes this record: a mailbox without a destination never has one.
    TActivity(mailbox.Key).RecordFailure(failure);
  } catch (const platform::ERegistryException& refused) {
    if (Events)
      Events->WriteEvent(
          FmtLoadStr(kMsgErrorDuring, LoadResString(kMsgStateIdling), refused.what()),
          platform::EVENTLOG_ERROR_TYPE, kEventIdError);
  }
}

void TRequestManager::TerminateAll() {
  for (const auto& worker : FWorkers) worker->Terminate();
}

// A limit of 60 waits at most about 600 seconds. Running out of time is not reported, and finished
// workers stay listed until Reap.
void TRequestManager::WaitForAll(int limit) const {
  // A steady clock: a change of the wall clock during the wait neither shortens nor extends it.
  const auto deadline = std::chrono::steady_clock::now() + limit * kWaitUnit;
  while (AnyRunning() && std::chrono::steady_clock::now() <= deadline)
    std::this_thread::sleep_for(kWaitPause);
}

}  // namespace kestrin
