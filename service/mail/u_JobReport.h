// TJobReport: what a mailbox's job tells as it works, and what a failure means to it.
//
//   Enter(state)       the job's state, written to the mailbox's activity record when it changes;
//                      its description (Text) names the mailbox, or the message worked on
//                      (Message of Messages) and its mailbox or destination
//   TShownMessage      while it lives, the description names another message (a step about
//                      a message other than the current one: reading the next one ahead,
//                      deleting one accepted before)
//   EnterWait(text)    a wait that is none of the state's steps (a token asked of an OAuth 2.0
//                      provider), shown while it lasts; LeaveWait shows the state again
//   Info(text)         an information entry, with Verbose on
//   HandleError(e)     the failure policy: the failure is counted in the activity record and
//                      written to the event log as "Error during <state text>: <message>" (a
//                      warning for an EProtocolError, an error otherwise, also for an OAuth 2.0
//                      provider's refusal, whose text then says "sign in again"); a destination
//                      backed off (EBackedOff) is an information entry with Verbose; a server that
//                      could not be reached (ESocketError) instead gets one warning per run
//                      naming it; a wait given up for the worker's stop request (EStopped) is no
//                      failure at all
//   Rest               when set, what the description of state 0 ("inactivity") adds after a run
//                      that did not work the mailbox: why, and when it will be
//   Defer(failure)     a failure met inside another step that must not end it (the store
//                      refusing a record), handled by HandleDeferred once that step is over
//
// Raises only what the activity record raises (ERegistryException when the store refuses a
// write), HandleError after its entry was written; when the failure handled is itself a refusal
// of the store, HandleError raises that one.
//
// Belongs to the job's thread; entries go to the event sink, which any thread may use.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "common/u_Accounts.h"
#include "common/u_Activity.h"
#include "service/host/u_EventSink.h"

namespace kestrin {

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

class TJobReport {
 public:
  TJobReport(const TEventSink* events, TActivity& activity, const TPOP3Account& mailbox,
             const TSMTPAccount& destination, bool verbose);

  void Enter(TJobState state);
  TJobState State() const { return FState; }
  // A wait outside the state's steps (an OAuth 2.0 provider asked for a token), written as
  // `text` while it lasts; LeaveWait writes the state's own description again.
  void EnterWait(const std::string& text);
  void LeaveWait();
  // The description of the current state, formatted now.
  std::string Text() const;
  // The message the description names (counted from 1), and how many the mailbox holds.
  int32_t Message = 0;
  int Messages = 0;
  std::string Rest;

  void Info(const std::string& text) const;
  void HandleError(const std::exception& error);
  // HandleError for a failure kept as an exception_ptr.
  void HandleFailure(std::exception_ptr failure);
  void Defer(std::exception_ptr failure) { FDeferred = failure; }
  void HandleDeferred();

  // Whether the mailbox's session has ended while the job was logged in (empty: never); a failure
  // handled then is the session end's report (SessionEndReported).
  std::function<bool()> SessionOver;
  bool SessionEndReported() const { return FSessionEndReported; }

  bool Verbose;
  TActivity& Activity;
  const TEventSink* const Events;

 private:
  // Raises the refusal that ends the job once the store refused the record of `error`.
  [[noreturn]] static void RaiseRefusal(const std::exception& error, std::exception_ptr refused);

  const TPOP3Account& FMailbox;
  const TSMTPAccount& FDestination;
  TJobState FState = TJobState::Inactivity;
  bool FWaiting = false;
  std::exception_ptr FDeferred;
  // Whether the warning that the mailbox's, or the destination's, server could not be reached
  // was written in this run.
  bool FMailboxUnreachable = false;
  bool FDestinationUnreachable = false;
  bool FSessionEndReported = false;
};

// While it lives, the report's description names message `index` (counted from 0) instead of
// the current one.
class TShownMessage {
 public:
  TShownMessage(TJobReport& report, int index) : FReport(report), FSaved(report.Message) {
    report.Message = index + 1;
  }
  ~TShownMessage() { FReport.Message = FSaved; }
  TShownMessage(const TShownMessage&) = delete;
  TShownMessage& operator=(const TShownMessage&) = delete;

 private:
  TJobReport& FReport;
  const int32_t FSaved;
};

}  // namespace kestrin
