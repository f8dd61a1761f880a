#include "common/u_Activity.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <regex>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "common/u_Registry.h"
#include "common/u_SetupKeys.h"
#include "platform/class_name.h"
#include "platform/control_text.h"
#include "platform/registry/registry.h"

namespace kestrin {

namespace {

constexpr char kInactivity[] = "inactivity";

// Adds to a counter without ever leaving the range of a REG_DWORD: a sum stops at the limit
// instead of wrapping round to a negative number.
int32_t SaturatingAdd(int32_t counter, int64_t amount) {
  return static_cast<int32_t>(std::clamp<int64_t>(static_cast<int64_t>(counter) + amount,
                                                  std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// One batch of the record's registry object: its writes are committed together by Commit, or
// rolled back when the scope is left first; a lazy batch is committed without a sync of its own.
// The object's lazy writing is off again afterwards, as TActivity keeps it.
class TBatchScope {
 public:
  TBatchScope(TSafeRegistry& registry, bool lazy) : FRegistry(registry) {
    FRegistry.SetLazyWrite(lazy);
    FRegistry.BeginBatch();
  }
  ~TBatchScope() {
    FRegistry.AbandonBatch();
    FRegistry.SetLazyWrite(false);
  }
  TBatchScope(const TBatchScope&) = delete;
  TBatchScope& operator=(const TBatchScope&) = delete;
  void Commit() { FRegistry.EndBatch(); }

 private:
  TSafeRegistry& FRegistry;
};

// Value names are compared as the store compares them: ASCII letters without regard to case.
bool SameValueName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The id whose JournalName is `name`; empty when `name` is no such name.
std::string IdOfJournalName(std::string_view name) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string id;
  if (name.size() % 2 != 0) return id;
  for (std::size_t n = 0; n < name.size(); n += 2) {
    const int high = digit(name[n]);
    const int low = digit(name[n + 1]);
    if (high < 0 || low < 0) return {};
    id += static_cast<char>(high * 16 + low);
  }
  return id;
}

// The current time as the held messages' values begin: "2027-01-03 22:30:00 UTC".
std::string UtcTimeText() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts));
}

}  // namespace

std::string JournalName(const std::string& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  name.reserve(id.size() * 2);
  for (unsigned char byte : id) {
    name += kHex[byte >> 4];
    name += kHex[byte & 15];
  }
  return name;
}

std::string ExceptionClassName(const std::exception& failure) {
  return platform::ClassName(typeid(failure));
}

TActivity::TActivity(std::string account_key)
    : FRegistry(std::make_unique<TSafeRegistry>()), FAccountKey(std::move(account_key)) {
  FRegistry->SetLazyWrite(false);
}

TActivity::~TActivity() = default;

std::string TActivity::MailboxKey() const { return std::string(kActivityKey) + "\\" + FAccountKey; }

void TActivity::SetState(bool active, const std::string& description) {
  // The state changes several times per message: it is committed without a sync of its own (the
  // next synced commit takes it along). The store stays whole whatever happens; a power loss
  // may only show an earlier state.
  TBatchScope batch(*FRegistry, true);
  FRegistry->OpenKey(MailboxKey(), true);
  FRegistry->WriteBool(kValActive, active);
  FRegistry->WriteString(kValStateDescription, platform::EscapeControls(description));
  FRegistry->WriteDateTime(kValStateEntered, Now());
  batch.Commit();
}

void TActivity::RecordFailure(const std::exception& failure) {
  // The time, the count and the trimming go together, in one synced commit.
  TBatchScope batch(*FRegistry, false);
  const std::string failure_key = MailboxKey() + "\\" + kFailureKey;
  // The outcome with the time: which outcome came last is never read half written.
  FRegistry->OpenKey(MailboxKey(), true);
  FRegistry->WriteInteger(kValLastOutcome, static_cast<int32_t>(TOutcome::Failure));
  FRegistry->OpenKey(failure_key, true);
  FRegistry->WriteDateTime(kValLast, Now());

  // The message names the counter, its control bytes escaped (it may quote a server); one longer
  // than a value name may be is counted shortened. Written anew, it goes last among the texts of
  // its class, which thus stand from the least recent to the most recent.
  const std::string message =
      platform::EscapeControls(failure.what()).substr(0, platform::kMaxValueNameLength);
  const std::string class_key = failure_key + "\\" + ExceptionClassName(failure);
  FRegistry->OpenKey(class_key, true);
  const int32_t count = SaturatingAdd(FRegistry->ReadIntegerDef(message, 0), 1);
  if (!SameValueName(message, kValEarlierFailures)) FRegistry->DeleteValue(message);
  FRegistry->WriteInteger(message, count);
  DropOldestFailureTexts(failure_key);
  batch.Commit();
}

