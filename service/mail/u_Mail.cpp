#include "service/mail/u_Mail.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <utility>

#include "common/u_Product.h"
#include "common/u_Registry.h"
#include "platform/eventlog/eventlog.h"
#include "platform/paths.h"
#include "platform/registry/registry.h"
#include "platform/store_health.h"
#include "service/connect/u_AccessToken.h"
#include "service/host/u_EventSink.h"
#include "service/host/u_LanguageRes.h"
#include "service/net/ip_misc.h"

namespace kestrin {

namespace {

constexpr char kBel = '\x07';

// A message as it arrives from the mailbox, the "Received:" line on top: what the destination
// is sent while the mailbox's server still sends the rest. Its failures are the download's.
class TDownload : public TMessageSource {
 public:
  TDownload(T_Pop3& pop3, std::string trace_line) : FPop3(pop3), FFirst(std::move(trace_line)) {
    FFirst += "\r\n";
  }
  bool Next(std::string& piece) override {
    if (!FFirst.empty()) {
      piece = std::exchange(FFirst, std::string());
      FSize += static_cast<std::int64_t>(piece.size());
      return true;
    }
    const bool more = FPop3.ReadMessagePiece(piece);
    FSize += static_cast<std::int64_t>(piece.size());
    return more;
  }
  // The bytes given so far.
  std::int64_t Size() const { return FSize; }

 private:
  T_Pop3& FPop3;
  std::string FFirst;
  std::int64_t FSize = 0;
};

// While it lives, the state text names message `index` (counted from 0) instead of the current
// one: a step about another message, such as reading the next one ahead.
class TOtherMessage {
 public:
  TOtherMessage(int32_t& current, int index)
      : FCurrent(current), FSaved(std::exchange(current, index + 1)) {}
  ~TOtherMessage() { FCurrent = FSaved; }
  TOtherMessage(const TOtherMessage&) = delete;
  TOtherMessage& operator=(const TOtherMessage&) = delete;

