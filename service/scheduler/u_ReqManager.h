// TRequestManager: owns the workers, keeps their number at or below MaxThreads, never lets two
// workers work the same mailbox, and waits for them at stop.
//
// HasRoom()            fewer workers listed than MaxThreads (finished ones count until Reap)
// AnyRunning()         some listed worker has not set Done
// Reap()               destroys the finished workers, keeping the others in their order; each
//                      one's run counts in Durations when it is set
// HostHasRoom(mb)      fewer workers running for the mailbox's server (its host, compared as
//                      SameRemoteMailbox compares servers, and its port) than MaxPerHost: a
//                      worker started for it would not wait for a free connection
// StartRequest(mb)     starts a worker for the mailbox and its Destination (and, for a mailbox
//                      that routes by recipient, the Destinations its table names); does nothing
//                      when a running worker has its Key (SameAccountKey: letter case aside, as one
//                      activity record serves both). A mailbox without a Destination (it was
//                      deleted) is a failure of its own at each pass: an error entry "Mailbox
//                      '<name>' on <server> port <port> forwards to a destination that no
//                      longer exists." and the same text counted as ENoDestination in its
//                      activity record (a record the store refuses: a second error entry)
// BeginPass(interval)  a pass of the service's interval begins now: the destinations backed off
//                      in the pass before may be tried again once their delay has run
// Limits()             the record of the servers shared by the workers (u_JobLimits.h): at
//                      most MaxPerHost connections at once to one server, the destinations
//                      backed off; made at the first use, with MaxPerHost as it is then
// TerminateAll()       sets every worker's stop request (transfers run to their end regardless)
// WaitForAll(limit)    returns once no worker runs or after limit x 10 seconds, checking a few
//                      times a second
// Count(), Items(i)    the listed workers, in the order they were started
//
// Destroying the manager does not wait: a worker still running is abandoned to its own thread
// (TRequestThread::Abandon), finishes its transfer on its own copies and destroys itself; it
// ends with the process if that comes first. The event sink given as Events must therefore stay
// alive until the process ends. Every worker gets a copy of Settings.
// Only the service thread uses the manager.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common/u_Accounts.h"
#include "common/u_Setup.h"
#include "common/u_SetupKeys.h"
#include "service/host/u_EventSink.h"
#include "service/scheduler/u_PassDurations.h"
#include "service/scheduler/u_ReqThread.h"

namespace kestrin {

// A mailbox whose destination no longer exists, as its activity record counts it.
class ENoDestination : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TRequestManager {
 public:
  TRequestManager() = default;
  ~TRequestManager();
  TRequestManager(const TRequestManager&) = delete;
  TRequestManager& operator=(const TRequestManager&) = delete;

  bool HasRoom() const;
  bool AnyRunning() const;
  bool HostHasRoom(const TPOP3Account& mailbox) const;
  void Reap();
  void StartRequest(const TPOP3Account& mailbox);
  void BeginPass(std::chrono::milliseconds interval);
  TServerLimits& Limits();
  void TerminateAll();
  void WaitForAll(int limit) const;

  int Count() const { return static_cast<int>(FWorkers.size()); }
  TRequestThread& Items(int index) const { return *FWorkers.at(index); }

  int32_t MaxThreads = 0;
  int32_t MaxPerHost = kDefMaxPerHost;
  TTransferSettings Settings;
  const TEventSink* Events = nullptr;
  TPassDurations* Durations = nullptr;
  // Every destination, for a mailbox that routes by recipient (its worker copies those its table
  // names); nullptr: such a mailbox sends everything to its Destination.
  const TSMTPAccounts* Destinations = nullptr;

 private:
  void ReportNoDestination(const TPOP3Account& mailbox) const;

  std::vector<std::unique_ptr<TRequestThread>> FWorkers;
  std::shared_ptr<TServerLimits> FLimits;
};

}  // namespace kestrin