void TActivity::DropOldestFailureTexts(const std::string& failure_key) {
  FRegistry->OpenKey(failure_key, true);
  const std::vector<std::string> classes = FRegistry->GetKeyNames();
  // Each class's texts, least recent first, without the value that gathers dropped ones.
  std::vector<std::vector<std::string>> texts(classes.size());
  std::size_t values = 0;
  for (std::size_t n = 0; n < classes.size(); ++n) {
    FRegistry->OpenKey(failure_key + "\\" + classes[n], true);
    for (std::string& name : FRegistry->GetValueNames()) {
      ++values;
      if (!SameValueName(name, kValEarlierFailures)) texts[n].push_back(std::move(name));
    }
  }
  // The oldest text of the class that has the most goes, its count into that class's earlier
  // failures, until the record holds no more than kMaxFailureTexts values; a class's last text
  // stays, so the failure just recorded is always there.
  while (values > kMaxFailureTexts) {
    std::size_t most = 0;
    for (std::size_t n = 1; n < texts.size(); ++n)
      if (texts[n].size() > texts[most].size()) most = n;
    if (texts.empty() || texts[most].size() < 2) break;
    FRegistry->OpenKey(failure_key + "\\" + classes[most], true);
    const std::string oldest = texts[most].front();
    texts[most].erase(texts[most].begin());
    const int32_t dropped = FRegistry->ReadIntegerDef(oldest, 0);
    FRegistry->DeleteValue(oldest);
    if (!FRegistry->ValueExists(kValEarlierFailures)) ++values;
    FRegistry->WriteInteger(
        kValEarlierFailures,
        SaturatingAdd(FRegistry->ReadIntegerDef(kValEarlierFailures, 0), dropped));
    --values;
  }
}

void TActivity::WriteSuccess(int32_t size) {
  FRegistry->OpenKey(MailboxKey(), true);
  FRegistry->WriteInteger(kValLastOutcome, static_cast<int32_t>(TOutcome::Success));
  FRegistry->OpenKey(MailboxKey() + "\\" + kSuccessKey, true);
  FRegistry->WriteDateTime(kValLast, Now());
  if (size >= 0) {
    FRegistry->WriteInteger(kValCount, SaturatingAdd(FRegistry->ReadIntegerDef(kValCount, 0), 1));
    FRegistry->WriteInteger(kValSize, SaturatingAdd(FRegistry->ReadIntegerDef(kValSize, 0), size));
  }
}

void TActivity::RecordSuccess(int32_t size) {
  TBatchScope batch(*FRegistry, false);
  WriteSuccess(size);
  batch.Commit();
}

void TActivity::RecordForwarded(int32_t size, const std::string& id) {
  // The count and the id go together or not at all; Sync makes them durable.
  TBatchScope batch(*FRegistry, true);
  WriteSuccess(size);
  FRegistry->OpenKey(JournalKey(), true);
  FRegistry->WriteString(JournalName(id), id);
  batch.Commit();
}

void TActivity::Sync() { FRegistry->SyncCommits(); }

void TActivity::ForgetJournal(const std::set<std::string>& ids) {
  if (ids.empty()) return;
  // Forgetting needs no sync of its own: an id that comes back after a crash is forgotten again
  // later. All of them go in one commit.
  TBatchScope batch(*FRegistry, true);
  if (FRegistry->OpenKey(JournalKey(), false))
    for (const std::string& id : ids) FRegistry->DeleteValue(JournalName(id));
  batch.Commit();
}

