#include "service/scheduler/u_ReqThread.h"

#include <stdexcept>

#include "platform/eventlog/eventlog.h"
#include "service/host/u_EventSink.h"
#include "service/host/u_LanguageRes.h"
#include "service/mail/u_Mail.h"

namespace kestrin {

namespace {

std::unique_ptr<TPOP3Account> CopyOf(const TPOP3Account& mailbox) {
  auto copy = std::make_unique<TPOP3Account>("");
  copy->Assign(mailbox);
  return copy;
}

std::unique_ptr<TSMTPAccount> CopyOf(const TSMTPAccount& destination) {
  auto copy = std::make_unique<TSMTPAccount>("");
  copy->Assign(destination);
  return copy;
}

// The destinations a routing mailbox may send to: its own, then those its table names that are
// listed and enabled; nullptr for a mailbox that does not route.
std::unique_ptr<TSMTPAccounts> RouteCopies(const TPOP3Account& mailbox,
                                           const TSMTPAccount& destination,
                                           const TSMTPAccounts* routes) {
  if (!routes || !mailbox.Routing.ByRecipient) return nullptr;
  auto copies = std::make_unique<TSMTPAccounts>();
  copies->Add(CopyOf(destination));
  for (const TRoute& route : mailbox.Routing.Routes) {
    const TSMTPAccount* named = routes->FindByKey(route.Destination);
    if (named && !named->Disabled && !copies->FindByKey(named->Key)) copies->Add(CopyOf(*named));
  }
  return copies;
}

}  // namespace

TRequestThread::TRequestThread(const TPOP3Account& mailbox, const TSMTPAccount& destination,
                               const TEventSink* events, const TTransferSettings& settings,
                               std::shared_ptr<TServerLimits> limits, const TSMTPAccounts* routes)
    : POP3Account(CopyOf(mailbox)),
      SMTPAccount(CopyOf(destination)),
      RouteAccounts(RouteCopies(mailbox, destination, routes)),
      Events(events),
      Settings(settings),
      Limits(std::move(limits)),
      FThread([this] { Execute(); }) {}

TRequestThread::~TRequestThread() {
  if (FThread.joinable()) FThread.join();
}

void TRequestThread::Abandon(std::unique_ptr<TRequestThread> worker) {
  worker->FThread.detach();
  // When Execute has already passed its hand-over, the thread is gone: destroy the worker here.
  // Otherwise the thread destroys it when Execute ends.
  if (worker->FHandedOver.exchange(true, std::memory_order_acq_rel)) return;
  worker.release();
}

void TRequestThread::Execute() noexcept {
  std::string state = LoadResString(kMsgStateIdling);
  try {
    TMailTransfer job(Events, Settings, *SMTPAccount, *POP3Account, &Terminated);
    job.OnForwarded = [this](int forwarded) { Summarize(forwarded); };
    job.SetServerLimits(Limits);
    if (RouteAccounts) job.RouteTo(*RouteAccounts);
    try {
      job.Run(&Terminated);
    } catch (...) {
      // Only a refused activity write escapes the job. Destroying the job still logs out, so
      // that the deletions made so far take effect.
      state = job.StateText();
      throw;
    }
  } catch (const std::exception& error) {
    ReportStop(state, error);
  } catch (...) {
    ReportStop(state, std::runtime_error("unknown error"));
  }
  FElapsed = std::chrono::steady_clock::now() - FStarted;
  Done = true;
  if (FHandedOver.exchange(true, std::memory_order_acq_rel)) delete this;
}

void TRequestThread::Summarize(int forwarded) const {
  if (!Settings.Verbose && forwarded >= 1 && Events)
    Events->WriteEvent(FmtLoadStr(kMsgMailboxTransfered, forwarded, POP3Account->Login,
                                  POP3Account->Server, SMTPAccount->EMail),
                       platform::EVENTLOG_INFORMATION_TYPE, kEventIdInformation);
}

void TRequestThread::ReportStop(const std::string& state, const std::exception& error) noexcept {
  if (!Events) return;
  try {
    Events->WriteEvent(FmtLoadStr(kMsgErrorDuring, state, error.what()),
                       platform::EVENTLOG_ERROR_TYPE, kEventIdError);
  } catch (const std::exception&) {
    // Only the text could not be made; the event log itself never raises.
  }
}

}  // namespace kestrin