 private:
  int32_t& FCurrent;
  const int32_t FSaved;
};

// What a state's description names.
enum class TStateNames {
  Nothing,
  Mailbox,               // login, server
  MessageInMailbox,      // message number, messages, login, server
  MessageToDestination,  // message number, messages, destination address, its server
};

struct TStateEntry {
  unsigned Text;
  TStateNames Names;
};

// The description of each state, in the order of TJobState.
constexpr TStateEntry kStates[] = {
    {kMsgStateInactivity, TStateNames::Nothing},
    {kMsgStateIdling, TStateNames::Nothing},
    {kMsgStateLoggingIn, TStateNames::Mailbox},
    {kMsgStateGettingHeaders, TStateNames::Mailbox},
    {kMsgStateDownloading, TStateNames::MessageInMailbox},
    {kMsgStateSending, TStateNames::MessageToDestination},
    {kMsgStateDeleting, TStateNames::MessageInMailbox},
    {kMsgStateLoggingOut, TStateNames::Mailbox},
};

}  // namespace

std::string SenderOf(const std::string& summary) {
  std::string sender = summary.substr(0, summary.find(kBel));
  const std::size_t bracket = sender.find('<');
  if (bracket != std::string::npos && bracket > 0 && sender[bracket - 1] != ' ')
    sender.insert(bracket, 1, ' ');
  return sender;
}

std::string ReceivedFromName(const sockaddr_storage& peer, const std::string& name) {
  // A bare IPv6 address is no name the line's syntax takes; its address literal is.
  if (peer.ss_family == AF_INET6 && name == AddressToText(peer))
    return "[" + AddressLiteral(peer) + "]";
  return name;
}

TReceivedNames ReceivedNames(const sockaddr_storage& peer) {
  return {ReceivedFromName(peer, AddressToName(peer)), AddressLiteral(peer), LocalHostName()};
}

std::string ReceivedLine(const TReceivedNames& names, const TPOP3Account& mailbox,
                         const TSMTPAccount& destination) {
  return FormatText("Received: from %s ([%s]) by %s (mbox %s) with %s for <%s>; %s",
                    {names.FromName, names.FromAddress, names.ByName, mailbox.Login, kAgentText,
                     destination.EMail, Rfc822Date(Now())});
}

int32_t MessageSize(const std::vector<std::string>& lines, std::int64_t bytes) {
  int64_t size = bytes;
  for (const std::string& line : lines) size += static_cast<int64_t>(line.size()) + 2;
  return static_cast<int32_t>(std::min<int64_t>(size, std::numeric_limits<int32_t>::max()));
}

TMailTransfer::TMailTransfer(const TEventSink* events, const TTransferSettings& settings,
                             TSMTPAccount& destination, TPOP3Account& mailbox,
                             const std::atomic<bool>* stop_request)
    : POP3Account(mailbox),
      SMTPAccount(destination),
      Events(events),
      POP3(std::make_unique<T_Pop3>()),
      Activity(std::make_unique<TActivity>(mailbox.Key)),
      FSettings(settings),
      FStopRequest(stop_request) {
  Verbose = settings.Verbose;
  POP3->StopRequest = FStopRequest;
  POP3->MaxMessageSize = FSettings.MaxMessageSize;
  EnterState(TJobState::Idling);
}

TMailTransfer::~TMailTransfer() {
  try {
    EnterState(TJobState::Inactivity);
  } catch (const std::exception&) {
    // The record keeps the last state it could take; the job ends all the same.
  }
  if (SMTP) SMTP->Quit();
  POP3.reset();
}

std::string TMailTransfer::StateText() const {
  const auto number = static_cast<std::size_t>(State);
  if (number >= std::size(kStates)) return LoadResString(kMsgStateUnknown);
  const TStateEntry& entry = kStates[number];
  const std::string& login = POP3Account.Login;
  const std::string& server = POP3Account.Server;
  switch (entry.Names) {
    case TStateNames::Nothing:
      return LoadResString(entry.Text);
    case TStateNames::Mailbox:
      return FmtLoadStr(entry.Text, login, server);
    case TStateNames::MessageInMailbox:
      return FmtLoadStr(entry.Text, CurrentIndex, Count(), login, server);
    case TStateNames::MessageToDestination:
      return FmtLoadStr(entry.Text, CurrentIndex, Count(), SMTPAccount.EMail, SMTPAccount.Server);
  }
  return LoadResString(kMsgStateUnknown);
}

void TMailTransfer::EnterState(TJobState state) {
  if (state == State) return;
  State = state;
  Activity->SetState(state > TJobState::Idling, StateText());
}

void TMailTransfer::HandleError(const std::exception& error) {
  // A wait given up for a stop request is no failure: the message it was about stays.
  if (dynamic_cast<const EStopped*>(&error)) return;
  if (LoggedIn && SessionEnded()) FSessionEndReported = true;
  // The entry is written even when the store refuses the record; that refusal then ends the job.
  std::exception_ptr refused;
  try {
    Activity->RecordFailure(error);
  } catch (...) {
    refused = std::current_exception();
  }
  if (Events && dynamic_cast<const ESocketError*>(&error)) {
    // A server that cannot be reached is named once per pass, not for every message retried.
    const bool mailbox = State == TJobState::LoggingIn;
    bool& reported = mailbox ? FMailboxUnreachable : FDestinationUnreachable;
    if (!reported)
      Events->WriteEvent(
          mailbox ? FmtLoadStr(kMsgMailboxUnreachable, POP3Account.Name, POP3Account.Server,
                               POP3Account.Port, error.what())
                  : FmtLoadStr(kMsgDestinationUnreachable, SMTPAccount.Name, SMTPAccount.Server,
                               SMTPAccount.Port, POP3Account.Name, error.what()),
          platform::EVENTLOG_WARNING_TYPE, kEventIdWarning);
    reported = true;
  } else if (Events) {
    const std::string text = FmtLoadStr(kMsgErrorDuring, StateText(), error.what());
    if (dynamic_cast<const EProtocolError*>(&error))
      Events->WriteEvent(text, platform::EVENTLOG_WARNING_TYPE, kEventIdWarning);
    else
      Events->WriteEvent(text, platform::EVENTLOG_ERROR_TYPE, kEventIdError);
  }
  if (refused) std::rethrow_exception(refused);
}

bool TMailTransfer::SessionEnded() const { return FStoreStopped || POP3->IsClosed(POP3->Socket); }

bool TMailTransfer::RunOver() const { return SessionEnded() || FDestinationLost; }

void TMailTransfer::LoadJournal() {
  FJournal = Activity->ReadJournal();
  // Beyond a cut listing the server may still hold messages whose ids are journaled.
  if (POP3->ListingCut) return;
  std::set<std::string> listed;
  for (const t_reply& entry : POP3->MessageList)
    if (!entry.UniqueId.empty()) listed.insert(entry.UniqueId);
  std::set<std::string> gone;
  for (const std::string& id : FJournal)
    if (!listed.count(id)) gone.insert(id);
  Activity->ForgetJournal(gone);
  for (const std::string& id : gone) FJournal.erase(id);
}

void TMailTransfer::DeleteForwarded(int index, int32_t number, const std::string& id) {
  DeleteAccepted();
  EnterState(TJobState::Deleting);
  POP3->DeleteMessage(number);
  FDeleted.insert(id);
  LogInfo(FmtLoadStr(kMsgMessageDeletedForwarded, index, POP3Account.Login, POP3Account.Server));
}

void TMailTransfer::LogInfo(const std::string& text) const {
  if (Verbose && Events)
    Events->WriteEvent(text, platform::EVENTLOG_INFORMATION_TYPE, kEventIdInformation);
}

bool TMailTransfer::OpenMailbox() {
  EnterState(TJobState::LoggingIn);
  try {
    Prepare(*POP3, ServerLogin(POP3Account, POP3Account.Login, POP3Account.Password,
                               FSettings.Timeout));
    POP3->AccessToken = AccessToken(POP3Account, POP3Account.Login);
    try {
      POP3->Open();
    } catch (const EProtocolError&) {
      // A token the server refuses may have been revoked or have run out early: a fresh one is
      // tried once, over a new session.
      if (!POP3->LoginRefused || POP3->AccessToken.empty()) throw;
      POP3->Close();
      ForgetAccessToken(POP3Account);
      POP3->AccessToken = AccessToken(POP3Account, POP3Account.Login);
      POP3->Open();
    }
    LogInfo(FmtLoadStr(kMsgLoginSuccess, POP3Account.Login, POP3Account.Server));
  } catch (const std::exception& error) {
    HandleError(error);
    return false;
  }
  LoggedIn = true;
  return true;
}

void TMailTransfer::ReadHeaders() {
  const bool asked_ahead = !POP3->PipeliningBroken;
  if (FetchSummaries() || !asked_ahead || !POP3->PipeliningBroken) return;
  // The server lost its place among the summaries asked ahead and the session ended: one more
  // session asks one at a time.
  LoggedIn = false;
  if (OpenMailbox()) FetchSummaries();
}

bool TMailTransfer::FetchSummaries() {
  EnterState(TJobState::GettingHeaders);
  try {
    POP3->FetchHeaders();
    Summaries = std::move(POP3->Lines);
    POP3->Lines.clear();
    if (POP3->UniqueIds) LoadJournal();
    Activity->RecordSuccess(-1);
    if (Summaries.empty())
      LogInfo(FmtLoadStr(kMsgMailboxEmpty, POP3Account.Login, POP3Account.Server));
    else
      LogInfo(FmtLoadStr(kMsgMailboxContains, POP3Account.Login, POP3Account.Server, Count()));
  } catch (const std::exception& error) {
    Summaries.clear();
    HandleError(error);
    return false;
  }
  return true;
}

std::string TMailTransfer::AccessToken(TMailAccount& account, const std::string& login) {
  // While the provider is asked, the state names it: a wait there is not the mail server's.
  bool asked = false;
  const std::string token =
      AccessTokenFor(account, login, FSettings.Timeout, FStopRequest, [&](const std::string& host) {
        asked = true;
        Activity->SetState(true, FmtLoadStr(kMsgStateGettingToken, login, host));
      });
  if (asked) Activity->SetState(State > TJobState::Idling, StateText());
  return token;
}

void TMailTransfer::OpenDestination(T_SMTP& smtp) {
  if (smtp.Ready()) return;
  // Asking the provider or the server again for every message would get the same answer, and
  // repeated refused sign-ins may get the account locked.
  if (FDestinationLost) std::rethrow_exception(FDestinationLost);
  try {
    smtp.AccessToken = AccessToken(SMTPAccount, SMTPAccount.Login);
    try {
      smtp.OpenSession();
    } catch (const EProtocolError&) {
      // As for the mailbox: a refused token is renewed once.
      if (!smtp.LoginRefused || smtp.AccessToken.empty()) throw;
      ForgetAccessToken(SMTPAccount);
      smtp.AccessToken = AccessToken(SMTPAccount, SMTPAccount.Login);
      smtp.OpenSession();
    }
  } catch (const EStopped&) {
    throw;
  } catch (const platform::ERegistryException&) {
    throw;  // the store, not the destination: it ends the job
  } catch (const EOAuthError&) {
    FDestinationLost = std::current_exception();
    throw;
  } catch (const std::exception&) {
    // Not reached at all (no address, no connection), or the login refused: every later
    // message would meet the same.
    if (smtp.Peer.ss_family == AF_UNSPEC || smtp.LoginRefused)
      FDestinationLost = std::current_exception();
    throw;
  }
}

T_SMTP& TMailTransfer::Destination() {
  if (!SMTP) {
    auto smtp = std::make_unique<T_SMTP>();
    smtp->StopRequest = FStopRequest;
    Prepare(*smtp, ServerLogin(SMTPAccount, SMTPAccount.Login, SMTPAccount.Password,
                               FSettings.Timeout));
    SMTP = std::move(smtp);
  }
  return *SMTP;
}

void TMailTransfer::TransferMessage(int index) {
  // A message goes only while its acceptance can be recorded; else the run stops here.
  const std::string root = platform::KestrinRoot();
  const std::string problem = platform::StoreWriteProblem(root);
  const std::string refusal = problem.empty() ? problem
                                              : "Cannot write the store " + root + ": " + problem +
                                                    "; no message is sent until it can be written";
  platform::ReportStoreHealth(refusal);
  if (!refusal.empty()) return StopForStore(refusal);
  try {
    SendMessage(index);
    if (FLateFailure) HandleFailure(std::exchange(FLateFailure, nullptr));
    // Asking for the next message failed and ended the session: no turn of its own follows.
    if (FAhead.Failure && SessionEnded()) {
      const TOtherMessage next(CurrentIndex, FAhead.Index);
      EnterState(TJobState::Downloading);
      HandleFailure(std::exchange(FAhead, TAhead{}).Failure);
    }
  } catch (const platform::ERegistryException& refused) {
    const std::string text = "Cannot write the store " + root + ": " + refused.what() +
                             (refused.cause().empty() ? "" : " (" + refused.cause() + ")") +
                             "; no message is sent until it can be written";
    platform::ReportStoreHealth(text);
    StopForStore(text);
  }
}

void TMailTransfer::SendMessage(int index) {
  // A destination whose Security names no mode is refused here, as a failure of this message.
  T_SMTP* destination = nullptr;
  try {
    T_SMTP& smtp = *(destination = &Destination());
    // The number the server listed the message under: a listing line that could not be read
    // is skipped, so positions and numbers may differ.
    const t_reply& listed = POP3->MessageList.at(static_cast<std::size_t>(index));
    const int32_t number = listed.Number;
    const std::string id = listed.UniqueId;
    if (!id.empty() && FJournal.count(id)) return DeleteForwarded(index, number, id);

    // Nothing is downloaded for a destination that cannot take it.
    if (!smtp.Ready()) {
      EnterState(TJobState::Sending);
      OpenDestination(smtp);
    }
    // Its envelope may have gone behind the end of the message before.
    const bool envelope_sent = EnvelopeSent(index, smtp);
    const std::string sender = EnvelopeSender(index, listed);
    if (!envelope_sent) {
      smtp.Recipients = {SMTPAccount.EMail};
      smtp.MailFrom = sender;
    }
    const TForwarded forwarded = listed.Size <= static_cast<std::int64_t>(kHeldMessage)
                                     ? ForwardHeld(index, number, smtp, envelope_sent)
                                     : ForwardStreamed(index, number, smtp, envelope_sent);
    // The destination has the message: from here on it is deleted, never sent again. Journaled
    // before anything else is done, so that a kill can bring it back only inside the commit
    // itself, and a session that ends before its QUIT does not send it again; synced before DELE.
    ++Forwarded;
    if (!id.empty()) FJournal.insert(id);
    FAccepted.push_back(
        {index, number, id, forwarded.From, forwarded.Size, std::chrono::steady_clock::now()});
    RecordAccepted();
    // The sync that the deletions now due wait for is made here, not while the next message
    // ends: there it would keep that message's acceptance unread for as long as the disk takes.
    if (DeletionsDue()) SyncJournal();
    for (const T_SMTP::t_refusal& refusal : smtp.Refused)
      HandleError(EProtocolError("SMTP",
                                 "Recipient <" + refusal.Address + "> refused: " +
                                     std::to_string(refusal.Code) + " " + refusal.Text,
                                 static_cast<std::uint16_t>(refusal.Code)));
    LogInfo(FmtLoadStr(kMsgMessageTransfered, index, forwarded.From, POP3Account.Login,
                       POP3Account.Server, SMTPAccount.EMail));
  } catch (const std::exception& error) {
    // The next message's envelope, sent behind this one's end, is still that message's.
    if (destination && FEnvelopeAhead != index + 1) destination->AbandonMessage();
    HandleError(error);
    // Its answer, asked for ahead and not read when the destination failed first, is read
    // and dropped, so that the next message's RETR gets its own answer.
    if (FAhead.Index == index) DropAhead();
  }
}

TMailTransfer::TForwarded TMailTransfer::ForwardHeld(int index, int32_t number, T_SMTP& smtp,
                                                     bool envelope_sent) {
  if (envelope_sent) {
    Download(index, number);
    EnterState(TJobState::Sending);
  } else if (ReadWhileSenderIsChecked(index)) {
    // Its RETR went ahead: the message arrives while the destination checks the sender.
    OpenDestination(smtp);
    smtp.SendEnvelope();
    Download(index, number);
    EnterState(TJobState::Sending);
  } else {
    Download(index, number);
    EnterState(TJobState::Sending);
    OpenDestination(smtp);
    smtp.SendEnvelope();
  }
  AwaitEnvelope(index, smtp);
  const std::string sender = smtp.MailFrom;
  const std::vector<std::string> received = {TraceLine()};
  TMessageText text(received, FMessage);
  smtp.SendData(text);
  WhileDataEnds(index, smtp);
  smtp.AwaitDataEnd();
  return {MessageSize(received, static_cast<std::int64_t>(FMessage.size())), sender};
}

TMailTransfer::TForwarded TMailTransfer::ForwardStreamed(int index, int32_t number,
                                                          T_SMTP& smtp, bool envelope_sent) {
  // The envelope goes first; once the destination takes the message, it is passed on as it
  // arrives, so that neither server waits for the other's whole message.
  // Its download may take long: the acceptances before it do not wait for their sync meanwhile.
  SyncJournal();
  // Its RETR may have gone behind the end of the message before; the answer then waits on the
  // connection while the destination checks the envelope.
  const bool asked = FAhead.Index == index;
  if (asked && FAhead.Failure) std::rethrow_exception(std::exchange(FAhead, TAhead{}).Failure);
  // The messages accepted before that the journal knows by their ids wait for their DELE
  // (should this session end first, the next pass deletes them without sending them again);
  // one without an id is deleted now. Not while this one's RETR is unanswered: a message asked
  // for ahead always follows one with an id.
  if (!asked) DeleteAcceptedWhenDue();
  EnterState(TJobState::Downloading);
  POP3->RefuseOversized(number);
  EnterState(TJobState::Sending);
  if (!envelope_sent) {
    OpenDestination(smtp);
    smtp.SendEnvelope();
  }
  AwaitEnvelope(index, smtp);
  const std::string sender = smtp.MailFrom;
  EnterState(TJobState::Downloading);
  if (asked) FAhead = TAhead{};  // its answer is the next on the connection
  POP3->OpenMessage(number);
  EnterState(TJobState::Sending);
  TDownload download(*POP3, TraceLine());
  try {
    smtp.SendData(download);
  } catch (...) {
    // The destination gave up inside the data: the rest of it is not read.
    POP3->DropMessage();
    throw;
  }
  WhileDataEnds(index, smtp);
  smtp.AwaitDataEnd();
  return {static_cast<int32_t>(
              std::min<std::int64_t>(download.Size(), std::numeric_limits<int32_t>::max())),
          sender};
}

void TMailTransfer::AwaitEnvelope(int index, T_SMTP& smtp) {
  try {
    smtp.AwaitEnvelope();
  } catch (const EProtocolError&) {
    // A sender taken from the header that the destination refuses for good may be one it
    // cannot verify; the message goes once more, over the same session, as a bounce would.
    // Not once the mailbox's session has ended: the message could not be deleted.
    if (!smtp.SenderRefused || smtp.MailFrom == "<>" || SessionEnded()) throw;
    LogInfo(FmtLoadStr(kMsgSenderRefused, SMTPAccount.Server, smtp.MailFrom, index,
                       POP3Account.Login, POP3Account.Server));
    smtp.MailFrom = "<>";
    smtp.SendEnvelope();
    smtp.AwaitEnvelope();
  }
}

std::string TMailTransfer::TraceLine() {
  if (!FReceivedNames) FReceivedNames = ReceivedNames(POP3->Peer);
  return ReceivedLine(*FReceivedNames, POP3Account, SMTPAccount);
}

std::string TMailTransfer::SenderFor(int index, const t_reply& listed, std::string& why) const {
  const std::string sender = SenderOf(Summaries.at(static_cast<std::size_t>(index)));
  // A message that names no sender goes with the null sender, as bounces do.
  if (sender.empty()) return "<>";
  if (listed.FromCut)
    why = "its From header is longer than " + std::to_string(kMaxSummaryField) + " bytes";
  else if (!IsMailbox(ExtractAddress(sender, 1)))
    why = "its From header holds no single valid address";
  return why.empty() ? sender : "<>";
}

std::string TMailTransfer::EnvelopeSender(int index, const t_reply& listed) const {
  std::string why;
  const std::string sender = SenderFor(index, listed, why);
  if (!why.empty())
    LogInfo(FmtLoadStr(kMsgNullSender, index, POP3Account.Login, POP3Account.Server, why));
  return sender;
}

bool TMailTransfer::ReadWhileSenderIsChecked(int index) const {
  return FAhead.Index == index && FAhead.Number;
}

void TMailTransfer::RecordAccepted() {
  const TAccepted& last = FAccepted.back();
  if (last.Id.empty()) return;
  Activity->RecordForwarded(last.Size, last.Id);
  FJournalUnsynced = true;
}

void TMailTransfer::SyncJournal() {
  if (!FJournalUnsynced) return;
  Activity->Sync();
  FJournalUnsynced = false;
}

void TMailTransfer::Download(int index, int32_t number) {
  if (FAhead.Index == index) {
    // Its RETR went while the message before ended; the answer is the next on the connection,
    // and the DELE that are due follow it.
    const TAhead ahead = std::exchange(FAhead, TAhead{});
    if (ahead.Failure) std::rethrow_exception(ahead.Failure);
    Fetch(number);
    DeleteAcceptedWhenDue();
  } else {
    DeleteAcceptedWhenDue();
    Fetch(number);
  }
}

void TMailTransfer::Fetch(int32_t number) {
  EnterState(TJobState::Downloading);
  FMessage.clear();
  POP3->FetchMessage(number,
                     [this](const char* text, std::size_t size) { FMessage.append(text, size); });
}

void TMailTransfer::WhileDataEnds(int index, T_SMTP& smtp) {
  const t_reply* listed = NextToForward(index);
  if (listed) SendNextEnvelope(index + 1, *listed, smtp);
  // No DELE here: its answers would keep the destination's acceptance unread meanwhile.
  try {
    EnterState(TJobState::Sending);
  } catch (...) {
    FLateFailure = std::current_exception();  // the store refused the record of a failure
  }
  if (!listed || SessionEnded()) return;
  // A large one is asked for ahead only when the message now ending has an id, so that its DELE
  // may wait behind the download, and not once the run is to stop, which would read it for
  // nothing.
  if (listed->Size > static_cast<std::int64_t>(kHeldMessage) &&
      (POP3->MessageList[static_cast<std::size_t>(index)].UniqueId.empty() ||
       (FStopRequest && FStopRequest->load())))
    return;
  const std::size_t next = static_cast<std::size_t>(index) + 1;
  try {
    // One larger than allowed is refused at its own turn.
    if (POP3->AskForMessage(listed->Number))
      FAhead = {static_cast<int>(next), listed->Number, nullptr};
  } catch (...) {
    FAhead = {static_cast<int>(next), 0, std::current_exception()};
  }
}

const t_reply* TMailTransfer::NextToForward(int index) const {
  const std::size_t next = static_cast<std::size_t>(index) + 1;
  if (SessionEnded() || next >= Summaries.size() || next >= POP3->MessageList.size())
    return nullptr;
  const t_reply& listed = POP3->MessageList[next];
  // A message forwarded before is only deleted.
  if (!listed.UniqueId.empty() && FJournal.count(listed.UniqueId)) return nullptr;
  return &listed;
}

void TMailTransfer::SendNextEnvelope(int index, const t_reply& listed, T_SMTP& smtp) {
  // Not for a message refused at its turn for its size, nor once the run is to stop after
  // this message.
  FEnvelopeAhead = -1;
  if (listed.Size > POP3->MaxMessageSize || (FStopRequest && FStopRequest->load())) return;
  std::string why;  // told at the message's turn
  smtp.Recipients = {SMTPAccount.EMail};
  smtp.MailFrom = SenderFor(index, listed, why);
  if (smtp.SendNextEnvelope()) FEnvelopeAhead = index;
}

bool TMailTransfer::EnvelopeSent(int index, const T_SMTP& smtp) {
  const bool sent = FEnvelopeAhead == index && smtp.Step() == T_SMTP::TStep::Envelope;
  FEnvelopeAhead = -1;
  return sent;
}

void TMailTransfer::DropAhead() {
  if (!FAhead.Number || SessionEnded()) return;
  // A run stopped between two messages, or a message whose destination failed before its
  // download: the answer asked for is read and its bytes dropped, so that the POP3 server takes
  // the commands that follow.
  const TOtherMessage next(CurrentIndex, FAhead.Index);
  try {
    EnterState(TJobState::Downloading);
    POP3->FetchMessage(std::exchange(FAhead, TAhead{}).Number, [](const char*, std::size_t) {});
  } catch (const std::exception& error) {
    HandleError(error);
  }
}

void TMailTransfer::HandleFailure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    HandleError(error);
  }
}

