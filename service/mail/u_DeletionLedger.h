// TDeletionLedger: the decision to delete a forwarded message from its mailbox, and what it keeps
// to make that decision safe.
//
//   Load(listing, cut)       reads the mailbox's journal (the ids of messages forwarded before)
//                            and forgets the ids the server no longer lists
//   WasForwarded(id)         a listed message whose id is in the journal was forwarded before:
//                            DeleteForwarded deletes it without sending it again
//   Accept(message)          a message the destination accepted: from here on it is deleted,
//                            never sent again; its id goes into the journal at once, before
//                            any other step, and the sync the deletions now due wait for is
//                            made here, not while the next message ends (where it would keep
//                            that message's acceptance unread for as long as the disk takes)
//   DeleteAcceptedWhenDue    DELE for the accepted messages once one without an id waits, or
//                            kDeleteBatch do, or the oldest has waited kDeleteDelay;
//                            DeleteAccepted at once (before another command, and at the logout)
//   LoggedOut()              the server carried out this session's deletions: their ids leave
//                            the journal
//   DeleteWithoutRecords     a store that cannot be written: DELE for every accepted message
//                            at once, without the journal's sync and without a state written
//
// Exactly once: when the server gives unique ids (UIDL), the id of each accepted message goes
// into the journal together with its count, in a commit without a sync of its own, and the
// journal is synced before that message's DELE; one sync serves every entry committed before it,
// which is why the DELE of such messages wait for a batch. A message without an id is deleted
// at the first chance: nothing but its deletion keeps it from being sent again. A crash of the
// process loses nothing committed; a power loss before the sync may bring the messages it would
// have served back, as it may one whose acceptance had not arrived. Ids leave the journal once a
// QUIT that followed their deletion was accepted, or once the server no longer lists them.
//
// Every DELE of the job goes from here. A DELE that fails is handled by the report's failure
// policy and the next one still goes; once the POP3 session has ended none goes, nor the QUIT
// that would carry it out. A refusal of the store (ERegistryException) is raised, the message
// it was about still waiting, for the job to stop the run (DeleteWithoutRecords).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/u_Accounts.h"
#include "common/u_Activity.h"
#include "service/mail/u_JobReport.h"
#include "service/net/pop3.h"

namespace kestrin {

// Forwarded messages with ids wait for their DELE until this many do, or the oldest has waited
// this long, so that one sync of the journal serves them all.
inline constexpr std::size_t kDeleteBatch = 16;
inline constexpr std::chrono::seconds kDeleteDelay{5};

class TDeletionLedger {
 public:
  TDeletionLedger(TJobReport& report, const TPOP3Account& mailbox);

  // A message the destination accepted, to be deleted.
  struct TAccepted {
    int Index = 0;
    int32_t Number = 0;
    std::string Id;
    std::string From;
    int32_t Size = 0;
    // When the destination accepted it.
    std::chrono::steady_clock::time_point At;
  };

  void Load(const std::vector<t_reply>& listing, bool cut);
  bool WasForwarded(const std::string& id) const { return !id.empty() && FJournal.count(id); }
  // Deletes message `index`, listed as `number`, forwarded in an earlier session; the accepted
  // messages waiting are deleted first.
  void DeleteForwarded(T_Pop3& pop3, int index, int32_t number, const std::string& id);
  void Accept(TAccepted message);
  // Makes the journal entries committed so far durable, unless they are already.
  void SyncJournal();
  // Whether a message without an id waits for its DELE, or kDeleteBatch do, or the oldest has
  // waited kDeleteDelay.
  bool DeletionsDue() const;
  // Sends DELE for each accepted message, once its journal entry is durable (one sync for them
  // all); nothing when none waits.
  void DeleteAccepted(T_Pop3& pop3);
  // DeleteAccepted once the deletions are due.
  void DeleteAcceptedWhenDue(T_Pop3& pop3);
  void LoggedOut();
  // Raises what the client raises.
  void DeleteWithoutRecords(T_Pop3& pop3);

 private:
  // DELE for message `number`: every DELE of the job goes from here, in the "deleting" state
  // its caller entered (none when the store cannot take it: DeleteWithoutRecords).
  void Delete(T_Pop3& pop3, int32_t number);

  TJobReport& FReport;
  const TPOP3Account& FMailbox;
  // The ids of forwarded messages not yet known to be deleted, and those deleted in this
  // session, which the journal forgets once the logout was accepted.
  std::set<std::string> FJournal;
  std::set<std::string> FDeleted;
  // Accepted, their DELE not sent yet, oldest first.
  std::vector<TAccepted> FAccepted;
  // A journal entry was committed since the last sync.
  bool FJournalUnsynced = false;
};

}  // namespace kestrin
