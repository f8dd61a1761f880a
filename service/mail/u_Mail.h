// TMailTransfer: the job that empties one POP3 mailbox into its destination, message by message.
//
// TMailTransfer(events, settings, destination, mailbox, stop_request) enters state 1
// ("idling"). Run(stop) then takes these steps, which a test may also take one by one:
//   OpenMailbox() -> bool   logs in (USER and PASS, or an OAuth 2.0 access token; a token the
//                           server refuses is renewed once) and lists; true on success
//   ReadHeaders()           one summary per waiting message; when a server that took the
//                           summaries' commands ahead lost its place, logs in once more and
//                           asks one at a time
//   ForwardMessages(stop)   each message in listing order, until a stop is requested or no later
//                           message can be worked (RunOver: the POP3 session ended, the
//                           destination cannot take messages); first, when the store cannot
//                           take a message's records (its file system read-only or short of
//                           platform::kStoreMinFree, or a write of it refused), the run stops
//                           (StopForStore); else each message is forwarded with the
//                           "Received:" line on top over the run's one SMTP session (made at
//                           the first message, replaced once it failed), then deleted
//                           (u_DeletionLedger.h), a warning for each recipient refused for good
//                           while others accepted
//   CloseMailbox()          reads an answer asked for ahead whose turn did not come, DELE for
//                           the messages accepted last, QUIT to the SMTP server, then QUIT to the
//                           POP3 server when the login succeeded and the session has not ended;
//                           a session that ended before its QUIT was answered, with no failure
//                           recorded for it, is recorded as an EConnectionEnded failure
//   ~TMailTransfer()        enters state 0 ("inactivity"), ends both sessions
//
// How a message goes (ForwardMessage): one announced no larger than kHeldMessage is read whole
// into memory, then sent (ForwardHeld); a larger one has its data go on to the destination piece
// by piece as it arrives, once the destination accepted its envelope (ForwardStreamed), so
// memory stays one block whatever its size, and a download that fails inside the data drops the
// destination's connection before the end of the data, so that it delivers nothing. While the
// destination takes in the end of a message, the next one is asked for ahead (u_ReadAhead.h).
// A message is deleted only after the destination accepted it (AwaitDataEnd returned); its
// sender is the summary's (u_Sender.h). What each step tells, and what a failure means, is the
// report's (u_JobReport.h). A message that can never go (u_HeldMessages.h) is held, when the
// mailbox's HoldRefused says so: one notice, then it stays on the server and is not tried again.
// Before the login, and at the destination, the job keeps to its servers' limits
// (u_JobLimits.h): a mailbox its server wants left alone for now is not logged in, and a
// destination that asked to slow down takes no more messages in the run. A mailbox that routes
// by recipient (RouteTo, u_MailRouting.cpp) sends each message instead to the destinations its
// recipients name, one transaction per destination server (each kept to its own limits), and
// deletes it once every one of them took it. With Verbose on, each step that succeeds writes an
// information entry.
//
// The operations raise only what the activity record raises (ERegistryException when the store
// refuses a write, outside a message's turn, which stops the run instead); the destructor
// swallows even that. The store's health goes to the service's health file
// (platform/store_health.h) before every message. The settings' Timeout bounds every
// network wait of the job's clients, and MaxMessageSize the size of a message.
//
// A job, its clients and its activity writer belong to the one worker thread that made them.
// The accounts are the worker's private copies; entries go to the event sink, which any thread
// may use.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/u_Accounts.h"
#include "common/u_Activity.h"
#include "common/u_Setup.h"
#include "service/connect/u_Connect.h"
#include "service/host/u_EventSink.h"
#include "service/mail/u_DeletionLedger.h"
#include "service/mail/u_HeldMessages.h"
#include "service/mail/u_JobLimits.h"
#include "service/mail/u_JobReport.h"
#include "service/mail/u_ReadAhead.h"
#include "service/mail/u_Sender.h"
#include "service/net/pop3.h"
#include "service/net/smtp.h"

namespace kestrin {

// The largest message, as its listing announces it, that is downloaded whole before it is sent;
// a larger one is passed on as it arrives.
inline constexpr std::size_t kHeldMessage = 64 * 1024;

// The host names of the "Received:" line, which stay the same for a whole pass: the mailbox
// server's name (by reverse lookup, else its address: "127.0.0.1", or "[IPv6:::1]" as an IPv6
// address stands there), its address as the line's literal shows it ("127.0.0.1", "IPv6:::1"),
// and this host's name.
struct TReceivedNames {
  std::string FromName;
  std::string FromAddress;
  std::string ByName;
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

