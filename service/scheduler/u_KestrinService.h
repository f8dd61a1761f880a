// TKestrinService: the service program's concrete service. At start it loads the settings and
// the accounts, makes the request queue and the worker manager and records "StartTime"; while it
// runs it ticks at once and then once a second (every 20 ms while mailboxes wait for a worker),
// hands queued mailboxes to workers and, once per interval, queues every mailbox; under a
// systemd watchdog it also pings it from the loop, at least every third of the watchdog's time
// (platform/systemd.h); at stop it lets the workers finish (up to 600 seconds), records
// "StopTime" and frees everything.
//
// ServiceStart / ServiceExecute / ServiceStop: the framework's start, run and stop (see
//   TService), on the service thread. A refused registry write raises ERegistryException out of
//   ServiceStart or ServiceStop.
// CreateSetup, CreateScheduler, FreeSetup, FreeScheduler: make and destroy Setup, Queue and
//   Manager.
// ReportStarted(): no pass made yet, the entry "Kestrin service started.", then
//   WarnPinsWithoutTls and ReportDuplicateMailboxes.
// ReportDuplicateMailboxes(): one error entry for each remote mailbox that the configuration
//   names under more than one key (u_DuplicateMailboxes.h), naming them all, the login, server
//   and port, and the one that is worked; the passes queue only that one, so that no message is
//   delivered twice.
// WarnPinsWithoutTls(): one warning entry for each account (destinations, then mailboxes) that
//   has a Fingerprint but Security None, naming the account: such a pin is never checked, since
//   the certificate is checked only over TLS.
// ServiceExecute's first tick comes before its first wait, so the first pass starts as the
//   service starts, also when a stop was asked for in the meantime (its workers are then asked
//   to end right away).
// PollOnce(): one tick: when it makes a pass (for the interval or for Run now), first the
//   service's word on its store is brought up to date (platform::CheckStoreHealth), mail or
//   not, so that within one pass of a disk freed or filled the window and the tools say so;
//   then at the first tick after the start whatever the tick count (the machine
//   may have been up for less than the interval), and afterwards when more than IntervalMs
//   passed since LastQueued (32-bit tick arithmetic, so the counter's wrap does not matter),
//   queue every mailbox that is neither paused nor one of the duplicates not worked (a Run now
//   marked for it is answered by this pass: its mark is taken), set LastQueued and tell the
//   manager that a pass begins (TRequestManager::BeginPass, for the destinations backed off);
//   then the Run now requests taken since the last tick (every such mailbox, or each marked one,
//   see u_RunNow.h), which leave LastQueued alone; then reap finished workers and start queued
//   mailboxes while there is room, in their order, passing over one whose server has as many
//   workers as MaxPerHost allows (TRequestManager::HostHasRoom), which waits for a later tick.
//   Whether a mailbox is paused is read from the store each time, so a pause or resume takes
//   effect at the next pass.
// UserControl(control): on the dispatcher's thread; kControlRunAll and kControlRunRequested
//   only note the request for the next tick (a request that comes while one waits joins it).
// ShutDownWorkers(): asks the workers to end, waits for them (600 seconds at most) and writes
//   "Kestrin service stopped.".
// StartMetrics(): with a MetricsPort set, serves the metrics of the loaded mailboxes (see
//   u_Metrics.h) from the start until the stop; a port that cannot be had is a warning entry
//   naming it, and the service runs on without metrics. The workers' runs count in
//   PassDurations.
// The tick count comes from the tick source given at construction: GetTickCount, the
//   milliseconds since boot cut to 32 bits, unless a test gives another.
// Setup, Queue and Manager belong to the service thread. Workers log through this object, so it
// must outlive any worker abandoned at stop: the program entry keeps it until the process ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/u_Setup.h"
#include "service/host/u_Service.h"
#include "service/scheduler/u_DuplicateMailboxes.h"
#include "service/scheduler/u_Metrics.h"
#include "service/scheduler/u_PassDurations.h"
#include "service/scheduler/u_ReqManager.h"
#include "service/scheduler/u_ReqQueue.h"

namespace kestrin {

// Milliseconds since boot, cut to 32 bits: wraps after about 49.7 days.
uint32_t GetTickCount();

using TTickSource = std::function<uint32_t()>;

class TKestrinService : public TService {
 public:
  TKestrinService(std::string serviceName, std::string displayName, uint8_t startType,
                  bool interactive, TTickSource tickCount = GetTickCount);
  ~TKestrinService() override;

  void ServiceExecute() override;
  void ServiceStart() override;
  void ServiceStop() override;

  void CreateSetup();
  void CreateScheduler();
  void FreeSetup();
  void FreeScheduler();
  void ReportStarted();
  void WarnPinsWithoutTls();
  void ReportDuplicateMailboxes();
  void PollOnce();
  void ShutDownWorkers();
  void UserControl(uint32_t control) override;
  void StartMetrics();

  std::unique_ptr<TSetup> Setup;
  // The tick count at the end of the last polling pass; 0 before the first.
  uint32_t LastQueued = 0;
  // Whether a polling pass took place since the start.
  bool Queued = false;
  // The interval in milliseconds: Interval x 60000, a negative Interval counting as 0 and one
  // too long for 32 bits as the longest that fits.
  uint32_t IntervalMs = 0;
  std::unique_ptr<TRequestQueue> Queue;
  std::unique_ptr<TRequestManager> Manager;
  TPassDurations PassDurations;
  std::unique_ptr<TMetricsServer> Metrics;

 private:
  // Queues the mailbox unless it is paused (as the store holds it now) or a duplicate not worked.
  void QueueUnlessPaused(TPOP3Account& mailbox);

  TTickSource FTickCount;
  // The Run now requests noted by UserControl and not yet taken (kRunAllBit, kRunRequestedBit).
  std::atomic<uint32_t> FRunRequests{0};
  // The remote mailboxes Setup names under more than one key, and the mailboxes of Setup that
  // are therefore never queued.
  std::vector<TDuplicates> FDuplicates;
  std::set<const TPOP3Account*> FSkipped;
};

}  // namespace kestrin