bool TMailTransfer::DeletionsDue() const {
  if (FAccepted.empty()) return false;
  // Without an id nothing but the deletion keeps a message from being sent again.
  return FAccepted.size() >= kDeleteBatch ||
         std::chrono::steady_clock::now() - FAccepted.front().At >= kDeleteDelay ||
         std::any_of(FAccepted.begin(), FAccepted.end(),
                     [](const TAccepted& message) { return message.Id.empty(); });
}

void TMailTransfer::DeleteAcceptedWhenDue() {
  if (DeletionsDue()) DeleteAccepted();
}

void TMailTransfer::DeleteAccepted() {
  while (!FAccepted.empty()) {
    const TAccepted message = FAccepted.front();
    const TOtherMessage deleted(CurrentIndex, message.Index);
    try {
      // Its journal entry is durable before DELE: one sync makes every entry committed so far
      // durable. A store that refuses leaves it waiting, for StopForStore to delete.
      if (!message.Id.empty()) SyncJournal();
      EnterState(TJobState::Deleting);
      FAccepted.erase(FAccepted.begin());
      // Once the session has ended no DELE can go, nor the QUIT that would carry it out.
      if (SessionEnded()) continue;
      POP3->DeleteMessage(message.Number);
      LogInfo(FmtLoadStr(kMsgMessageDeleted, message.Index, message.From, POP3Account.Login,
                         POP3Account.Server));
      if (message.Id.empty()) {
        Activity->RecordSuccess(message.Size);
      } else {
        FDeleted.insert(message.Id);
      }
    } catch (const platform::ERegistryException&) {
      throw;
    } catch (const std::exception& error) {
      HandleError(error);
    }
  }
}

