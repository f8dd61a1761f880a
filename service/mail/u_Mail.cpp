#include "service/mail/u_Mail.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/u_Product.h"
#include "common/u_Registry.h"
#include "platform/eventlog/eventlog.h"
#include "platform/paths.h"
#include "platform/registry/registry.h"
#include "platform/store_health.h"
#include "service/connect/u_AccessToken.h"
#include "service/host/u_LanguageRes.h"
#include "service/mail/u_Download.h"
#include "service/mail/u_Pop3Refusals.h"
#include "service/net/ip_misc.h"

namespace kestrin {

namespace {

using TStage = TReadAhead::TStage;

}  // namespace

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
  return ReceivedLine(names, mailbox, destination.EMail);
}

std::string ReceivedLine(const TReceivedNames& names, const TPOP3Account& mailbox,
                         const std::string& recipient) {
  return FormatText("Received: from %s ([%s]) by %s (mbox %s) with %s for <%s>; %s",
                    {names.FromName, names.FromAddress, names.ByName, mailbox.Login, kAgentText,
                     recipient, Rfc822Date(Now())});
}

std::string TraceMark(const std::string& host_name, const TPOP3Account& mailbox) {
  return FormatText(" by %s (mbox %s) with %s for <", {host_name, mailbox.Login, kAgentText});
}

int32_t MessageSize(const std::vector<std::string>& lines, std::int64_t bytes) {
  int64_t size = bytes;
  for (const std::string& line : lines) size += static_cast<int64_t>(line.size()) + 2;
  return static_cast<int32_t>(std::min<int64_t>(size, std::numeric_limits<int32_t>::max()));
}

// --- The job, start to end -------------------------------------------------------------------

TMailTransfer::TMailTransfer(const TEventSink* events, const TTransferSettings& settings,
                             TSMTPAccount& destination, TPOP3Account& mailbox,
                             const std::atomic<bool>* stop_request)
    : POP3(std::make_unique<T_Pop3>()),
      FMailbox(mailbox),
      FDestination(destination),
      FSettings(settings),
      FStopRequest(stop_request),
      FActivity(std::make_unique<TActivity>(mailbox.Key)),
      FReport(events, *FActivity, mailbox, destination, settings.Verbose),
      FLimits(FReport, mailbox, destination, stop_request),
      FLedger(FReport, mailbox),
      FHeld(FReport, mailbox) {
  FReport.SessionOver = [this] { return FLoggedIn && SessionEnded(); };
  POP3->SetStopRequest(FStopRequest);
  POP3->SetMaxMessageSize(FSettings.MaxMessageSize);
  FReport.Enter(TJobState::Idling);
}

TMailTransfer::~TMailTransfer() {
  try {
    FReport.Enter(TJobState::Inactivity);
  } catch (const std::exception&) {
    // The record keeps the last state it could take; the job ends all the same.
  }
  if (FSMTP) FSMTP->Quit();
  QuitRouted();
  POP3.reset();
}

void TMailTransfer::Run(const std::atomic<bool>* stop, int limit) {
  if (FLimits.MayLogIn() && OpenMailbox()) {
    ReadHeaders();
    ForwardMessages(stop, limit);
    if (OnForwarded) OnForwarded(FForwarded);
  }
  CloseMailbox();
}

bool TMailTransfer::SessionEnded() const { return FStoreStopped || POP3->IsClosed(); }

bool TMailTransfer::RunOver() const { return SessionEnded() || FDestinationLost; }

// --- Open: the login ---------------------------------------------------------------------------