  // The whole job: OpenMailbox, ReadHeaders, ForwardMessages(stop, limit), OnForwarded,
  // CloseMailbox. `stop`: the worker's stop request, which ends the run between two messages;
  // the logout that follows still commits the deletions made so far. `limit`: the most messages
  // worked (a test that stops after some).
  void Run(const std::atomic<bool>* stop = nullptr, int limit = kEveryMessage);
  static constexpr int kEveryMessage = std::numeric_limits<int>::max();

  bool OpenMailbox();
  void ReadHeaders();
  // Forwards the listed messages in order from where the last call ended, at most `limit` of
  // them; ends early once `stop` is set before a message, or RunOver() is true.
  void ForwardMessages(const std::atomic<bool>* stop = nullptr, int limit = kEveryMessage);
  void CloseMailbox();

  // The description of the current state, formatted now.
  std::string StateText() const { return FReport.Text(); }
  TJobState State() const { return FReport.State(); }
  int Count() const { return static_cast<int>(FSummaries.size()); }
  // The messages forwarded in this run.
  int Forwarded() const { return FForwarded; }

  // Told by Run once the messages have been worked, before the logout, with Forwarded() (the
  // worker's summary entry); empty: nobody.
  std::function<void(int forwarded)> OnForwarded;
  // The mailbox's client, made with the job; a test may trace it or put another in its place
  // before Run.
  std::unique_ptr<T_Pop3> POP3;
  // The service's record of its servers' limits, shared with the other workers (u_JobLimits.h);
  // set before Run.
  void SetServerLimits(std::shared_ptr<TServerLimits> limits) {
    FLimits.Shared = std::move(limits);
  }

  // Routes each message by its recipients (u_MailRouting.cpp) over `destinations`: the worker's
  // copies of the destinations the mailbox's table names and of its own, which stay alive as
  // long as the job. Called before Run; without it every message goes to the destination.
  void RouteTo(TSMTPAccounts& destinations) { FRoutes = &destinations; }

 private:
  // True once the POP3 connection has ended (the server hung up, a wait or a limit ran out).
  // True also once the run stopped for the store (StopForStore).
  bool SessionEnded() const;
  // True once no later message can be worked in this run: the POP3 session has ended, or the
  // destination cannot take messages (its OAuth 2.0 sign-in failed, its server could not be
  // reached or refused the login). The messages not worked stay for the next pass, nothing of
  // them downloaded.
  bool RunOver() const;
  // Reads the summaries; false (the failure handled) when that failed.
  bool FetchSummaries();
  // Forwards message `index` (counted from 0), then handles what failed on the way.
  void TransferMessage(int index);
  // Downloads and sends one message; an accepted one goes to the ledger.
  void ForwardMessage(int index);
  // What the ledger decides for message `index` before it is forwarded: true when it is not to
  // be sent (deleted here as forwarded before, or left on the server as kept).
  bool DisposedOf(int index, const t_reply& listed);
  // A message the destination accepted: its size as forwarded and the sender it went with.
  struct TForwarded {
    int32_t Size = 0;
    std::string From;
  };
  // A message announced no larger than kHeldMessage: downloaded whole into FMessage (while the
  // destination checks its sender, when it was asked for ahead), then sent with its "Received:"
  // line. `envelope_sent`: its envelope went behind the end of the message before.
  TForwarded ForwardHeld(int index, int32_t number, const std::string& sender, T_SMTP& smtp,
                         bool envelope_sent);
  // A larger one: its envelope's answers, then its RETR answer (asked for ahead, or now), and
  // the data passed on to the destination as it arrives.
  TForwarded ForwardStreamed(int index, int32_t number, const std::string& sender, T_SMTP& smtp,
                             bool envelope_sent);
  // The envelope's answers, and the sender that went: a sender from the header refused for good
  // is replaced by "<>" for one more try.
  std::string AwaitEnvelope(int index, const std::string& sender, T_SMTP& smtp);
  // Message `index` into FMessage: the answer asked for ahead is read (raising the failure of
  // asking for it), else the DELE that are due go and then its own RETR.
  void Download(int index, int32_t number);
  // Enters "downloading" and reads message `number` (its RETR answer, when asked for ahead)
  // into FMessage.
  void Fetch(int32_t number);
  // While a message's end is awaited: the next one's envelope behind it, the DELE that are due,
  // then RETR for the next one without waiting for its answer (for a large one only when the
  // message ending has an id and no stop was requested); sets FAhead. Keeps its failures for
  // later; never raises.
  void WhileDataEnds(int index, T_SMTP& smtp);
  // The listing of the message after `index` when it is to be forwarded in this session
  // (nullptr: there is none, the session has ended, or it was forwarded before).
  const t_reply* NextToForward(int index) const;
  // Sends message `index`'s envelope behind the end of the one before, unless the message is
  // larger than allowed or a stop was requested; true when it went.
  bool SendNextEnvelope(int index, const t_reply& listed, T_SMTP& smtp);
  // Whether message `index`'s envelope went ahead and awaits its answers.
  bool EnvelopeSent(int index, const T_SMTP& smtp) const;
  // Reads and drops an answer asked for ahead whose message's turn did not come.
  void DropAhead();
  // The sender for MAIL FROM, with a Verbose entry saying why when it is the null sender.
  std::string EnvelopeSenderOf(int index, const t_reply& listed) const;
  // The recipients of every message: the destination's address.
  std::vector<std::string> Recipients() const;
  // The "Received:" line for the next message.
  std::string TraceLine();
  // Ends the run because the store cannot take its records: the failure recorded and written to
  // the event log as far as they go, every accepted message deleted and the POP3 session logged
  // out at once, the SMTP session ended, the state cleared with `text`.
  void StopForStore(const std::string& text) noexcept;
  // The SMTP session of the run, made with the destination's settings on first use.
  T_SMTP& Destination();
  // A new SMTP client with `account`'s settings.
  std::unique_ptr<T_SMTP> SessionFor(TSMTPAccount& account) const;
  // Opens the SMTP session when it is not ready, with the destination's access token when it
  // signs in with OAuth 2.0; raises the failure kept from an earlier message of the run
  // (FDestinationLost).
  void OpenDestination(T_SMTP& smtp) {
    OpenDestination(smtp, FDestination, FDestinationLost, FLimits);
  }
  // The same for `account`'s session, whose failure that every later message would meet is
  // kept in `lost`, kept to `limits` (TJobLimits::CheckDestination).
  void OpenDestination(T_SMTP& smtp, TSMTPAccount& account, std::exception_ptr& lost,
                       TJobLimits& limits);
  // The envelope's answers for `recipients` on `server` (see AwaitEnvelope).
  std::string AwaitEnvelopeFor(int index, const std::string& sender, T_SMTP& smtp,
                               const std::vector<std::string>& recipients,
                               const std::string& server);
  // A warning for each recipient the destination refused for good while others took the
  // message: the one place a transaction's refused recipients are told.
  void ReportRefusedRecipients(const T_SMTP& smtp);

