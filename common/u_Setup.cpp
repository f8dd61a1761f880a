#include "common/u_Setup.h"

#include <string>
#include <vector>

#include "common/u_Registry.h"
#include "common/u_SetupKeys.h"

namespace kestrin {

namespace {

int32_t PositiveOr(int32_t value, int32_t fallback) { return value > 0 ? value : fallback; }

// The highest TCP port number.
constexpr int32_t kHighestPort = 65535;

}  // namespace

TSetup::TSetup() = default;

void TSetup::Load() {
  TSafeRegistry registry;
  registry.OpenKeyReadOnly(kSetupKey);
  Interval = registry.ReadIntegerDef(kValInterval, kDefInterval);
  MaxThreads = registry.ReadIntegerDef(kValMaxThreads, kDefMaxThreads);
  Verbose = registry.ReadBoolDef(kValVerbose, kDefVerbose);
  Timeout = PositiveOr(registry.ReadIntegerDef(kValTimeout, kDefTimeout), kDefTimeout);
  MaxMessageSize = PositiveOr(registry.ReadIntegerDef(kValMaxMessageSize, kDefMaxMessageSize),
                              kDefMaxMessageSize);
  MaxPerHost = PositiveOr(registry.ReadIntegerDef(kValMaxPerHost, kDefMaxPerHost), kDefMaxPerHost);
  MetricsPort = registry.ReadIntegerDef(kValMetricsPort, kDefMetricsPort);
  if (MetricsPort < 0 || MetricsPort > kHighestPort) MetricsPort = kDefMetricsPort;
  registry.CloseKey();
  POP3Accounts.Load(registry, kPOP3AccountsKey);
  SMTPAccounts.Load(registry, kSMTPAccountsKey);
  LinkAccounts();
}

void TSetup::Save() const {
  TSafeRegistry registry;
  registry.OpenKey(kSetupKey, true);
  registry.WriteInteger(kValInterval, Interval);
  registry.WriteInteger(kValMaxThreads, MaxThreads);
  registry.WriteBool(kValVerbose, Verbose);
  registry.CloseKey();
  POP3Accounts.Save(registry, kPOP3AccountsKey);
  SMTPAccounts.Save(registry, kSMTPAccountsKey);
  RemoveJournalsOfDeletedMailboxes(registry);
}

void TSetup::RemoveJournalsOfDeletedMailboxes(TSafeRegistry& registry) const {
  if (!registry.OpenKeyReadOnly(kActivityKey)) return;
  const std::vector<std::string> recorded = registry.GetKeyNames();
  registry.CloseKey();
  for (const std::string& key : recorded) {
    bool listed = false;
    for (const TPOP3Account& mailbox : POP3Accounts)
      if (SameAccountKey(mailbox.Key, key)) listed = true;
    if (listed) continue;
    registry.DeleteKey(std::string(kActivityKey) + "\\" + key + "\\" + kJournalKey);
    registry.DeleteKey(std::string(kActivityKey) + "\\" + key + "\\" + kKeptKey);
    registry.DeleteKey(std::string(kActivityKey) + "\\" + key + "\\" + kRoutedKey);
    registry.DeleteKey(std::string(kActivityKey) + "\\" + key + "\\" + kHeldKey);
  }
}

TTransferSettings TSetup::Transfer() const {
  return {.Timeout = Timeout, .Verbose = Verbose, .MaxMessageSize = int64_t{MaxMessageSize} << 20};
}

void TSetup::LinkAccounts() {
  for (TPOP3Account& mailbox : POP3Accounts) {
    // Set on every run, so a second run never keeps a pointer to a destination since removed.
    mailbox.Destination = SMTPAccounts.FindByKey(mailbox.ForwardTo);
    if (!mailbox.Destination) mailbox.Disabled = true;
  }
}

}  // namespace kestrin
