// The job's routing by recipient (TMailTransfer::RouteTo): each message goes to the destinations
// its recipients name (common/u_Routing.h), one transaction per destination server with every
// recipient it has there, and is deleted only once every one of them took it.
//
// A destination server that took a message while another did not is remembered by the message's
// unique id in the mailbox's "Routed" record before anything else happens, so that the next pass
// sends only to those still missing; once all took it, the message goes to the ledger like any
// other (its id in the journal, then DELE) and the record forgets it. A server without unique ids
// leaves nothing to remember by: such a message stays on the server and goes to all its
// destinations again at the next pass, with a warning saying so.
//
// A message no larger than kHeldMessage is downloaded once and sent from memory to each server in
// turn; a larger one is downloaded again for each server and passed on as it arrives, as an
// unrouted message is, so that memory stays one block whatever its size and a destination that
// fails inside the data cannot cut another's. Nothing is asked ahead for a routed mailbox.
//
// A message whose header holds this mailbox's own "Received:" line has come back to it: it is
// held (u_HeldMessages.h), one notice sent, and stays on the server, not sent again. So is one
// that a destination refused for good at the end of its data, when the mailbox holds those.
#include <algorithm>
#include <set>

#include "common/u_Routing.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"
#include "service/host/u_LanguageRes.h"
#include "service/mail/u_Download.h"
#include "service/mail/u_Mail.h"
#include "service/net/ip_misc.h"

namespace kestrin {

namespace {

// Why a message that came back to its mailbox is held.
constexpr char kLoopedReason[] =
    "it has passed this mailbox before (its Received: line from here is in it)";

bool Contains(const std::vector<std::string>& keys, const std::string& key) {
  return std::any_of(keys.begin(), keys.end(),
                     [&](const std::string& had) { return SameAccountKey(had, key); });
}

// The destinations' addresses, as the warnings name them.
std::string AddressesOf(const std::vector<TSMTPAccount*>& destinations) {
  std::string text;
  for (const TSMTPAccount* destination : destinations)
    text += (text.empty() ? "" : ", ") + destination->EMail;
  return text;
}

}  // namespace

void TMailTransfer::PrepareRouting() {
  const TRouting routing = FMailbox.Routing;
  POP3->KeepHeaders([routing](std::string_view line) { return WantedHeader(line, routing); },
                    TraceMark(LocalHostName(), FMailbox));
}

void TMailTransfer::LoadRouted() {
  FRouted = FReport.Activity.ReadRouted();
  std::set<std::string> listed;
  for (const t_reply& entry : POP3->MessageList())
    if (!entry.UniqueId.empty()) listed.insert(entry.UniqueId);
  // What the journal holds was taken by every destination; what the server no longer lists is
  // gone (beyond a cut listing it may still be there).
  std::set<std::string> gone;
  for (const auto& [id, keys] : FRouted)
    if (FLedger.WasForwarded(id) || (!POP3->ListingCut() && !listed.count(id))) gone.insert(id);
  FReport.Activity.ForgetRouted(gone);
  for (const std::string& id : gone) FRouted.erase(id);
}

TMailTransfer::TRoutedSession& TMailTransfer::RoutedSessionFor(TSMTPAccount& account) {
  for (const auto& session : FRoutedSessions)
    if (SameDestinationServer(*session->Account, account)) return *session;
  auto session = std::make_unique<TRoutedSession>();
  session->Account = &account;
  session->SMTP = SessionFor(account);
  session->Limits = std::make_unique<TJobLimits>(FReport, FMailbox, account, FStopRequest);
  session->Limits->Shared = FLimits.Shared;
  FRoutedSessions.push_back(std::move(session));
  return *FRoutedSessions.back();
}

std::vector<TMailTransfer::TRoutedGroup> TMailTransfer::RoutedGroups(const t_reply& listed) {
  const auto routed = FRouted.find(listed.UniqueId);
  const std::vector<std::string> took =
      routed == FRouted.end() ? std::vector<std::string>() : routed->second;
  std::vector<TRoutedGroup> groups;
  for (TDelivery& delivery : RouteMessage(listed.Headers, listed.HeadersCut, FMailbox, *FRoutes)) {
    // The mailbox's own destination is the job's, which takes a refresh token its provider
    // rotated.
    TSMTPAccount* account =
        !delivery.Destination || SameAccountKey(delivery.Destination->Key, FDestination.Key)
            ? &FDestination
            : delivery.Destination;
    if (Contains(took, account->Key)) continue;
    TRoutedSession& session = RoutedSessionFor(*account);
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const TRoutedGroup& had) { return had.Session == &session; });
    if (group == groups.end()) group = groups.insert(groups.end(), {&session, {}, {}, {}});
    group->Destinations.push_back(account);
    group->Addresses.push_back(delivery.Recipients);
    for (std::string& recipient : delivery.Recipients)
      if (!Contains(group->Recipients, recipient))
        group->Recipients.push_back(std::move(recipient));
  }
  return groups;
}

