// The whole configuration: the settings and the two account lists, as both programs hold it.
//
// TSetup(): both lists empty, Interval and MaxThreads 0, Verbose false.
// Load(): reads "Interval" (default 1), "MaxThreads" (default 10), "Verbose" (default false),
//   "Timeout", "MaxMessageSize" and "MaxPerHost" (their defaults also for a value not positive),
//   "MetricsPort" (0, none, also for a value that is no port), appends the stored mailboxes and
//   destinations, then LinkAccounts. Never fails.
// Transfer(): what a transfer job needs of the settings.
// Save(): writes the three settings of the window (not Timeout, MaxMessageSize, MaxPerHost and
//   MetricsPort, which have no control there), then replaces the stored mailboxes and destinations
//   with the lists, and removes the journal (and the held and routed records) of every mailbox no
//   longer listed (its activity record stays). Raises ERegistryException at the first write the
//   store refuses; what was written before it stays.
// LinkAccounts(): points each mailbox's Destination at the destination its ForwardTo names
//   (FindByKey, letter case aside); a mailbox without one is disabled and has no Destination.
// One thread at a time.
#pragma once

#include <cstdint>

#include "common/u_Accounts.h"
#include "common/u_SetupKeys.h"

namespace kestrin {

class TSafeRegistry;

// What a transfer job takes of the settings.
struct TTransferSettings {
  int32_t Timeout = kDefTimeout;  // seconds
  bool Verbose = kDefVerbose;
  int64_t MaxMessageSize = int64_t{kDefMaxMessageSize} << 20;  // bytes
};

class TSetup {
 public:
  TSetup();
  TSetup(const TSetup&) = delete;
  TSetup& operator=(const TSetup&) = delete;

  void Load();
  void Save() const;
  void LinkAccounts();
  TTransferSettings Transfer() const;

  TPOP3Accounts POP3Accounts;
  TSMTPAccounts SMTPAccounts;
  int32_t Interval = 0;
  int32_t MaxThreads = 0;
  int32_t MaxPerHost = 0;  // connections at once to one server
  bool Verbose = false;
  int32_t Timeout = 0;
  int32_t MaxMessageSize = 0;  // megabytes
  int32_t MetricsPort = 0;     // 0: no metrics served

 private:
  void RemoveJournalsOfDeletedMailboxes(TSafeRegistry& registry) const;
};

}  // namespace kestrin
