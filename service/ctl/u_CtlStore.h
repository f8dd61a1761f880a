// The configuration as kestrinctl changes it: read once, changed in memory, and saved by the
// window's merge rule (common/u_SetupMerge.h), so a save writes only what the command changed
// and keeps what others changed in the store meanwhile.
//
// TCtlStore(): reads the store (TSetup::Load). Base(): as read. Edit(): the copy a command
//   changes. Save(): merges Edit() over the store as it is now; a value changed both here and
//   in the store meanwhile is refused (ECtlError naming it, nothing written); then the merged
//   configuration is written, Timeout, MaxMessageSize and MetricsPort only when they
//   changed.
// CheckReadable(): raises ECtlError when the store exists but is not open to this user (it is
//   private to its owner unless the owner opened it), instead of showing an empty list.
// FindDestination(setup, name) / FindMailbox(setup, name): the account of that name, or null;
//   raises ECtlError when the store has more than one of that name (the window allows it).
// NewAccountKey(): a new account's key as the window makes it: a random UUID in braces, upper
//   case.
// Raises ECtlError, and ERegistryException when the store refuses a write (not its owner).
// Main thread only.
#pragma once

#include <string>

#include "common/u_Setup.h"

namespace kestrin {

class TCtlStore {
 public:
  TCtlStore();
  TCtlStore(const TCtlStore&) = delete;
  TCtlStore& operator=(const TCtlStore&) = delete;

  const TSetup& Base() const { return FBase; }
  TSetup& Edit() { return FEdit; }
  void Save();

 private:
  TSetup FBase;
  TSetup FEdit;
};

void CheckReadable();
TSMTPAccount* FindDestination(const TSetup& setup, const std::string& name);
TPOP3Account* FindMailbox(const TSetup& setup, const std::string& name);
std::string NewAccountKey();

}  // namespace kestrin