bool TMailTransfer::OpenMailbox() {
  FReport.Enter(TJobState::LoggingIn);
  try {
    Prepare(*POP3, ServerLogin(FMailbox, FMailbox.Login, FMailbox.Password, FSettings.Timeout));
    const std::string token = AccessToken(FMailbox, FMailbox.Login);
    POP3->SetAccessToken(token);
    try {
      POP3->Open();
    } catch (const EProtocolError&) {
      // A token the server refuses may have been revoked or have run out early: a fresh one is
      // tried once, over a new session.
      if (!POP3->LoginRefused() || token.empty()) throw;
      POP3->Close();
      ForgetAccessToken(FMailbox);
      POP3->SetAccessToken(AccessToken(FMailbox, FMailbox.Login));
      POP3->Open();
    }
    FLimits.LoggedIn(POP3->LoginDelay());
    FReport.Info(FmtLoadStr(kMsgLoginSuccess, FMailbox.Login, FMailbox.Server));
  } catch (const std::exception& error) {
    // A mailbox locked by another session, or a login too soon, is no failure.
    if (!FLimits.LoginRefused(error))
      FReport.HandleFailure(ClassifiedRefusal(std::current_exception(), FMailbox));
    return false;
  }
  FLoggedIn = true;
  return true;
}

// --- Read headers: the summaries and the journal -----------------------------------------------

void TMailTransfer::ReadHeaders() {
  const bool asked_ahead = !POP3->PipeliningBroken();
  if (FetchSummaries() || !asked_ahead || !POP3->PipeliningBroken()) return;
  // The server lost its place among the summaries asked ahead and the session ended: one more
  // session asks one at a time.
  FLoggedIn = false;
  if (OpenMailbox()) FetchSummaries();
}

bool TMailTransfer::FetchSummaries() {
  FReport.Enter(TJobState::GettingHeaders);
  try {
    if (FRoutes) PrepareRouting();
    FSummaries = POP3->FetchHeaders();
    FLimits.Announced(POP3->LoginDelay());
    FReport.Messages = Count();
    FLedger.Load(POP3->MessageList(), POP3->ListingCut(), POP3->UniqueIds());
    if (POP3->UniqueIds()) FHeld.Load(POP3->MessageList(), POP3->ListingCut());
    if (FRoutes) LoadRouted();
    FActivity->RecordSuccess(-1);
    if (FSummaries.empty())
      FReport.Info(FmtLoadStr(kMsgMailboxEmpty, FMailbox.Login, FMailbox.Server));
    else
      FReport.Info(FmtLoadStr(kMsgMailboxContains, FMailbox.Login, FMailbox.Server, Count()));
  } catch (const std::exception& error) {
    FSummaries.clear();
    FReport.Messages = 0;
    FReport.HandleError(error);
    return false;
  }
  return true;
}

// --- Forward each message ----------------------------------------------------------------------

void TMailTransfer::ForwardMessages(const std::atomic<bool>* stop, int limit) {
  for (; limit > 0 && FNext < Count() && !(stop && stop->load()); --limit) {
    // The summaries were just read over the session; one that ended under their last answer
    // is met, and reported, by the first message.
    if (FNext > 0 ? RunOver() : FDestinationLost != nullptr) return;
    const int index = FNext++;
    FReport.Message = index + 1;
    TransferMessage(index);
  }
}

void TMailTransfer::TransferMessage(int index) {
  // A message goes only while its acceptance can be recorded; else the run stops here.
  const std::string root = platform::KestrinRoot();
  const std::string refusal = platform::CheckStoreHealth(root);
  if (!refusal.empty()) return StopForStore(refusal);
  try {
    ForwardMessage(index);
    FReport.HandleDeferred();
    // Asking for the next message failed and ended the session: no turn of its own follows.
    if (FAhead.Failure() && SessionEnded()) {
      const TShownMessage next(FReport, FAhead.Index());
      FReport.Enter(TJobState::Downloading);
      const std::exception_ptr failure = FAhead.Failure();
      FAhead.Forget();
      FReport.HandleFailure(failure);
    }
  } catch (const platform::ERegistryException& refused) {
    const std::string text = "Cannot write the store " + root + ": " + refused.what() +
                             (refused.cause().empty() ? "" : " (" + refused.cause() + ")") +
                             "; no message is sent until it can be written";
    platform::ReportStoreHealth(text);
    StopForStore(text);
  }
}

