// The whole configuration: the settings and the two account lists, as both programs hold it.
//
// TSetup(): both lists empty, Interval and MaxThreads 0, Verbose false.
// Load(): reads "Interval" (default 1), "MaxThreads" (default 10) and "Verbose" (default false),
//   appends the stored mailboxes and destinations, then LinkAccounts. Never fails.
// Save(): writes the three settings, then replaces the stored mailboxes and destinations with the
//   lists, and removes the journal of every mailbox no longer listed (its activity record
//   stays). Raises ERegistryException at the first write the store refuses; what was written
//   before it stays.
// LinkAccounts(): points each mailbox's Destination at the destination whose Key equals its
//   ForwardTo exactly; a mailbox without one is disabled and has no Destination.
// One thread at a time.
#pragma once

#include <cstdint>

#include "common/u_Accounts.h"

namespace kestrin {

class TSafeRegistry;

class TSetup {
 public:
  TSetup();
  TSetup(const TSetup&) = delete;
  TSetup& operator=(const TSetup&) = delete;

  void Load();
  void Save() const;
  void LinkAccounts();

  TAccountList POP3Accounts;
  TAccountList SMTPAccounts;
  int32_t Interval = 0;
  int32_t MaxThreads = 0;
  bool Verbose = false;

 private:
  void RemoveJournalsOfDeletedMailboxes(TSafeRegistry& registry) const;
};

}  // namespace kestrin
