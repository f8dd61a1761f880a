// TMailTransfer: the job that empties one POP3 mailbox into its destination, message by message.
//
// The worker calls, in this order:
//   TMailTransfer(events, settings, destination, mailbox)  enters state 1 ("idling"); Verbose
//                                starts as the settings say
//   OpenMailbox() -> bool        logs in (USER and PASS, or an OAuth 2.0 access token; a token
//                                the server refuses is renewed once) and lists; true on success
//   ReadHeaders()                fills Summaries with one summary per waiting message; when a
//                                server that took the summaries' commands ahead lost its place,
//                                logs in once more and asks one at a time
//   TransferMessage(i)           for i = 0 .. Count()-1, with CurrentIndex = i + 1: first, when
//                                the store cannot take the message's records (its file system
//                                read-only or short of platform::kStoreMinFree, or a write of it
//                                refused), stops the run (StopForStore, RunOver() true);
//                                else forwards the
//                                message with the "Received:" line on top over the run's one SMTP
//                                session (made at the first message, replaced once it failed),
//                                and DELE only once the SMTP server accepted it (a warning for
//                                each recipient it refused for good while others accepted); stop
//                                calling it once RunOver() is true
//   CloseMailbox()               reads an answer asked for ahead whose turn did not come (a
//                                stopped run); DELE for the message accepted last; QUIT to the
//                                SMTP server, then QUIT to the POP3 server when the login
//                                succeeded and the session has not ended; a session that ended
//                                before its QUIT was answered, with no failure recorded for it,
//                                is recorded as an EConnectionEnded failure
//   ~TMailTransfer()             enters state 0 ("inactivity"), ends both sessions
//
// Where a message goes (SendMessage): the SMTP client's four steps (smtp.h) in the job's order.
// A message announced no larger than kHeldMessage is read whole into memory (ForwardHeld); when
// its RETR went ahead, it arrives while the destination checks its envelope. A larger one
// (ForwardStreamed) has its data go on to the destination piece by piece as it arrives
// (TDownload), once the destination accepted its envelope, so memory stays one block whatever
// its size; a download that fails inside the data drops the destination's connection before
// the end of the data, and the destination delivers nothing. While the destination takes in the
// end of message i, the job sends message i+1's envelope behind that end (to a server that
// offers PIPELINING, so that the destination takes it up as soon as it has answered), the DELE
// that are due and RETR for message i+1 (WhileDataEnds), whose first bytes then wait in the
// connection's buffers; a large one only when message i has a unique id, so that its DELE may
// wait for the download. So an accepted message's DELE goes while a later message ends, or
// before the next other POP3 command, or at CloseMailbox; an answer asked for ahead whose
// message is not sent after all (its envelope refused, the destination lost) is read and
// dropped. The decision to delete is made in SendMessage: a message is deleted only after
// AwaitDataEnd returned, that is after the destination accepted it.
// The sender: the From address of the summary when it is one valid mailbox, else the null
// sender "<>" (with Verbose on, an entry says why); a sender from the header that the
// destination refuses for good (5xx) is replaced by "<>" for one more try in the session.
// Exactly once: when the server gives unique ids (UIDL), the id of each accepted message goes
// into the mailbox's journal together with its count as soon as the destination's acceptance
// was read, before any other step, in a commit without a sync of its own, and the journal is
// synced before that message's DELE. The DELE of such messages wait until kDeleteBatch do or
// the oldest has waited kDeleteDelay (and at the logout), so that one sync, made while a
// message ends, serves them all; a message without an id is deleted at the first chance. A
// crash of the process loses nothing committed; a power loss before the sync may bring the
// messages it would have served back, as it may one whose acceptance had not arrived. The
// download of a message larger than kHeldMessage, which may take long, starts only once the
// journal is synced. A listed message whose id is in the journal was forwarded before and is
// deleted without being sent again (with Verbose on, an entry says so). Ids leave the journal
// once a QUIT that followed their deletion was accepted, or once the server no longer lists
// them.
//
// Every state change is written to the mailbox's activity record at once. Every step runs under
// HandleError: a failure is counted in the activity record and written to the event log as
// "Error during <state text>: <message>" (a warning for an EProtocolError, an error otherwise,
// also for an OAuth 2.0 provider's refusal, whose text then says "sign in again");
// a server that could not be reached (ESocketError) instead gets one warning per run naming it,
// and a wait given up for the worker's stop request (EStopped) is no failure at all. With
// Verbose on, each step that succeeds writes an information entry.
//
// The operations raise only what the activity record raises (ERegistryException when the store
// refuses a write, outside TransferMessage, which stops the run instead); the destructor
// swallows even that. The store's health goes to the service's health file
// (platform/store_health.h) before every message.
//
// The settings' Timeout bounds every network wait of the job's clients, and MaxMessageSize the
// size of a message.
//
// A job, its clients and its activity writer belong to the one worker thread that made them.
// The accounts are the worker's private copies; entries go to the event sink, which any thread
// may use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/u_Accounts.h"
#include "common/u_Activity.h"
#include "common/u_Setup.h"
#include "service/host/u_EventSink.h"
#include "service/connect/u_Connect.h"
#include "service/net/pop3.h"
#include "service/net/smtp.h"