bool TMailTransfer::DisposedOf(int index, const t_reply& listed) {
  switch (FLedger.DisposalOf(listed)) {
    case TDeletionLedger::TDisposal::Delete:
      FLedger.DeleteForwarded(*POP3, index, listed.Number, listed.UniqueId);
      return true;
    case TDeletionLedger::TDisposal::Leave:
      return true;
    case TDeletionLedger::TDisposal::Forward:
      break;
  }
  return false;
}

void TMailTransfer::ForwardMessage(int index) {
  if (FRoutes) return ForwardRouted(index);
  // A destination whose Security names no mode is refused here, as a failure of this message.
  T_SMTP* destination = nullptr;
  try {
    T_SMTP& smtp = *(destination = &Destination());
    // The number the server listed the message under: a listing line that could not be read
    // is skipped, so positions and numbers may differ.
    const t_reply& listed = POP3->MessageList().at(static_cast<std::size_t>(index));
    const int32_t number = listed.Number;
    const std::string id = listed.UniqueId;
    if (DisposedOf(index, listed) || FHeld.IsHeld(id)) return;

    // Nothing is downloaded for a destination that cannot take it.
    if (!smtp.Ready()) {
      FReport.Enter(TJobState::Sending);
      OpenDestination(smtp);
    }

    // Its envelope may have gone behind the end of the message before.
    const bool envelope_sent = EnvelopeSent(index, smtp);
    const std::string sender = EnvelopeSenderOf(index, listed);
    const TForwarded forwarded = listed.Size <= static_cast<std::int64_t>(kHeldMessage)
                                     ? ForwardHeld(index, number, sender, smtp, envelope_sent)
                                     : ForwardStreamed(index, number, sender, smtp, envelope_sent);
    // The destination has the message: from here on it is deleted, never sent again.
    ++FForwarded;
    FLedger.Accept({index, number, id, forwarded.From, forwarded.Size,
                    std::chrono::steady_clock::now(), listed.Size});
    FLimits.DestinationAccepted();
    ReportRefusedRecipients(smtp);
    FReport.Info(FmtLoadStr(kMsgMessageTransfered, index, forwarded.From, FMailbox.Login,
                            FMailbox.Server, FDestination.EMail));
  } catch (const std::exception& error) {
    // The next message's envelope, sent behind this one's end, is still that message's.
    if (destination && !EnvelopeSent(index + 1, *destination)) destination->AbandonMessage();
    FReport.HandleError(error);
    // A destination that asked to slow down takes no later message in this run.
    if (FLimits.DestinationFailed(error) && !FDestinationLost)
      FDestinationLost = std::current_exception();
    // Its answer, asked for ahead and not read when the destination failed first, is read
    // and dropped, so that the next message's RETR gets its own answer.
    if (FAhead.RetrAsked(index)) DropAhead();
    HoldIfRefusedForGood(index, error);
  }
}

// Held: read whole, then sent.
TMailTransfer::TForwarded TMailTransfer::ForwardHeld(int index, int32_t number,
                                                     const std::string& sender, T_SMTP& smtp,
                                                     bool envelope_sent) {
  if (envelope_sent) {
    Download(index, number);
    FReport.Enter(TJobState::Sending);
  } else if (FAhead.StageOf(index) == TStage::RetrSent) {
    // Its RETR went ahead: the message arrives while the destination checks the sender.
    OpenDestination(smtp);
    smtp.SendEnvelope(sender, Recipients());
    Download(index, number);
    FReport.Enter(TJobState::Sending);
  } else {
    Download(index, number);
    FReport.Enter(TJobState::Sending);
    OpenDestination(smtp);
    smtp.SendEnvelope(sender, Recipients());
  }
  const std::string went = AwaitEnvelope(index, sender, smtp);
  const std::vector<std::string> received = {TraceLine()};
  TMessageText text(received, FMessage);
  smtp.SendData(text);
  WhileDataEnds(index, smtp);
  AwaitDataEnd(smtp);
  return {MessageSize(received, static_cast<std::int64_t>(FMessage.size())), went};
}

