// One mailbox's activity record: "Activity\<account key>" with its "Success" and "Failure"
// subkeys. The service's transfer job writes it; the window's activity page reads it.
//
// TActivity(account key): owns a registry object with lazy writing off, so every write is on disk
//   before it returns. Every operation opens (creating when missing) and closes its keys anew.
// Writers (service):
//   SetState(active, description)  "Active", "StateDescription", "StateEntered" := now, in one
//                                   commit without a sync of its own (see the .cpp)
//   RecordFailure(exception)        Failure\"Last" := now, "LastOutcome" := failure,
//                                   Failure\<class name>\<message> += 1; in one synced commit.
//                                   The record keeps at most
//                                   kMaxFailureTexts values in all, whatever texts servers
//                                   send: beyond them the least recent text of the class that
//                                   has the most texts is dropped, its count added to that
//                                   class's kValEarlierFailures, so that every class's sum, and
//                                   the failure count, stay whole.
//   RecordSuccess(size)             Success\"Last" := now and "LastOutcome" := success in one
//                                   commit; with size >= 0 also "Count" += 1 and "Size" += size
//   RecordForwarded(size, id)       RecordSuccess(size) and the message's unique id into the
//                                   journal, together in one commit without a sync of its own
//   Sync()                          makes every record written so far durable (one sync)
//   ForgetJournal(ids)              removes those ids from the journal
//   The description and the failure's message are stored with their control bytes as visible
//   escapes (platform::EscapeControls), since they may quote a server.
//   They raise ERegistryException when the store refuses a write. A message longer than a value
//   name may be is counted under its first kMaxValueNameLength bytes. Counters saturate at
//   INT32_MAX instead of wrapping.
// The journal, "Activity\<account key>\Journal", holds the unique ids of the messages the
//   destination accepted whose deletion from the mailbox is not known to have taken effect: one
//   REG_SZ value per id, named by the id's bytes in hex (ids tell letter case apart, value names
//   do not) and holding the id. ReadJournal() (service) gives the ids; never raises.
// The kept messages, "Activity\<account key>\Kept", hold the unique ids of the messages the
//   destination accepted and the mailbox leaves on its server, each with the time it was
//   forwarded: one REG_SZ value per id, named as in the journal, holding KeptEntry(time, id).
//   RecordKept(size, id, at)     RecordSuccess(size) and the id with its time, in one commit
//                                without a sync of its own (Sync makes it durable)
//   ReadKept()                   id -> when it was forwarded; never raises
//   ForgetKept(ids)              removes those ids
// Routing by recipient, "Activity\<account key>\Routed": for each message (by its unique id)
//   that some of its destinations accepted and others not yet, the keys of those that did, so
//   that a later pass sends it only to the others. One REG_SZ value per id, named JournalName(id),
//   holding the id and then each key, each on a line of its own.
//   ReadRouted() (service) gives them; never raises.
//   RecordRouted(id, keys)  the id's entry := keys, in one commit without a sync of its own
//   ForgetRouted(ids)       removes those ids' entries, in one commit
// The server's limits (service), "Activity\<account key>\Limits": ReadLoginRecord() gives the
//   login delay the server announced, the last login and since when the mailbox is in use by
//   another session (all 0 when none; never raises); WriteLoginRecord(record) writes them in one
//   synced commit (a value at 0 removed), raising ERegistryException when the store refuses.
// Held messages, "Activity\<account key>\Held": the messages that can never go (refused for
//   good), left on the server untouched and not tried again. One REG_SZ value per message, named
//   JournalName(id), holding when and why it was held ("2027-01-03 22:30:00 UTC: <the refusal>",
//   control bytes escaped, at most kMaxHeldText bytes).
//   RecordHeld(id, reason)  (service) the message's value, in one synced commit
//   ForgetHeld(ids)         (service) removes those messages' values
//   ReadHeld()              (service) the held messages' ids; never raises
//   ReadHeldCount()         (window, kestrinctl, metrics) how many are held; never raises
// Readers (window), never raise; a missing or unreadable value reads as its default:
//   ReadState()     active false, description empty, entered 0 (never)
//   ReadCounters()  counts 0, times 0, outcome none; the failure count is the sum over every
//                   class and message
//   ReadFailureRecord(key)  the time of the last failure and every class and message counted
//                   under "Failure" of the mailbox's record, as stored; empty when none
//   FailureInWords(failure) what failed, in words: the recorded message, which names the server
//                   and the stage; a server's own answer ("-ERR ...", "550 ...") is quoted as
//                   what the server answered. Never the exception's class name. Control bytes
//                   show as visible escapes.
//   LatestFailure(record)   the failure the activity page's Status shows. The record keeps a
//                   count per class and message, not their order: with one kind of failure that
//                   is the last one; with several, the one recorded most often (the first of
//                   them on a tie). Null without failures.
// ReadTotals() (service, for its metrics): the counters, the failures summed by class and the
//   held messages' count, read
//   only (a record no job has written reads as zeros and stays absent); never raises.
// MailboxFailing(counters): whether the mailbox is failing now; the window's activity page and
//   kestrinctl status both decide by it: its last outcome was a failure. The order the outcomes
//   were recorded in decides, not their times, which a clock set back turns round; a record
//   written before "LastOutcome" was kept compares the two times.
// Each mailbox's record has a single writer (one job per mailbox), so the read-modify-write of a
// counter takes no lock. A reader in another process may see one operation half written.
// One object belongs to one thread.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/date_time.h"