void TMailTransfer::ForwardRouted(int index) {
  const t_reply& listed = POP3->MessageList().at(static_cast<std::size_t>(index));
  const int32_t number = listed.Number;
  const std::string id = listed.UniqueId;
  if (DisposedOf(index, listed) || FHeld.IsHeld(id)) return;
  if (listed.TraceMarked) {
    HoldMessage(index, kLoopedReason);
    return;
  }
  std::vector<TRoutedGroup> groups = RoutedGroups(listed);
  const std::string sender = EnvelopeSenderOf(index, listed);
  const auto routed = FRouted.find(id);
  std::vector<std::string> took =
      routed == FRouted.end() ? std::vector<std::string>() : routed->second;
  std::vector<TSMTPAccount*> took_now;
  TForwarded forwarded;
  bool failed = false;
  bool downloaded = false;
  bool recorded = false;
  for (TRoutedGroup& group : groups) {
    std::vector<TSMTPAccount*> took_here;
    const TGroupOutcome outcome = SessionEnded() ? TGroupOutcome::Stop
                                                 : ForwardToGroup(index, listed, sender, group,
                                                                  downloaded, forwarded, took_here);
    failed = failed || outcome != TGroupOutcome::Took;
    // Those that have the message are never sent it again, whatever happens before the next
    // pass: recorded at once, unless the journal is about to take over.
    for (TSMTPAccount* destination : took_here) {
      took.push_back(destination->Key);
      took_now.push_back(destination);
    }
    if (!id.empty() && !took_here.empty() && (failed || &group != &groups.back())) {
      FReport.Activity.RecordRouted(id, took);
      recorded = true;
    }
    if (outcome == TGroupOutcome::Took) {
      ReportRefusedRecipients(*group.Session->SMTP);
      for (const TSMTPAccount* destination : took_here)
        FReport.Info(FmtLoadStr(kMsgMessageTransfered, index, forwarded.From, FMailbox.Login,
                                FMailbox.Server, destination->EMail));
    }
    if (outcome == TGroupOutcome::Stop) break;
  }
  if (!failed) {
    // Every destination has it: deleted like any other message, never sent again.
    ++FForwarded;
    FLedger.Accept({index, number, id, forwarded.From, forwarded.Size,
                    std::chrono::steady_clock::now(), listed.Size});
    if (FRouted.erase(id) || recorded) FReport.Activity.ForgetRouted({id});
    return;
  }
  if (took_now.empty()) return;
  if (id.empty()) {
    if (FReport.Events)
      FReport.Events->WriteEvent(FmtLoadStr(kMsgRoutedWithoutId, index, FMailbox.Login,
                                            FMailbox.Server, AddressesOf(took_now)),
                                 platform::EVENTLOG_WARNING_TYPE, kEventIdWarning);
    return;
  }
  // Those that took it are not sent it again, whatever happens before the next pass.
  FRouted[id] = took;
  FReport.Activity.Sync();
}

