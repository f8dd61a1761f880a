#include "service/mail/u_DeletionLedger.h"

#include <algorithm>
#include <utility>

#include "platform/registry/registry.h"
#include "service/host/u_LanguageRes.h"

namespace kestrin {

TDeletionLedger::TDeletionLedger(TJobReport& report, const TPOP3Account& mailbox)
    : FReport(report), FMailbox(mailbox) {}

namespace {

constexpr std::int64_t kSecondsPerDay = 24 * 60 * 60;

std::int64_t SecondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void TDeletionLedger::Load(const std::vector<t_reply>& listing, bool cut, bool ids) {
  FKept = FReport.Activity.ReadKept();
  if (!ids) {
    // Nothing tells one message from another: each is deleted once forwarded, as always.
    if (FMailbox.Keep.LeaveOnServer)
      FReport.Warning(FmtLoadStr(kMsgKeepWithoutIds, FMailbox.Name, FMailbox.Server));
    return;
  }
  FJournal = FReport.Activity.ReadJournal();
  std::size_t without_id = 0;
  for (const t_reply& entry : listing)
    if (entry.UniqueId.empty()) ++without_id;
  // A message listed without an id, from a server that gives ids, may be one forwarded before
  // (journaled or kept) whose id the server now withholds or gave twice: it is left untouched
  // and nothing is forgotten until the ids are whole again.
  FLeaveWithoutId = (!FKept.empty() || !FJournal.empty()) && without_id > 0;
  if (FLeaveWithoutId)
    FReport.Warning(FmtLoadStr(kMsgKeptWithoutIds, FMailbox.Name, FMailbox.Server,
                               static_cast<int>(without_id)));
  // Beyond a cut listing the server may still hold messages whose ids are journaled.
  if (cut || without_id > 0) return;
  std::set<std::string> listed;
  for (const t_reply& entry : listing)
    if (!entry.UniqueId.empty()) listed.insert(entry.UniqueId);
  std::set<std::string> gone;
  for (const std::string& id : FJournal)
    if (!listed.count(id)) gone.insert(id);
  FReport.Activity.ForgetJournal(gone);
  for (const std::string& id : gone) FJournal.erase(id);
  std::set<std::string> kept_gone;
  for (const auto& [id, at] : FKept)
    if (!listed.count(id)) kept_gone.insert(id);
  FReport.Activity.ForgetKept(kept_gone);
  for (const std::string& id : kept_gone) FKept.erase(id);
}

TDeletionLedger::TDisposal TDeletionLedger::DisposalOf(const t_reply& listed) const {
  const std::string& id = listed.UniqueId;
  if (id.empty()) return FLeaveWithoutId ? TDisposal::Leave : TDisposal::Forward;
  if (FJournal.count(id)) return TDisposal::Delete;
  const auto kept = FKept.find(id);
  if (kept == FKept.end()) return TDisposal::Forward;
  // Deleted in this session already: its DELE is not sent twice.
  if (FKeptDeleted.count(id)) return TDisposal::Leave;
  return KeptDue(kept->second, listed.Size) ? TDisposal::Delete : TDisposal::Leave;
}

bool TDeletionLedger::OverKeptSize(std::int64_t listed) const {
  return FMailbox.Keep.DeleteLargerThan > 0 &&
         listed > std::int64_t{FMailbox.Keep.DeleteLargerThan} * 1024;
}

bool TDeletionLedger::KeptDue(std::int64_t forwarded_at, std::int64_t listed) const {
  const TKeepOnServer& keep = FMailbox.Keep;
  if (!keep.LeaveOnServer || OverKeptSize(listed)) return true;
  // A clock set back makes the message younger, never due early.
  return keep.DeleteAfterDays > 0 &&
         SecondsNow() - forwarded_at >= std::int64_t{keep.DeleteAfterDays} * kSecondsPerDay;
}

bool TDeletionLedger::Keeps(const TAccepted& message) const {
  return FMailbox.Keep.LeaveOnServer && !message.Id.empty() && !OverKeptSize(message.Listed);
}

void TDeletionLedger::DeleteForwarded(T_Pop3& pop3, int index, int32_t number,
                                      const std::string& id) {
  DeleteAccepted(pop3);
  FReport.Enter(TJobState::Deleting);
  Delete(pop3, number);
  FDeleted.insert(id);
  if (FKept.count(id)) FKeptDeleted.insert(id);
  FReport.Info(FmtLoadStr(kMsgMessageDeletedForwarded, index, FMailbox.Login, FMailbox.Server));
}

void TDeletionLedger::Accept(TAccepted message) {
  if (Keeps(message)) {
    // Recorded before anything else, as a journal entry is: a kill right after the acceptance
    // must not bring the message back as a new one.
    const std::int64_t now = SecondsNow();
    FReport.Activity.RecordKept(message.Size, message.Id, now);
    FKept[message.Id] = now;
    FJournalUnsynced = true;
    if (FKeptUnsynced++ == 0) FKeptOldest = std::chrono::steady_clock::now();
    FReport.Info(
        FmtLoadStr(kMsgMessageKept, message.Index, message.From, FMailbox.Login, FMailbox.Server));
    SyncKeptWhenDue();
    return;
  }
  // Waiting for its DELE first: should the store refuse the journal entry, the run's stop still
  // deletes it (DeleteWithoutRecords).
  FAccepted.push_back(std::move(message));
  const TAccepted& accepted = FAccepted.back();
  if (!accepted.Id.empty()) {
    FJournal.insert(accepted.Id);
    // Journaled before anything else is done, so that a kill can bring it back only inside the
    // commit itself, and a session that ends before its QUIT does not send it again.
    FReport.Activity.RecordForwarded(accepted.Size, accepted.Id);
    FJournalUnsynced = true;
  }
  if (DeletionsDue()) SyncJournal();
}

void TDeletionLedger::SyncJournal() {
  if (!FJournalUnsynced) return;
  FReport.Activity.Sync();
  FJournalUnsynced = false;
  FKeptUnsynced = 0;
}

void TDeletionLedger::SyncKeptWhenDue() {
  if (FKeptUnsynced >= kDeleteBatch ||
      std::chrono::steady_clock::now() - FKeptOldest >= kDeleteDelay)
    SyncJournal();
}

bool TDeletionLedger::DeletionsDue() const {
  if (FAccepted.empty()) return false;
  // Without an id nothing but the deletion keeps a message from being sent again.
  return FAccepted.size() >= kDeleteBatch ||
         std::chrono::steady_clock::now() - FAccepted.front().At >= kDeleteDelay ||
         std::any_of(FAccepted.begin(), FAccepted.end(),
                     [](const TAccepted& message) { return message.Id.empty(); });
}

void TDeletionLedger::DeleteAcceptedWhenDue(T_Pop3& pop3) {
  if (DeletionsDue()) DeleteAccepted(pop3);
}

void TDeletionLedger::DeleteAccepted(T_Pop3& pop3) {
  while (!FAccepted.empty()) {
    const TAccepted message = FAccepted.front();
    const TShownMessage deleted(FReport, message.Index);
    try {
      // Its journal entry is durable before DELE: one sync makes every entry committed so far
      // durable. A store that refuses leaves it waiting, for DeleteWithoutRecords.
      if (!message.Id.empty()) SyncJournal();
      FReport.Enter(TJobState::Deleting);
      FAccepted.erase(FAccepted.begin());
      // Once the session has ended no DELE can go, nor the QUIT that would carry it out.
      if (pop3.IsClosed()) continue;
      Delete(pop3, message.Number);
      FReport.Info(FmtLoadStr(kMsgMessageDeleted, message.Index, message.From, FMailbox.Login,
                              FMailbox.Server));
      if (message.Id.empty()) {
        FReport.Activity.RecordSuccess(message.Size);
      } else {
        FDeleted.insert(message.Id);
      }
    } catch (const platform::ERegistryException&) {
      throw;
    } catch (const std::exception& error) {
      FReport.HandleError(error);
    }
  }
}

void TDeletionLedger::DeleteWithoutRecords(T_Pop3& pop3) {
  for (const TAccepted& message : std::exchange(FAccepted, {}))
    if (!pop3.IsClosed()) Delete(pop3, message.Number);
}

void TDeletionLedger::Delete(T_Pop3& pop3, int32_t number) { pop3.DeleteMessage(number); }

void TDeletionLedger::LoggedOut() {
  FReport.Activity.ForgetJournal(FDeleted);
  FDeleted.clear();
  FReport.Activity.ForgetKept(FKeptDeleted);
  for (const std::string& id : FKeptDeleted) FKept.erase(id);
  FKeptDeleted.clear();
}

}  // namespace kestrin