namespace kestrin {

// The largest message, as its listing announces it, that is downloaded whole before it is sent;
// a larger one is passed on as it arrives.
inline constexpr std::size_t kHeldMessage = 64 * 1024;

// Forwarded messages with ids wait for their DELE until this many do, or the oldest has waited
// this long, so that one sync of the journal serves them all.
inline constexpr std::size_t kDeleteBatch = 16;
inline constexpr std::chrono::seconds kDeleteDelay{5};

// The host names of the "Received:" line, which stay the same for a whole pass: the mailbox
// server's name (by reverse lookup, else its address: "127.0.0.1", or "[IPv6:::1]" as an IPv6
// address stands there), its address as the line's literal shows it ("127.0.0.1", "IPv6:::1"),
// and this host's name.
struct TReceivedNames {
  std::string FromName;
  std::string FromAddress;
  std::string ByName;
};
// The job's states, numbered as the activity record has always shown them: it is active from
// LoggingIn on.
enum class TJobState : uint8_t {
  Inactivity,
  Idling,
  LoggingIn,
  GettingHeaders,
  Downloading,
  Sending,
  Deleting,
  LoggingOut,
};

class TMailTransfer {
 public:
  // `stop_request`: the worker's stop request (nullptr: none), which ends the clients' waits on
  // their servers within seconds (kStopGrace, kDataEndStopGrace).
  TMailTransfer(const TEventSink* events, const TTransferSettings& settings,
                TSMTPAccount& destination, TPOP3Account& mailbox,
                const std::atomic<bool>* stop_request = nullptr);
  ~TMailTransfer();
  TMailTransfer(const TMailTransfer&) = delete;
  TMailTransfer& operator=(const TMailTransfer&) = delete;

  bool OpenMailbox();
  void ReadHeaders();
  void TransferMessage(int index);
  void CloseMailbox();

  // The description of the current state, formatted now.
  std::string StateText() const;
  int Count() const { return static_cast<int>(Summaries.size()); }
  // True once the POP3 connection has ended (the server hung up, a wait or a limit ran out).
  bool SessionEnded() const;
  // True once no later message can be worked in this run: the POP3 session has ended, or the
  // destination cannot take messages (its OAuth 2.0 sign-in failed, its server could not be
  // reached or refused the login). The messages not worked stay for the next pass, nothing of
  // them downloaded.
  bool RunOver() const;

  // The header summaries of the waiting messages, in listing order.
  std::vector<std::string> Summaries;

  // The worker's copies: an OAuth 2.0 account takes a refresh token its provider rotated.
  TPOP3Account& POP3Account;
  TSMTPAccount& SMTPAccount;
  const TEventSink* Events;
  std::unique_ptr<T_Pop3> POP3;
  // The session with the destination's server, made at the first message and used for every
  // message of the run; QUIT at the logout.
  std::unique_ptr<T_SMTP> SMTP;
  bool Verbose = false;
  int32_t CurrentIndex = 0;
  TJobState State = TJobState::Inactivity;
  std::unique_ptr<TActivity> Activity;
  bool LoggedIn = false;
  // The messages forwarded and deleted in this run.
  int Forwarded = 0;