TMailTransfer::TGroupOutcome TMailTransfer::ForwardToGroup(int index, const t_reply& listed,
                                                           const std::string& sender,
                                                           TRoutedGroup& group, bool& downloaded,
                                                           TForwarded& forwarded,
                                                           std::vector<TSMTPAccount*>& took) {
  TRoutedSession& session = *group.Session;
  T_SMTP& smtp = *session.SMTP;
  // A destination found unable to take messages earlier in the run (not reached, its login
  // refused) was told once; the message waits for it, untold.
  if (session.Lost) return TGroupOutcome::Failed;
  try {
    // Nothing is downloaded for a destination that cannot take it.
    FReport.Enter(TJobState::Sending);
    OpenDestination(smtp, *session.Account, session.Lost, *session.Limits);
  } catch (const platform::ERegistryException&) {
    throw;
  } catch (const std::exception& error) {
    FReport.HandleError(error);
    // A server that asked to slow down takes no later message in this run.
    if (session.Limits->DestinationFailed(error) && !session.Lost)
      session.Lost = std::current_exception();
    return TGroupOutcome::Failed;
  }
  const bool held = listed.Size <= static_cast<std::int64_t>(kHeldMessage);
  if (held && !downloaded) {
    try {
      Download(index, listed.Number);
      downloaded = true;
    } catch (const platform::ERegistryException&) {
      throw;
    } catch (const std::exception& error) {
      // Every destination would meet the same download.
      FReport.HandleError(error);
      return TGroupOutcome::Stop;
    }
  }
  try {
    forwarded = SendRouted(index, listed, sender, group, held);
  } catch (const platform::ERegistryException&) {
    throw;
  } catch (const std::exception& error) {
    smtp.AbandonMessage();
    FReport.HandleError(error);
    if (session.Limits->DestinationFailed(error) && !session.Lost)
      session.Lost = std::current_exception();
    if (FDataEndRefused) took = TookAtDataEnd(group, smtp);
    // Refused for good at the end of its data, by a mailbox that holds such messages: held,
    // not tried again anywhere.
    HoldIfRefusedForGood(index, error);
    return FHeld.IsHeld(listed.UniqueId) ? TGroupOutcome::Stop : TGroupOutcome::Failed;
  }
  session.Limits->DestinationAccepted();
  took = group.Destinations;
  return TGroupOutcome::Took;
}

TMailTransfer::TForwarded TMailTransfer::SendRouted(int index, const t_reply& listed,
                                                    const std::string& sender, TRoutedGroup& group,
                                                    bool held) {
  T_SMTP& smtp = *group.Session->SMTP;
  const std::string& server = group.Session->Account->Server;
  if (!FReceivedNames) FReceivedNames = ReceivedNames(POP3->Peer());
  const std::string trace = ReceivedLine(*FReceivedNames, FMailbox, group.Recipients.front());
  if (held) {
    FReport.Enter(TJobState::Sending);
    smtp.SendEnvelope(sender, group.Recipients);
    const std::string went = AwaitEnvelopeFor(index, sender, smtp, group.Recipients, server);
    const std::vector<std::string> received = {trace};
    TMessageText text(received, FMessage);
    smtp.SendData(text);
    AwaitDataEnd(smtp);
    return {MessageSize(received, static_cast<std::int64_t>(FMessage.size())), went};
  }
  // Its download may take long: the acceptances before it do not wait for their sync meanwhile.
  FLedger.SyncJournal();
  FLedger.DeleteAcceptedWhenDue(*POP3);
  FReport.Enter(TJobState::Downloading);
  POP3->RefuseOversized(listed.Number);
  FReport.Enter(TJobState::Sending);
  smtp.SendEnvelope(sender, group.Recipients);
  const std::string went = AwaitEnvelopeFor(index, sender, smtp, group.Recipients, server);
  FReport.Enter(TJobState::Downloading);
  POP3->OpenMessage(listed.Number);
  FReport.Enter(TJobState::Sending);
  TDownload download(*POP3, trace);
  try {
    smtp.SendData(download);
  } catch (...) {
    // The destination gave up inside the data: the rest of it is not read.
    POP3->DropMessage();
    throw;
  }
  AwaitDataEnd(smtp);
  return {static_cast<int32_t>(
              std::min<std::int64_t>(download.Size(), std::numeric_limits<int32_t>::max())),
          went};
}

std::vector<TSMTPAccount*> TMailTransfer::TookAtDataEnd(const TRoutedGroup& group,
                                                        const T_SMTP& smtp) const {
  std::vector<TSMTPAccount*> took;
  if (smtp.Protocol() != TMailProtocol::Lmtp) return took;
  const auto accepted = [&smtp](const std::string& address) {
    return std::any_of(
        smtp.Answers().begin(), smtp.Answers().end(), [&](const T_SMTP::t_answer& answer) {
          return answer.Code >= 200 && answer.Code < 300 && SameAccountKey(answer.Address, address);
        });
  };
  for (std::size_t n = 0; n < group.Destinations.size(); ++n)
    if (std::all_of(group.Addresses[n].begin(), group.Addresses[n].end(), accepted))
      took.push_back(group.Destinations[n]);
  return took;
}

void TMailTransfer::QuitRouted() noexcept {
  for (const auto& session : FRoutedSessions) session->SMTP->Quit();
}

}  // namespace kestrin