  // --- Routing by recipient (u_MailRouting.cpp) ---
  // One SMTP session per destination server (SameDestinationServer) over the run.
  // Each keeps to its server's limits as the job's own destination does.
  struct TRoutedSession {
    TSMTPAccount* Account = nullptr;
    std::unique_ptr<T_SMTP> SMTP;
    std::exception_ptr Lost;
    std::unique_ptr<TJobLimits> Limits;
  };
  // The recipients of one message that go over one session, and the destinations they are of.
  struct TRoutedGroup {
    TRoutedSession* Session = nullptr;
    std::vector<TSMTPAccount*> Destinations;
    // Each destination's own recipients, and all of them, each once, in RCPT order.
    std::vector<std::vector<std::string>> Addresses;
    std::vector<std::string> Recipients;
  };
  // Before the summaries: which headers they keep, and the trace line of this mailbox to look
  // for. After them: the record of messages some destinations took, forgetting the ids the
  // server no longer lists or the journal has.
  void PrepareRouting();
  void LoadRouted();
  // Forwards message `index` to the destinations its recipients name that have not taken it:
  // one transaction per destination server; deleted (the ledger) once every one took it.
  void ForwardRouted(int index);
  // The message's groups, those that took it in an earlier pass left out.
  std::vector<TRoutedGroup> RoutedGroups(const t_reply& listed);
  TRoutedSession& RoutedSessionFor(TSMTPAccount& account);
  // What became of a message's transaction with one destination server: it took the message,
  // it did not (the others are still tried), or no other is to be tried (the mailbox's session
  // ended, the download failed, the message was held).
  enum class TGroupOutcome : std::uint8_t { Took, Failed, Stop };
  // Opens the group's session, downloads a held message once (`downloaded`), sends the message
  // and says what became of it (a failure handled); `forwarded` its size and sender as sent,
  // `took` the destinations that have it now (under LMTP, also those whose recipients took it
  // though another refused). What they took is told by the caller, once it is recorded.
  TGroupOutcome ForwardToGroup(int index, const t_reply& listed, const std::string& sender,
                               TRoutedGroup& group, bool& downloaded, TForwarded& forwarded,
                               std::vector<TSMTPAccount*>& took);
  // Sends the message to one group over its open session: from FMessage when `held` (downloaded
  // already), else as it arrives; its size as sent and the sender that went.
  TForwarded SendRouted(int index, const t_reply& listed, const std::string& sender,
                        TRoutedGroup& group, bool held);
  // The destinations of `group` all of whose recipients took the message though the transaction
  // failed: under LMTP each recipient answers the end of the data on its own (T_SMTP::Answers).
  std::vector<TSMTPAccount*> TookAtDataEnd(const TRoutedGroup& group, const T_SMTP& smtp) const;
  // Ends every routed session (QUIT).
  void QuitRouted() noexcept;
  // Messages that can never go.
  // The answer to the end of a message's data; notes a refusal for HoldIfRefusedForGood.
  void AwaitDataEnd(T_SMTP& smtp);
  // After message `index` failed with `failure`: held when the mailbox holds messages refused
  // for good and this is one (RefusedForGood).
  void HoldIfRefusedForGood(int index, const std::exception& failure);
  // Holds message `index` for `reason`: the notice goes to the mailbox's NoticeAddress (empty:
  // the destination's address) over the run's session, giving up the transaction still open there
  // (the next message's envelope sent ahead goes again at its turn), and the message is recorded
  // held (THeldMessages::Hold). False, the message not held and tried again at the next pass, when
  // it has no unique id (a warning says so, and no notice goes) or its notice could not go (the
  // failure handled, and a warning). Raises ERegistryException as the record does.
  bool HoldMessage(int index, const std::string& reason);