// Streamed: the envelope goes first; once the destination takes the message, it is passed on as
// it arrives, so that neither server waits for the other's whole message.
TMailTransfer::TForwarded TMailTransfer::ForwardStreamed(int index, int32_t number,
                                                         const std::string& sender, T_SMTP& smtp,
                                                         bool envelope_sent) {
  // Its download may take long: the acceptances before it do not wait for their sync meanwhile.
  FLedger.SyncJournal();
  // Its RETR may have gone behind the end of the message before; the answer then waits on the
  // connection while the destination checks the envelope.
  const bool asked = FAhead.RetrAsked(index);
  if (asked && FAhead.Failure()) {
    const std::exception_ptr failure = FAhead.Failure();
    FAhead.Forget();
    std::rethrow_exception(failure);
  }
  // The messages accepted before that the journal knows by their ids wait for their DELE
  // (should this session end first, the next pass deletes them without sending them again);
  // one without an id is deleted now. Not while this one's RETR is unanswered: a message asked
  // for ahead always follows one with an id.
  if (!asked) FLedger.DeleteAcceptedWhenDue(*POP3);
  FReport.Enter(TJobState::Downloading);
  POP3->RefuseOversized(number);
  FReport.Enter(TJobState::Sending);
  if (!envelope_sent) {
    OpenDestination(smtp);
    smtp.SendEnvelope(sender, Recipients());
  }
  const std::string went = AwaitEnvelope(index, sender, smtp);
  FReport.Enter(TJobState::Downloading);
  if (asked) FAhead.Forget();  // its answer is the next on the connection
  POP3->OpenMessage(number);
  FReport.Enter(TJobState::Sending);
  TDownload download(*POP3, TraceLine());
  try {
    smtp.SendData(download);
  } catch (...) {
    // The destination gave up inside the data: the rest of it is not read.
    POP3->DropMessage();
    throw;
  }
  WhileDataEnds(index, smtp);
  AwaitDataEnd(smtp);
  return {static_cast<int32_t>(
              std::min<std::int64_t>(download.Size(), std::numeric_limits<int32_t>::max())),
          went};
}

std::string TMailTransfer::AwaitEnvelope(int index, const std::string& sender, T_SMTP& smtp) {
  return AwaitEnvelopeFor(index, sender, smtp, Recipients(), FDestination.Server);
}

std::string TMailTransfer::AwaitEnvelopeFor(int index, const std::string& sender, T_SMTP& smtp,
                                            const std::vector<std::string>& recipients,
                                            const std::string& server) {
  try {
    smtp.AwaitEnvelope();
    return sender;
  } catch (const EProtocolError&) {
    // A sender taken from the header that the destination refuses for good may be one it
    // cannot verify; the message goes once more, over the same session, as a bounce would.
    // Not once the mailbox's session has ended: the message could not be deleted.
    if (!smtp.SenderRefused() || sender == kNullSender || SessionEnded()) throw;
    FReport.Info(
        FmtLoadStr(kMsgSenderRefused, server, sender, index, FMailbox.Login, FMailbox.Server));
    smtp.SendEnvelope(kNullSender, recipients);
    smtp.AwaitEnvelope();
    return kNullSender;
  }
}

void TMailTransfer::Download(int index, int32_t number) {
  if (FAhead.RetrAsked(index)) {
    // Its RETR went while the message before ended; the answer is the next on the connection,
    // and the DELE that are due follow it.
    const std::exception_ptr failure = FAhead.Failure();
    FAhead.Forget();
    if (failure) std::rethrow_exception(failure);
    Fetch(number);
    FLedger.DeleteAcceptedWhenDue(*POP3);
  } else {
    FLedger.DeleteAcceptedWhenDue(*POP3);
    Fetch(number);
  }
}

void TMailTransfer::Fetch(int32_t number) {
  FReport.Enter(TJobState::Downloading);
  FMessage.clear();
  POP3->FetchMessage(number,
                     [this](const char* text, std::size_t size) { FMessage.append(text, size); });
}

// --- The next message, asked for ahead ----------------------------------------------------------