std::set<std::string> TActivity::ReadJournal() {
  std::set<std::string> ids;
  if (!FRegistry->OpenKeyReadOnly(JournalKey())) return ids;
  for (const std::string& name : FRegistry->GetValueNames()) {
    const std::string id = FRegistry->ReadStringDef(name, "");
    if (JournalName(id) == name) ids.insert(id);
  }
  FRegistry->CloseKey();
  return ids;
}

TLoginRecord TActivity::ReadLoginRecord() {
  TLoginRecord record;
  if (!FRegistry->OpenKeyReadOnly(MailboxKey() + "\\" + kLimitsKey)) return record;
  record.LoginDelay = FRegistry->ReadIntegerDef(kValLoginDelay, 0);
  record.LastLogin = FRegistry->ReadDateTimeDef(kValLastLogin, 0);
  record.InUseSince = FRegistry->ReadDateTimeDef(kValInUseSince, 0);
  FRegistry->CloseKey();
  return record;
}

void TActivity::WriteLoginRecord(const TLoginRecord& record) {
  TBatchScope batch(*FRegistry, false);
  FRegistry->OpenKey(MailboxKey() + "\\" + kLimitsKey, true);
  if (record.LoginDelay != 0)
    FRegistry->WriteInteger(kValLoginDelay, record.LoginDelay);
  else
    FRegistry->DeleteValue(kValLoginDelay);
  if (record.LastLogin != 0)
    FRegistry->WriteDateTime(kValLastLogin, record.LastLogin);
  else
    FRegistry->DeleteValue(kValLastLogin);
  if (record.InUseSince != 0)
    FRegistry->WriteDateTime(kValInUseSince, record.InUseSince);
  else
    FRegistry->DeleteValue(kValInUseSince);
  batch.Commit();
}

std::string TActivity::JournalKey() const { return MailboxKey() + "\\" + kJournalKey; }

std::string KeptEntry(std::int64_t forwarded_at, const std::string& id) {
  return std::to_string(forwarded_at) + " " + id;
}

void TActivity::RecordKept(int32_t size, const std::string& id, std::int64_t forwarded_at) {
  // As RecordForwarded: the count and the entry go together or not at all.
  TBatchScope batch(*FRegistry, true);
  WriteSuccess(size);
  FRegistry->OpenKey(KeptKey(), true);
  FRegistry->WriteString(JournalName(id), KeptEntry(forwarded_at, id));
  batch.Commit();
}

std::map<std::string, std::int64_t> TActivity::ReadKept() {
  std::map<std::string, std::int64_t> kept;
  if (!FRegistry->OpenKeyReadOnly(KeptKey())) return kept;
  for (const std::string& name : FRegistry->GetValueNames()) {
    const std::string entry = FRegistry->ReadStringDef(name, "");
    const std::size_t space = entry.find(' ');
    if (space == std::string::npos) continue;
    const std::string id = entry.substr(space + 1);
    std::int64_t at = 0;
    const char* const first = entry.data();
    const auto [end, error] = std::from_chars(first, first + space, at);
    // An entry that is not what RecordKept wrote (another tool's) names no message.
    if (error != std::errc() || end != first + space || JournalName(id) != name) continue;
    kept[id] = at;
  }
  FRegistry->CloseKey();
  return kept;
}

void TActivity::ForgetKept(const std::set<std::string>& ids) {
  if (ids.empty()) return;
  // No sync of its own, as for the journal: an id that comes back is forgotten again later.
  TBatchScope batch(*FRegistry, true);
  if (FRegistry->OpenKey(KeptKey(), false))
    for (const std::string& id : ids) FRegistry->DeleteValue(JournalName(id));
  batch.Commit();
}

std::string TActivity::RoutedKey() const { return MailboxKey() + "\\" + kRoutedKey; }

