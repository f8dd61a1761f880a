#include "service/mail/u_DeletionLedger.h"

#include <algorithm>
#include <utility>

#include "platform/registry/registry.h"
#include "service/host/u_LanguageRes.h"

namespace kestrin {

TDeletionLedger::TDeletionLedger(TJobReport& report, const TPOP3Account& mailbox)
    : FReport(report), FMailbox(mailbox) {}

void TDeletionLedger::Load(const std::vector<t_reply>& listing, bool cut) {
  FJournal = FReport.Activity.ReadJournal();
  // Beyond a cut listing the server may still hold messages whose ids are journaled.
  if (cut) return;
  std::set<std::string> listed;
  for (const t_reply& entry : listing)
    if (!entry.UniqueId.empty()) listed.insert(entry.UniqueId);
  std::set<std::string> gone;
  for (const std::string& id : FJournal)
    if (!listed.count(id)) gone.insert(id);
  FReport.Activity.ForgetJournal(gone);
  for (const std::string& id : gone) FJournal.erase(id);
}

void TDeletionLedger::DeleteForwarded(T_Pop3& pop3, int index, int32_t number,
                                      const std::string& id) {
  DeleteAccepted(pop3);
  FReport.Enter(TJobState::Deleting);
  Delete(pop3, number);
  FDeleted.insert(id);
  FReport.Info(FmtLoadStr(kMsgMessageDeletedForwarded, index, FMailbox.Login, FMailbox.Server));
}

void TDeletionLedger::Accept(TAccepted message) {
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
}

}  // namespace kestrin
