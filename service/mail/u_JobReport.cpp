#include "service/mail/u_JobReport.h"

#include <iterator>
#include <utility>

#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"
#include "service/host/u_LanguageRes.h"
#include "service/mail/u_ServerBackoff.h"
#include "service/net/net_errors.h"

namespace kestrin {

namespace {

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

TJobReport::TJobReport(const TEventSink* events, TActivity& activity, const TPOP3Account& mailbox,
                       const TSMTPAccount& destination, bool verbose)
    : Verbose(verbose),
      Activity(activity),
      Events(events),
      FMailbox(mailbox),
      FDestination(destination) {}

std::string TJobReport::Text() const {
  const auto number = static_cast<std::size_t>(FState);
  if (number >= std::size(kStates)) return LoadResString(kMsgStateUnknown);
  const TStateEntry& entry = kStates[number];
  const std::string& login = FMailbox.Login;
  const std::string& server = FMailbox.Server;
  switch (entry.Names) {
    case TStateNames::Nothing:
      if (FState == TJobState::Inactivity && !Rest.empty())
        return LoadResString(entry.Text) + ": " + Rest;
      return LoadResString(entry.Text);
    case TStateNames::Mailbox:
      return FmtLoadStr(entry.Text, login, server);
    case TStateNames::MessageInMailbox:
      return FmtLoadStr(entry.Text, Message, Messages, login, server);
    case TStateNames::MessageToDestination:
      return FmtLoadStr(entry.Text, Message, Messages, FDestination.EMail, FDestination.Server);
  }
  return LoadResString(kMsgStateUnknown);
}

void TJobReport::Enter(TJobState state) {
  if (state == FState) return;
  FState = state;
  Activity.SetState(state > TJobState::Idling, Text());
}

void TJobReport::EnterWait(const std::string& text) {
  FWaiting = true;
  Activity.SetState(true, text);
}

void TJobReport::LeaveWait() {
  if (!std::exchange(FWaiting, false)) return;
  Activity.SetState(FState > TJobState::Idling, Text());
}

void TJobReport::Info(const std::string& text) const {
  if (Verbose && Events)
    Events->WriteEvent(text, platform::EVENTLOG_INFORMATION_TYPE, kEventIdInformation);
}

void TJobReport::HandleError(const std::exception& error) {
  // A wait given up for a stop request is no failure: the message it was about stays.
  if (dynamic_cast<const EStopped*>(&error)) return;
  // Nor is a destination the service keeps away from: its server asked to slow down.
  if (dynamic_cast<const EBackedOff*>(&error)) return Info(error.what());
  if (SessionOver && SessionOver()) FSessionEndReported = true;
  // The entry is written even when the store refuses the record; that refusal then ends the job.
  std::exception_ptr refused;
  try {
    Activity.RecordFailure(error);
  } catch (...) {
    refused = std::current_exception();
  }
  if (Events && dynamic_cast<const ESocketError*>(&error)) {
    // A server that cannot be reached is named once per pass, not for every message retried.
    const bool mailbox = FState == TJobState::LoggingIn;
    bool& reported = mailbox ? FMailboxUnreachable : FDestinationUnreachable;
    if (!reported)
      Events->WriteEvent(
          mailbox ? FmtLoadStr(kMsgMailboxUnreachable, FMailbox.Name, FMailbox.Server,
                               FMailbox.Port, error.what())
                  : FmtLoadStr(kMsgDestinationUnreachable, FDestination.Name, FDestination.Server,
                               FDestination.Port, FMailbox.Name, error.what()),
          platform::EVENTLOG_WARNING_TYPE, kEventIdWarning);
    reported = true;
  } else if (Events) {
    const std::string text = FmtLoadStr(kMsgErrorDuring, Text(), error.what());
    if (dynamic_cast<const EProtocolError*>(&error))
      Events->WriteEvent(text, platform::EVENTLOG_WARNING_TYPE, kEventIdWarning);
    else
      Events->WriteEvent(text, platform::EVENTLOG_ERROR_TYPE, kEventIdError);
  }
  if (refused) RaiseRefusal(error, refused);
}

void TJobReport::RaiseRefusal(const std::exception& error, std::exception_ptr refused) {
  // The store refused a write, then the record of that refusal: the first refusal says what
  // could not be written; the second would only name the first's text as a value.
  if (const auto* first = dynamic_cast<const platform::ERegistryException*>(&error)) throw *first;
  std::rethrow_exception(refused);
}

void TJobReport::HandleFailure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    HandleError(error);
  }
}

void TJobReport::HandleDeferred() {
  if (FDeferred) HandleFailure(std::exchange(FDeferred, nullptr));
}

}  // namespace kestrin