  // The account's access token (empty: it logs in with a password); see u_AccessToken.h. While
  // the provider is asked, the activity state names it ("getting an access token for ...").
  std::string AccessToken(TMailAccount& account, const std::string& login);

  // The worker's copies: an OAuth 2.0 account takes a refresh token its provider rotated.
  TPOP3Account& FMailbox;
  TSMTPAccount& FDestination;
  const TTransferSettings FSettings;
  const std::atomic<bool>* const FStopRequest;
  std::unique_ptr<TActivity> FActivity;
  TJobReport FReport;
  TJobLimits FLimits;
  TDeletionLedger FLedger;
  THeldMessages FHeld;
  // The destination refused the end of the current message's data.
  bool FDataEndRefused = false;
  // The session with the destination's server, made at the first message and used for every
  // message of the run; QUIT at the logout.
  std::unique_ptr<T_SMTP> FSMTP;
  // The header summaries of the waiting messages, in listing order.
  std::vector<std::string> FSummaries;
  bool FLoggedIn = false;
  // The position of the next message ForwardMessages works.
  int FNext = 0;
  int FForwarded = 0;
  // The message held for sending (one no larger than kHeldMessage as announced).
  std::string FMessage;
  // Looked up at the first message of the pass, not for each.
  std::optional<TReceivedNames> FReceivedNames;
  // What was asked for the next message while the one before it ended.
  TReadAhead FAhead;
  // Whether the run stopped because the store could not be written.
  bool FStoreStopped = false;
  // The destinations of a mailbox that routes by recipient (nullptr: it does not), the sessions
  // made with them, and per id the keys of the destinations that took a message in an earlier
  // pass while others did not.
  TSMTPAccounts* FRoutes = nullptr;
  std::vector<std::unique_ptr<TRoutedSession>> FRoutedSessions;
  std::map<std::string, std::vector<std::string>> FRouted;
  // Why the destination cannot take messages in this run: its OAuth 2.0 sign-in failed, its
  // server could not be reached, or it refused the login (a renewed access token too). The run
  // asks for no later message (RunOver); the next pass tries anew.
  std::exception_ptr FDestinationLost;
};

// The names of the mailbox server the POP3 connection reached at `peer`.
TReceivedNames ReceivedNames(const sockaddr_storage& peer);
// The server's name in the line's from clause, given what the reverse lookup of `peer` gave
// (AddressToName): that name, or the address when there is none, an IPv6 one as its literal.
std::string ReceivedFromName(const sockaddr_storage& peer, const std::string& name);

// The "Received:" trace line naming the mailbox's server, this host, the mailbox login, the agent
// and the destination address, with the current date; it goes before the message's first line.
std::string ReceivedLine(const TReceivedNames& names, const TPOP3Account& mailbox,
                         const TSMTPAccount& destination);
// The same line for a message sent to `recipient` (the first of its transaction).
std::string ReceivedLine(const TReceivedNames& names, const TPOP3Account& mailbox,
                         const std::string& recipient);
// What every "Received:" line of this host for `mailbox` holds: a message whose header has it
// has passed the mailbox before.
std::string TraceMark(const std::string& host_name, const TPOP3Account& mailbox);

// The size of a message as it is sent, every line followed by CR LF: `lines` and then `bytes`
// more. Stops at the largest 32-bit signed value.
int32_t MessageSize(const std::vector<std::string>& lines, std::int64_t bytes);

}  // namespace kestrin