 private:
  void EnterState(TJobState state);
  // The SMTP session of the run, made with the destination's settings on first use.
  T_SMTP& Destination();
  // Opens the SMTP session when it is not ready, with the destination's access token when it
  // signs in with OAuth 2.0; raises the failure kept from an earlier message of the run
  // (FDestinationLost).
  void OpenDestination(T_SMTP& smtp);
  // The account's access token (empty: it logs in with a password); see u_AccessToken.h. While
  // the provider is asked, the activity state names it ("getting an access token for ...").
  std::string AccessToken(TMailAccount& account, const std::string& login);
  // Reads the journal and forgets the ids the server no longer lists.
  void LoadJournal();
  // Reads the summaries; false (the failure handled) when that failed.
  bool FetchSummaries();
  // The sender for MAIL FROM: the one from the summary when it is one valid address; the null
  // sender "<>" otherwise, with a Verbose entry saying why.
  std::string EnvelopeSender(int index, const t_reply& listed) const;
  // The same without the entry; `why` says why it is the null sender (empty: it is not).
  std::string SenderFor(int index, const t_reply& listed, std::string& why) const;
  // Deletes a message that was forwarded in an earlier session.
  void DeleteForwarded(int index, int32_t number, const std::string& id);
  void HandleError(const std::exception& error);
  void LogInfo(const std::string& text) const;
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
  // Downloads and sends one message; an accepted one waits in FAccepted.
  void SendMessage(int index);
  // A message the destination accepted: its size as forwarded and the sender it went with.
  struct TForwarded {
    int32_t Size = 0;
    std::string From;
  };
  // A message announced no larger than kHeldMessage: downloaded whole into FMessage (while the
  // destination checks its sender, when it was asked for ahead), then sent with its "Received:"
  // line. `envelope_sent`: its envelope went behind the end of the message before.
  TForwarded ForwardHeld(int index, int32_t number, T_SMTP& smtp, bool envelope_sent);
  // A larger one: its envelope's answers, then its RETR answer (asked for ahead, or now), and the
  // data passed on to the destination as it arrives. A download that fails inside the data drops
  // the destination's connection before the end of the data, so the destination delivers
  // nothing of it.
  TForwarded ForwardStreamed(int index, int32_t number, T_SMTP& smtp, bool envelope_sent);
  // The envelope's answers; a sender from the header refused for good is replaced by "<>" for
  // one more try.
  void AwaitEnvelope(int index, T_SMTP& smtp);
  // The "Received:" line for the next message.
  std::string TraceLine();
  // Whether message `index` is read while the SMTP server checks its sender: its RETR went
  // ahead.
  bool ReadWhileSenderIsChecked(int index) const;
  // Commits the journal entry of the message accepted last.
  void RecordAccepted();
  // Makes the journal entries committed so far durable, unless they are already.
  void SyncJournal();
  // Sends DELE for each accepted message, once its journal entry is durable (one sync for them
  // all); nothing when none waits.
  void DeleteAccepted();
  // Whether a message without an id waits for its DELE, or kDeleteBatch do, or the oldest has
  // waited kDeleteDelay.
  bool DeletionsDue() const;
  // DeleteAccepted once the deletions are due.
  void DeleteAcceptedWhenDue();
  // Message `index` into FMessage: the answer asked for ahead is read (raising the failure of
  // asking for it), else the DELE that are due go and then its own RETR.
  void Download(int index, int32_t number);
  // Enters "downloading" and reads message `number` (its RETR answer, when asked for ahead)
  // into FMessage.
  void Fetch(int32_t number);
  // While a message's end is awaited: the next one's envelope behind it, the DELE that are due,
  // then RETR for the next one without waiting for its answer (for a large one only when
  // the message ending has an id and no stop was requested). Keeps its failures for later; never
  // raises.
  void WhileDataEnds(int index, T_SMTP& smtp);
  // The listing of the message after `index` when it is to be forwarded in this session
  // (nullptr: there is none, the session has ended, or it was forwarded before).
  const t_reply* NextToForward(int index) const;
  // Sends message `index`'s envelope behind the end of the one before, unless the message is
  // larger than allowed or a stop was requested; FEnvelopeAhead says whether it went.
  void SendNextEnvelope(int index, const t_reply& listed, T_SMTP& smtp);
  // Whether message `index`'s envelope went ahead and awaits its answers; forgets it.
  bool EnvelopeSent(int index, const T_SMTP& smtp);
  // Reads and drops an answer asked for ahead whose message's turn did not come.
  void DropAhead();
  // HandleError for a failure kept for later.
  void HandleFailure(std::exception_ptr failure);
  // Ends the run because the store cannot take its records: the failure recorded and written to
  // the event log as far as they go, every accepted message deleted and the POP3 session logged
  // out at once, the SMTP session ended, the state cleared with `text`.
  void StopForStore(const std::string& text) noexcept;