std::map<std::string, std::vector<std::string>> TActivity::ReadRouted() {
  std::map<std::string, std::vector<std::string>> routed;
  if (!FRegistry->OpenKeyReadOnly(RoutedKey())) return routed;
  for (const std::string& name : FRegistry->GetValueNames()) {
    const std::string text = FRegistry->ReadStringDef(name, "");
    std::vector<std::string> lines;
    for (std::size_t at = 0; at <= text.size();) {
      const std::size_t end = std::min(text.find('\n', at), text.size());
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    // A value whose name is not its id's is no entry of this record.
    if (lines.size() < 2 || JournalName(lines.front()) != name) continue;
    const std::string id = lines.front();
    lines.erase(lines.begin());
    routed.emplace(id, std::move(lines));
  }
  FRegistry->CloseKey();
  return routed;
}

void TActivity::RecordRouted(const std::string& id, const std::vector<std::string>& destinations) {
  std::string text = id;
  for (const std::string& key : destinations) text += "\n" + key;
  TBatchScope batch(*FRegistry, true);
  FRegistry->OpenKey(RoutedKey(), true);
  FRegistry->WriteString(JournalName(id), text);
  batch.Commit();
}

void TActivity::ForgetRouted(const std::set<std::string>& ids) {
  if (ids.empty()) return;
  TBatchScope batch(*FRegistry, true);
  if (FRegistry->OpenKey(RoutedKey(), false))
    for (const std::string& id : ids) FRegistry->DeleteValue(JournalName(id));
  batch.Commit();
}

std::string TActivity::HeldKey() const { return MailboxKey() + "\\" + kHeldKey; }

void TActivity::RecordHeld(const std::string& id, const std::string& reason) {
  // Synced at once: a hold that a crash forgot would send its notice again.
  TBatchScope batch(*FRegistry, false);
  FRegistry->OpenKey(HeldKey(), true);
  FRegistry->WriteString(
      JournalName(id),
      platform::EscapeControls(UtcTimeText() + ": " + reason).substr(0, kMaxHeldText));
  batch.Commit();
}

void TActivity::ForgetHeld(const std::set<std::string>& ids) {
  if (ids.empty()) return;
  // As the journal: a value a crash brings back is forgotten again at the next pass.
  TBatchScope batch(*FRegistry, true);
  if (FRegistry->OpenKey(HeldKey(), false))
    for (const std::string& id : ids) FRegistry->DeleteValue(JournalName(id));
  batch.Commit();
}

std::string TActivity::KeptKey() const { return MailboxKey() + "\\" + kKeptKey; }

std::set<std::string> TActivity::ReadHeld() {
  std::set<std::string> ids;
  if (!FRegistry->OpenKeyReadOnly(HeldKey())) return ids;
  for (const std::string& name : FRegistry->GetValueNames()) {
    // Value names come back as stored; one in another letter case names no id of ours.
    const std::string id = IdOfJournalName(name);
    if (!id.empty() && JournalName(id) == name) ids.insert(id);
  }
  FRegistry->CloseKey();
  return ids;
}

int32_t TActivity::ReadHeldCount() { return static_cast<int32_t>(ReadHeld().size()); }

TActivityState TActivity::ReadState() {
  TActivityState state;
  FRegistry->OpenKey(MailboxKey(), true);
  state.Active = FRegistry->ReadBoolDef(kValActive, false);
  state.Description = FRegistry->ReadStringDef(kValStateDescription, kInactivity);
  state.Entered = FRegistry->ReadDateTimeDef(kValStateEntered, 0);
  FRegistry->CloseKey();
  return state;
}

bool MailboxFailing(const TActivityCounters& counters) {
  switch (counters.LastOutcome) {
    case TOutcome::Success:
      return false;
    case TOutcome::Failure:
      return true;
    default:
      return counters.FailureLast != 0 && counters.FailureLast > counters.SuccessLast;
  }
}

TActivityCounters TActivity::ReadCounters() {
  TActivityCounters counters;
  FRegistry->OpenKey(MailboxKey(), true);
  const int32_t outcome = FRegistry->ReadIntegerDef(kValLastOutcome, 0);
  if (outcome == static_cast<int32_t>(TOutcome::Success) ||
      outcome == static_cast<int32_t>(TOutcome::Failure))
    counters.LastOutcome = static_cast<TOutcome>(outcome);
  FRegistry->CloseKey();
  const std::string success_key = MailboxKey() + "\\" + kSuccessKey;
  FRegistry->OpenKey(success_key, true);
  counters.SuccessCount = FRegistry->ReadIntegerDef(kValCount, 0);
  counters.SuccessLast = FRegistry->ReadDateTimeDef(kValLast, 0);
  counters.SuccessSize = FRegistry->ReadIntegerDef(kValSize, 0);
  FRegistry->CloseKey();

  const std::string failure_key = MailboxKey() + "\\" + kFailureKey;
  FRegistry->OpenKey(failure_key, true);
  counters.FailureLast = FRegistry->ReadDateTimeDef(kValLast, 0);
  const std::vector<std::string> classes = FRegistry->GetKeyNames();
  FRegistry->CloseKey();

  int64_t failures = 0;
  for (const std::string& failure_class : classes) {
    FRegistry->OpenKey(failure_key + "\\" + failure_class, true);
    for (const std::string& message : FRegistry->GetValueNames())
      failures += FRegistry->ReadIntegerDef(message, 0);
    FRegistry->CloseKey();
  }
  counters.FailureCount = SaturatingAdd(0, failures);
  return counters;
}

TFailureRecord ReadFailureRecord(const std::string& account_key) {
  TFailureRecord record;
  const std::string failure_key =
      std::string(kActivityKey) + "\\" + account_key + "\\" + kFailureKey;
  TSafeRegistry registry;
  if (!registry.OpenKeyReadOnly(failure_key)) return record;
  record.last = registry.ReadDateTimeDef(kValLast, 0);
  const std::vector<std::string> classes = registry.GetKeyNames();
  for (const std::string& failure_class : classes) {
    if (!registry.OpenKeyReadOnly(failure_key + "\\" + failure_class)) continue;
    for (const std::string& message : registry.GetValueNames())
      record.failures.push_back({failure_class, message, registry.ReadIntegerDef(message, 0)});
  }
  registry.CloseKey();
  return record;
}

std::string FailureInWords(const TRecordedFailure& failure) {
  const std::string message = platform::EscapeControls(failure.message);
  // A POP3 "-ERR" or an SMTP reply code: the server's own words, said to be its answer.
  static const std::regex server_answer("^(-ERR|[2-5][0-9][0-9])([ -]|$)");
  if (std::regex_search(message, server_answer)) return "The server answered: " + message;
  return message;
}

const TRecordedFailure* LatestFailure(const TFailureRecord& record) {
  const TRecordedFailure* shown = nullptr;
  for (const TRecordedFailure& failure : record.failures)
    if (!shown || failure.count > shown->count) shown = &failure;
  return shown;
}

TActivityTotals TActivity::ReadTotals() {
  TActivityTotals totals;
  totals.Held = ReadHeldCount();
  if (FRegistry->OpenKeyReadOnly(MailboxKey() + "\\" + kSuccessKey)) {
    totals.SuccessCount = FRegistry->ReadIntegerDef(kValCount, 0);
    totals.SuccessLast = FRegistry->ReadDateTimeDef(kValLast, 0);
    totals.SuccessSize = FRegistry->ReadIntegerDef(kValSize, 0);
    FRegistry->CloseKey();
  }
  const std::string failure_key = MailboxKey() + "\\" + kFailureKey;
  if (!FRegistry->OpenKeyReadOnly(failure_key)) return totals;
  totals.FailureLast = FRegistry->ReadDateTimeDef(kValLast, 0);
  const std::vector<std::string> classes = FRegistry->GetKeyNames();
  FRegistry->CloseKey();
  for (const std::string& failure_class : classes) {
    if (!FRegistry->OpenKeyReadOnly(failure_key + "\\" + failure_class)) continue;
    int64_t& count = totals.FailuresByClass[failure_class];
    for (const std::string& message : FRegistry->GetValueNames())
      count += FRegistry->ReadIntegerDef(message, 0);
    FRegistry->CloseKey();
  }
  return totals;
}

}  // namespace kestrin
