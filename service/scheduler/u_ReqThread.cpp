#include "service/scheduler/u_ReqThread.h"

#include <stdexcept>

#include "platform/eventlog/eventlog.h"
#include "service/host/u_LanguageRes.h"
#include "service/host/u_events.h"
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

}  // namespace

TRequestThread::TRequestThread(const TPOP3Account& mailbox, const TSMTPAccount& destination,
                               const TService* service, bool verbose)
    : POP3Account(CopyOf(mailbox)),
      SMTPAccount(CopyOf(destination)),
      Service(service),
      Verbose(verbose),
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

void TRequestThread::Transfer(TMailTransfer& job) {
  if (!job.OpenMailbox()) return;
  job.ReadHeaders();
  const int count = job.Count();
  // A stop request ends the run between two messages; the logout that follows still commits
  // the deletions made so far.
  for (int index = 0; index < count && !Terminated && !job.SessionEnded(); ++index) {
    job.CurrentIndex = index + 1;
    job.TransferMessage(index);
  }
  if (!Verbose && job.Forwarded >= 1 && Service)
    Service->LogEvent(FmtLoadStr(kMsgMailboxTransfered, job.Forwarded, POP3Account->Login,
                                 POP3Account->Server, SMTPAccount->EMail),
                      platform::EVENTLOG_INFORMATION_TYPE, 0, kEventIdInformation);
}

void TRequestThread::Execute() noexcept {
  std::string state = LoadResString(kMsgStateIdling);
  try {
    TMailTransfer job(Service, *SMTPAccount, *POP3Account);
    job.Verbose = Verbose;
    try {
      Transfer(job);
      job.CloseMailbox();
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
  Done = true;
  if (FHandedOver.exchange(true, std::memory_order_acq_rel)) delete this;
}

void TRequestThread::ReportStop(const std::string& state, const std::exception& error) noexcept {
  if (!Service) return;
  try {
    Service->LogEvent(FmtLoadStr(kMsgErrorDuring, state, error.what()),
                      platform::EVENTLOG_ERROR_TYPE, 0, kEventIdError);
  } catch (...) {
    // The event log mirrors every entry to syslog before it touches its own store.
  }
}

}  // namespace kestrin
