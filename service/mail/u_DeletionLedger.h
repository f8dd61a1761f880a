// TDeletionLedger: the decision to delete a forwarded message from its mailbox, and what it keeps
// to make that decision safe.
//
//   Load(listing, cut, ids)  reads the mailbox's journal (the ids of messages forwarded before)
//                            and its kept messages, and forgets the ids the server no longer
//                            lists; warns once when the mailbox is to keep mail and cannot
//   DisposalOf(listed)       what becomes of a listed message: Forward it, Delete it without
//                            sending it again (its id in the journal, or kept and now due for
//                            deletion), or Leave it on the server (kept and not due)
//   WasForwarded(id)         every destination took the message before (the journal or the
//                            kept messages hold its id)
//   DeleteForwarded          the DELE of a message to Delete
//   Accept(message)          a message the destination accepted: from here on it is deleted
//                            (or kept, below), never sent again; its id goes into the journal
//                            (or the kept messages) at once, before
//                            any other step, and the sync the deletions now due wait for is
//                            made here, not while the next message ends (where it would keep
//                            that message's acceptance unread for as long as the disk takes)
//   DeleteAcceptedWhenDue    DELE for the accepted messages once one without an id waits, or
//                            kDeleteBatch do, or the oldest has waited kDeleteDelay;
//                            DeleteAccepted at once (before another command, and at the logout)
//   LoggedOut()              the server carried out this session's deletions: their ids leave
//                            the journal and the kept messages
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
// Leave on server (the mailbox's Keep): an accepted message with an id, no larger than
// DeleteLargerThan, is kept: its id and the time it was forwarded go into the kept messages in
// one commit with its count, before anything else, and no DELE follows; those entries are synced
// kDeleteBatch at a time, after kDeleteDelay, and at the end of the pass. A kept message is
// deleted, through the same DELE and QUIT rule, once DeleteAfterDays have passed since it was
// forwarded, once it is larger than DeleteLargerThan, or once the mailbox no longer keeps mail;
// its entry leaves when that QUIT was accepted, or when the server no longer lists its id. An id
// is the message: one the server lists again after its message was deleted is a new message only
// once a whole listing went without it. Only a whole listing in which every message has an id
// forgets kept ids, since the server clears an id it gives twice (pop3.h): a message it lists
// without an id while messages are kept may be one of them, and is left untouched (a warning
// once a pass). A server without UIDL cannot keep mail: a warning once a pass, and each message
// is deleted once forwarded, as without Keep.
//
// Every DELE of the job goes from here. A DELE that fails is handled by the report's failure
// policy and the next one still goes; once the POP3 session has ended none goes, nor the QUIT
// that would carry it out. A refusal of the store (ERegistryException) is raised, the message
// it was about still waiting, for the job to stop the run (DeleteWithoutRecords).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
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
    // Its size as the listing announced it.
    std::int64_t Listed = 0;
  };

  // What becomes of a listed message.
  enum class TDisposal { Forward, Delete, Leave };

  // `ids`: whether the server gave unique ids (UIDL) at all.
  void Load(const std::vector<t_reply>& listing, bool cut, bool ids);
  TDisposal DisposalOf(const t_reply& listed) const;
  // Whether every destination took the message with this id before: its id in the journal or
  // among the kept messages.
  bool WasForwarded(const std::string& id) const {
    return !id.empty() && (FJournal.count(id) || FKept.count(id));
  }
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
  // Whether a message the destination accepted is left on the server.
  bool Keeps(const TAccepted& message) const;
  // Whether a message of `listed` bytes is to be deleted even when the mailbox keeps mail.
  bool OverKeptSize(std::int64_t listed) const;
  // Whether a kept message forwarded at `forwarded_at` (seconds since 1970 UTC) is due for its
  // deletion now.
  bool KeptDue(std::int64_t forwarded_at, std::int64_t listed) const;
  // The store's sync, once kDeleteBatch kept entries wait for it or the oldest has waited
  // kDeleteDelay.
  void SyncKeptWhenDue();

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
  // The kept messages: id -> when it was forwarded; those deleted in this session; whether a
  // message listed without an id is left (messages were kept before this pass, and the server
  // gives ids, but not to it).
  std::map<std::string, std::int64_t> FKept;
  std::set<std::string> FKeptDeleted;
  bool FLeaveWithoutId = false;
  // The kept entries committed since the last sync, and when the first of them was.
  std::size_t FKeptUnsynced = 0;
  std::chrono::steady_clock::time_point FKeptOldest;
};

}  // namespace kestrin