void TMailTransfer::StopForStore(const std::string& text) noexcept {
  const platform::ERegistryException refusal(text, "");
  // Said where the store still takes it, and in the event log (which may share its disk, and
  // then goes to the system log alone).
  try {
    Activity->RecordFailure(refusal);
  } catch (const std::exception&) {
    // The health file and the system log carry the word then.
  }
  if (Events)
    Events->WriteEvent(FmtLoadStr(kMsgErrorDuring, StateText(), text),
                       platform::EVENTLOG_ERROR_TYPE, kEventIdError);
  // What the destination accepted is deleted now, without waiting for the journal's sync, and
  // the session logged out so that those deletions take effect: the journal may not keep them
  // from being sent again.
  try {
    if (FAhead.Number && !SessionEnded())
      POP3->FetchMessage(FAhead.Number, [](const char*, std::size_t) {});
    FAhead = TAhead{};
    for (const TAccepted& message : std::exchange(FAccepted, {}))
      if (!SessionEnded()) POP3->DeleteMessage(message.Number);
    if (!SessionEnded()) POP3->Close();
  } catch (const std::exception&) {
    // What could not be deleted stays in the mailbox, its journal entry as far as it went.
  }
  if (SMTP) SMTP->Quit();
  FStoreStopped = true;
  try {
    Activity->SetState(false, LoadResString(kMsgStateInactivity) + ": " + text);
  } catch (const std::exception&) {
    // Unchanged; the health file says why.
  }
}

void TMailTransfer::CloseMailbox() {
  if (!LoggedIn || FStoreStopped) return;
  DropAhead();
  std::string().swap(FMessage);
  try {
    DeleteAccepted();
  } catch (const platform::ERegistryException& refused) {
    platform::ReportStoreHealth(refused.what());
    return StopForStore(refused.what());
  }
  EnterState(TJobState::LoggingOut);
  if (SMTP) SMTP->Quit();
  // Nobody is left to log out from. A session that ended with no failure of its own (the
  // server reset it between two commands) is one now: its deletions did not take effect.
  if (SessionEnded()) {
    if (!FSessionEndReported)
      HandleError(EConnectionEnded("The connection to " + POP3->Hostname + ":" +
                                   std::to_string(POP3->Port) +
                                   " ended before its logout (QUIT) was answered"));
    return;
  }
  try {
    POP3->Close();
    // The server has carried out the deletions of this session.
    Activity->ForgetJournal(FDeleted);
    FDeleted.clear();
    LogInfo(FmtLoadStr(kMsgLogoutSuccess, POP3Account.Login, POP3Account.Server));
  } catch (const std::exception& error) {
    HandleError(error);
  }
}

}  // namespace kestrin