namespace kestrin {

class TSafeRegistry;

// The most values a mailbox's failure record holds over all its classes: a server's reply in a
// failure's text may differ every time (a ticket number), and the record must not grow with it.
inline constexpr std::size_t kMaxFailureTexts = 20;
// The most bytes a held message's value keeps of its time and refusal: a server's reply may be of
// any length, and only a person reads it.
inline constexpr std::size_t kMaxHeldText = 1024;

struct TActivityState {
  bool Active = false;
  std::string Description;
  platform::TDateTime Entered = 0;
};

// The outcome recorded last, as "LastOutcome" stores it; None in a record that has none.
enum class TOutcome : int32_t { None = 0, Success = 1, Failure = 2 };

struct TActivityCounters {
  int32_t SuccessCount = 0;
  int32_t SuccessSize = 0;
  platform::TDateTime SuccessLast = 0;
  int32_t FailureCount = 0;
  platform::TDateTime FailureLast = 0;
  TOutcome LastOutcome = TOutcome::None;
};

bool MailboxFailing(const TActivityCounters& counters);

// The failures counted in a mailbox's record: the record keeps a count per class and message,
// not their order.
struct TRecordedFailure {
  std::string failure_class;
  std::string message;
  int count = 0;
};

struct TFailureRecord {
  platform::TDateTime last = 0;  // 0 when none
  std::vector<TRecordedFailure> failures;
};

TFailureRecord ReadFailureRecord(const std::string& account_key);
std::string FailureInWords(const TRecordedFailure& failure);
const TRecordedFailure* LatestFailure(const TFailureRecord& record);

// What the service keeps of a mailbox server's limits between passes and restarts.
struct TLoginRecord {
  int32_t LoginDelay = 0;  // seconds; 0: none announced
  platform::TDateTime LastLogin = 0;
  platform::TDateTime InUseSince = 0;
  bool operator==(const TLoginRecord&) const = default;
};

struct TActivityTotals {
  int32_t SuccessCount = 0;
  int32_t SuccessSize = 0;
  platform::TDateTime SuccessLast = 0;
  platform::TDateTime FailureLast = 0;
  std::map<std::string, int64_t> FailuresByClass;
  int32_t Held = 0;
};

class TActivity {
 public:
  explicit TActivity(std::string account_key);
  ~TActivity();
  TActivity(const TActivity&) = delete;
  TActivity& operator=(const TActivity&) = delete;

  void SetState(bool active, const std::string& description);
  void RecordFailure(const std::exception& failure);
  void RecordSuccess(int32_t size);
  void RecordForwarded(int32_t size, const std::string& id);
  void Sync();
  void ForgetJournal(const std::set<std::string>& ids);
  std::set<std::string> ReadJournal();

  // Times are seconds since 1970-01-01 00:00 UTC.
  void RecordKept(int32_t size, const std::string& id, std::int64_t forwarded_at);
  std::map<std::string, std::int64_t> ReadKept();
  void ForgetKept(const std::set<std::string>& ids);
  std::map<std::string, std::vector<std::string>> ReadRouted();
  void RecordRouted(const std::string& id, const std::vector<std::string>& destinations);
  void ForgetRouted(const std::set<std::string>& ids);
  TLoginRecord ReadLoginRecord();
  void WriteLoginRecord(const TLoginRecord& record);
  // Held messages (see above).
  void RecordHeld(const std::string& id, const std::string& reason);
  void ForgetHeld(const std::set<std::string>& ids);
  std::set<std::string> ReadHeld();
  int32_t ReadHeldCount();

  TActivityState ReadState();
  TActivityCounters ReadCounters();
  TActivityTotals ReadTotals();

 private:
  std::string MailboxKey() const;
  // "LastOutcome", Success\"Last", and with size >= 0 "Count" and "Size", inside a batch.
  void WriteSuccess(int32_t size);
  std::string JournalKey() const;
  std::string KeptKey() const;
  std::string RoutedKey() const;
  std::string HeldKey() const;
  // Drops the oldest texts of the failure record beyond kMaxFailureTexts values (see
  // RecordFailure), inside the caller's batch.
  void DropOldestFailureTexts(const std::string& failure_key);

  std::unique_ptr<TSafeRegistry> FRegistry;
  std::string FAccountKey;
};

// The name under which a failure is counted: the exception's class name as platform::ClassName
// gives it ("EProtocolError" for kestrin::EProtocolError).
std::string ExceptionClassName(const std::exception& failure);

// The name of a unique id's journal value: its bytes in lower-case hex.
std::string JournalName(const std::string& id);

// A kept message's value: the time it was forwarded (seconds since 1970 UTC, in decimal), a
// space, its id.
std::string KeptEntry(std::int64_t forwarded_at, const std::string& id);

}  // namespace kestrin