void TMailTransfer::WhileDataEnds(int index, T_SMTP& smtp) {
  const int next = index + 1;
  const t_reply* listed = NextToForward(index);
  TStage stage =
      listed && SendNextEnvelope(next, *listed, smtp) ? TStage::EnvelopeSent : TStage::Nothing;
  // No DELE here: its answers would keep the destination's acceptance unread meanwhile.
  try {
    FReport.Enter(TJobState::Sending);
  } catch (...) {
    FReport.Defer(std::current_exception());  // the store refused the record of a failure
  }
  // A large one is asked for ahead only when the message now ending has an id, so that its DELE
  // may wait behind the download, and not once the run is to stop, which would read it for
  // nothing.
  const bool ask = listed && !SessionEnded() &&
                   (listed->Size <= static_cast<std::int64_t>(kHeldMessage) ||
                    (!POP3->MessageList()[static_cast<std::size_t>(index)].UniqueId.empty() &&
                     !(FStopRequest && FStopRequest->load())));
  std::int32_t number = 0;
  std::exception_ptr failure;
  if (ask) {
    try {
      // One larger than allowed is refused at its own turn.
      if (POP3->AskForMessage(listed->Number)) {
        stage = TStage::RetrSent;
        number = listed->Number;
      }
    } catch (...) {
      stage = TStage::Failed;
      failure = std::current_exception();
    }
  }
  FAhead.Set(next, stage, number, failure);
}

const t_reply* TMailTransfer::NextToForward(int index) const {
  const std::size_t next = static_cast<std::size_t>(index) + 1;
  if (SessionEnded() || next >= FSummaries.size() || next >= POP3->MessageList().size())
    return nullptr;
  const t_reply& listed = POP3->MessageList()[next];
  // A message forwarded before is only deleted, or left; a held one is left alone.
  if (FLedger.DisposalOf(listed) != TDeletionLedger::TDisposal::Forward ||
      FHeld.IsHeld(listed.UniqueId))
    return nullptr;
  return &listed;
}

bool TMailTransfer::SendNextEnvelope(int index, const t_reply& listed, T_SMTP& smtp) {
  // Not for a message refused at its turn for its size, nor once the run is to stop after
  // this message.
  if (listed.Size > FSettings.MaxMessageSize || (FStopRequest && FStopRequest->load()))
    return false;
  std::string why;  // told at the message's turn
  return smtp.SendNextEnvelope(
      EnvelopeSender(FSummaries.at(static_cast<std::size_t>(index)), listed.FromCut, why),
      Recipients());
}

bool TMailTransfer::EnvelopeSent(int index, const T_SMTP& smtp) const {
  return FAhead.StageOf(index) != TStage::Nothing && smtp.Step() == T_SMTP::TStep::Envelope;
}

void TMailTransfer::DropAhead() {
  if (FAhead.StageOf(FAhead.Index()) != TStage::RetrSent || SessionEnded()) return;
  // A run stopped between two messages, or a message whose destination failed before its
  // download: the answer asked for is read and its bytes dropped, so that the POP3 server takes
  // the commands that follow.
  const TShownMessage next(FReport, FAhead.Index());
  try {
    FReport.Enter(TJobState::Downloading);
    const std::int32_t number = FAhead.Number();
    FAhead.Forget();
    POP3->FetchMessage(number, [](const char*, std::size_t) {});
  } catch (const std::exception& error) {
    FReport.HandleError(error);
  }
}

// --- Messages that can never go ----------------------------------------------------------------

void TMailTransfer::AwaitDataEnd(T_SMTP& smtp) {
  try {
    smtp.AwaitDataEnd();
  } catch (const EProtocolError&) {
    FDataEndRefused = true;
    throw;
  }
}

void TMailTransfer::HoldIfRefusedForGood(int index, const std::exception& failure) {
  const bool at_data_end = std::exchange(FDataEndRefused, false);
  if (!FMailbox.HoldRefused) return;
  const t_reply& listed = POP3->MessageList().at(static_cast<std::size_t>(index));
  const std::string reason =
      RefusedForGood(failure, at_data_end, listed.Size > FSettings.MaxMessageSize);
  if (!reason.empty()) HoldMessage(index, reason);
}

