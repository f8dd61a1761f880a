#include "service/ctl/u_CtlStore.h"

#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>

#include "common/u_Registry.h"
#include "common/u_SetupKeys.h"
#include "common/u_SetupMerge.h"
#include "platform/paths.h"
#include "service/ctl/u_CtlSecrets.h"

namespace kestrin {

namespace {

// The account of that name; the window lets two accounts have one name, and a command must
// not act on whichever of them comes first.
template <class T>
T* FindByName(const TAccountList<T>& accounts, const std::string& name, const char* kind) {
  T* found = nullptr;
  for (T& account : accounts) {
    if (account.Name != name) continue;
    if (found)
      throw ECtlError(std::string("More than one ") + kind + " is named \"" + name +
                      "\": give each its own name in the window first.");
    found = &account;
  }
  return found;
}

// The settings the window has no control for, which TSetup::Save leaves as they are: each
// written only when it changed.
void SaveOtherSettings(const TSetup& was, const TSetup& now) {
  const std::pair<const char*, std::pair<int32_t, int32_t>> settings[] = {
      {kValTimeout, {was.Timeout, now.Timeout}},
      {kValMaxPerHost, {was.MaxPerHost, now.MaxPerHost}},
      {kValMaxMessageSize, {was.MaxMessageSize, now.MaxMessageSize}},
      {kValMetricsPort, {was.MetricsPort, now.MetricsPort}}};
  TSafeRegistry registry;
  for (const auto& [name, values] : settings) {
    if (values.first == values.second) continue;
    if (!registry.HasOpenKey()) registry.OpenKey(kSetupKey, true);
    registry.WriteInteger(name, values.second);
  }
  if (registry.HasOpenKey()) registry.CloseKey();
}

}  // namespace

TCtlStore::TCtlStore() {
  CheckReadable();
  FBase.Load();
  FEdit.Load();
}

void TCtlStore::Save() {
  TSetup theirs;
  theirs.Load();
  TSetup merged;
  std::string refused;
  const bool done = MergeSetup(
      FBase, FEdit, theirs,
      [&](const TMergeConflict& conflict) {
        refused = conflict.Subject + " was changed in the store meanwhile:\n" +
                  conflict.DifferencesText() + "\nNothing was saved; run the command again.";
        return TMergeChoice::Cancel;
      },
      merged);
  if (!done) throw ECtlError(refused);
  merged.Save();
  SaveOtherSettings(theirs, merged);
}

void CheckReadable() {
  const std::string file = platform::KestrinRoot() + "/registry.db";
  if (access(file.c_str(), R_OK) == 0) return;
  if (errno == ENOENT) return;  // none yet: an empty configuration
  throw ECtlError("The store " + file +
                  " is not open to this user: run kestrinctl as its owner (the service's user), "
                  "or have the owner open it to you.");
}

TSMTPAccount* FindDestination(const TSetup& setup, const std::string& name) {
  return FindByName(setup.SMTPAccounts, name, "destination");
}

TPOP3Account* FindMailbox(const TSetup& setup, const std::string& name) {
  return FindByName(setup.POP3Accounts, name, "mailbox");
}

std::string NewAccountKey() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_upper(id, text);
  return std::string("{") + text + "}";
}

}  // namespace kestrin