  const TTransferSettings FSettings;
  // The message held for sending (one no larger than kHeldMessage as announced).
  std::string FMessage;
  // Looked up at the first message of the pass, not for each.
  std::optional<TReceivedNames> FReceivedNames;
  // The ids of forwarded messages not yet known to be deleted, and those deleted in this
  // session, which the journal forgets once the logout was accepted.
  std::set<std::string> FJournal;
  std::set<std::string> FDeleted;
  // Accepted, their DELE not sent yet, oldest first.
  std::vector<TAccepted> FAccepted;
  // A journal entry was committed since the last sync.
  bool FJournalUnsynced = false;
  // The message read ahead: its position, its number while its RETR is unanswered, and the
  // failure of asking for it or reading it.
  struct TAhead {
    int Index = -1;
    int32_t Number = 0;
    std::exception_ptr Failure;
  };
  TAhead FAhead;
  // The message whose envelope went behind the end of the one before (-1: none).
  int FEnvelopeAhead = -1;
  // The store's refusal to record a failure while a message ended, reported after it.
  std::exception_ptr FLateFailure;
  const std::atomic<bool>* const FStopRequest;
  // Whether the warning that the mailbox's, or the destination's, server could not be reached
  // was written in this run.
  bool FMailboxUnreachable = false;
  bool FDestinationUnreachable = false;
  // Whether a failure was recorded once the mailbox's session had ended, and whether the run
  // stopped because the store could not be written.
  bool FSessionEndReported = false;
  bool FStoreStopped = false;
  // Why the destination cannot take messages in this run: its OAuth 2.0 sign-in failed, its
  // server could not be reached, or it refused the login (a renewed access token too). The run
  // asks for no later message (RunOver); the next pass tries anew.
  std::exception_ptr FDestinationLost;
};

// The sender for the SMTP client: the summary up to its first BEL, with a space put before the
// first "<" when a display name runs straight into it.
std::string SenderOf(const std::string& summary);

// The names of the mailbox server the POP3 connection reached at `peer`.
TReceivedNames ReceivedNames(const sockaddr_storage& peer);
// The server's name in the line's from clause, given what the reverse lookup of `peer` gave
// (AddressToName): that name, or the address when there is none, an IPv6 one as its literal.
std::string ReceivedFromName(const sockaddr_storage& peer, const std::string& name);

// The "Received:" trace line naming the mailbox's server, this host, the mailbox login, the agent
// and the destination address, with the current date; it goes before the message's first line.
std::string ReceivedLine(const TReceivedNames& names, const TPOP3Account& mailbox,
                         const TSMTPAccount& destination);

// The size of a message as it is sent, every line followed by CR LF: `lines` and then `bytes`
// more. Stops at the largest 32-bit signed value.
int32_t MessageSize(const std::vector<std::string>& lines, std::int64_t bytes);

}  // namespace kestrin