bool TMailTransfer::HoldMessage(int index, const std::string& reason) {
  const t_reply& listed = POP3->MessageList().at(static_cast<std::size_t>(index));
  if (listed.UniqueId.empty()) {
    // Without an id nothing tells it apart at the next pass: a notice would go at every one.
    if (FReport.Events)
      FReport.Events->WriteEvent(
          FmtLoadStr(kMsgCannotHold, index, FMailbox.Login, FMailbox.Server, reason),
          platform::EVENTLOG_WARNING_TYPE, kEventIdWarning);
    return false;
  }
  const std::string& address =
      FMailbox.NoticeAddress.empty() ? FDestination.EMail : FMailbox.NoticeAddress;
  try {
    T_SMTP& smtp = Destination();
    OpenDestination(smtp);
    FHeld.Hold(smtp, {index, listed, reason, FMailbox, FDestination, address});
    return true;
  } catch (const platform::ERegistryException&) {
    throw;
  } catch (const std::exception& error) {
    FReport.HandleError(error);
    // A stop request is no failure: the message waits for the next pass as it is.
    if (FReport.Events && !dynamic_cast<const EStopped*>(&error))
      FReport.Events->WriteEvent(FmtLoadStr(kMsgNoticeFailed, index, FMailbox.Login,
                                            FMailbox.Server, address, error.what()),
                                 platform::EVENTLOG_WARNING_TYPE, kEventIdWarning);
    return false;
  }
}

// --- Close: the last deletions and the logout ---------------------------------------------------

void TMailTransfer::CloseMailbox() {
  if (!FLoggedIn || FStoreStopped) return;
  DropAhead();
  std::string().swap(FMessage);
  try {
    FLedger.DeleteAccepted(*POP3);
    // The messages kept since the last sync.
    FLedger.SyncJournal();
  } catch (const platform::ERegistryException& refused) {
    platform::ReportStoreHealth(refused.what());
    return StopForStore(refused.what());
  }
  FReport.Enter(TJobState::LoggingOut);
  if (FSMTP) FSMTP->Quit();
  QuitRouted();
  // Nobody is left to log out from. A session that ended with no failure of its own (the
  // server reset it between two commands) is one now: its deletions did not take effect.
  if (SessionEnded()) {
    if (!FReport.SessionEndReported())
      FReport.HandleError(EConnectionEnded("The connection to " + POP3->ServerName() +
                                           " ended before its logout (QUIT) was answered"));
    return;
  }
  try {
    POP3->Close();
    // The server has carried out the deletions of this session.
    FLedger.LoggedOut();
    FReport.Info(FmtLoadStr(kMsgLogoutSuccess, FMailbox.Login, FMailbox.Server));
  } catch (const std::exception& error) {
    FReport.HandleError(error);
  }
}

void TMailTransfer::StopForStore(const std::string& text) noexcept {
  const platform::ERegistryException refusal(text, "");
  // Said where the store still takes it, and in the event log (which may share its disk, and
  // then goes to the system log alone).
  try {
    FActivity->RecordFailure(refusal);
  } catch (const std::exception&) {
    // The health file and the system log carry the word then.
  }
  if (FReport.Events)
    FReport.Events->WriteEvent(FmtLoadStr(kMsgErrorDuring, FReport.Text(), text),
                               platform::EVENTLOG_ERROR_TYPE, kEventIdError);
  // What the destination accepted is deleted now, without waiting for the journal's sync, and
  // the session logged out so that those deletions take effect: the journal may not keep them
  // from being sent again.
  try {
    if (FAhead.StageOf(FAhead.Index()) == TStage::RetrSent && !SessionEnded())
      POP3->FetchMessage(FAhead.Number(), [](const char*, std::size_t) {});
    FAhead.Forget();
    FLedger.DeleteWithoutRecords(*POP3);
    if (!SessionEnded()) POP3->Close();
  } catch (const std::exception&) {
    // What could not be deleted stays in the mailbox, its journal entry as far as it went.
  }
  if (FSMTP) FSMTP->Quit();
  QuitRouted();
  FStoreStopped = true;
  try {
    FActivity->SetState(false, LoadResString(kMsgStateInactivity) + ": " + text);
  } catch (const std::exception&) {
    // Unchanged; the health file says why.
  }
}

// --- What the steps share -----------------------------------------------------------------------

std::string TMailTransfer::EnvelopeSenderOf(int index, const t_reply& listed) const {
  std::string why;
  const std::string sender =
      EnvelopeSender(FSummaries.at(static_cast<std::size_t>(index)), listed.FromCut, why);
  if (!why.empty())
    FReport.Info(FmtLoadStr(kMsgNullSender, index, FMailbox.Login, FMailbox.Server, why));
  return sender;
}

std::vector<std::string> TMailTransfer::Recipients() const { return {FDestination.EMail}; }

void TMailTransfer::ReportRefusedRecipients(const T_SMTP& smtp) {
  for (const T_SMTP::t_refusal& refusal : smtp.Refused())
    FReport.HandleError(EProtocolError("SMTP",
                                       "Recipient <" + refusal.Address + "> refused: " +
                                           std::to_string(refusal.Code) + " " + refusal.Text,
                                       static_cast<std::uint16_t>(refusal.Code)));
}

std::string TMailTransfer::TraceLine() {
  if (!FReceivedNames) FReceivedNames = ReceivedNames(POP3->Peer());
  return ReceivedLine(*FReceivedNames, FMailbox, FDestination);
}

T_SMTP& TMailTransfer::Destination() {
  if (!FSMTP) FSMTP = SessionFor(FDestination);
  return *FSMTP;
}

std::unique_ptr<T_SMTP> TMailTransfer::SessionFor(TSMTPAccount& account) const {
  auto smtp = std::make_unique<T_SMTP>();
  smtp->SetStopRequest(FStopRequest);
  Prepare(*smtp, ServerLogin(account, account.Login, account.Password, FSettings.Timeout));
  return smtp;
}

void TMailTransfer::OpenDestination(T_SMTP& smtp, TSMTPAccount& account, std::exception_ptr& lost,
                                    TJobLimits& limits) {
  if (smtp.Ready()) return;
  // Asking the provider or the server again for every message would get the same answer, and
  // repeated refused sign-ins may get the account locked.
  if (lost) std::rethrow_exception(lost);
  limits.CheckDestination();
  std::string token;
  try {
    token = AccessToken(account, account.Login);
    smtp.SetAccessToken(token);
    try {
      smtp.OpenSession();
    } catch (const EProtocolError&) {
      // As for the mailbox: a refused token is renewed once.
      if (!smtp.LoginRefused() || token.empty()) throw;
      ForgetAccessToken(account);
      token = AccessToken(account, account.Login);
      smtp.SetAccessToken(token);
      smtp.OpenSession();
    }
  } catch (const EStopped&) {
    throw;
  } catch (const platform::ERegistryException&) {
    throw;  // the store, not the destination: it ends the job
  } catch (const EOAuthError&) {
    lost = std::current_exception();
    throw;
  } catch (const std::exception&) {
    // Not reached at all (no address, no connection), or the login refused: every later
    // message would meet the same.
    if (smtp.Peer().ss_family == AF_UNSPEC || smtp.LoginRefused()) lost = std::current_exception();
    throw;
  }
}

std::string TMailTransfer::AccessToken(TMailAccount& account, const std::string& login) {
  // While the provider is asked, the state names it: a wait there is not the mail server's.
  const std::string token =
      AccessTokenFor(account, login, FSettings.Timeout, FStopRequest, [&](const std::string& host) {
        FReport.EnterWait(FmtLoadStr(kMsgStateGettingToken, login, host));
      });
  FReport.LeaveWait();
  return token;
}

}  // namespace kestrin
