// TRequestThread: one worker; empties one mailbox into its destination on a thread of its own.
//
// TRequestThread(mailbox, destination, events, settings, limits, routes): copies the accounts
//   and the settings (the worker never touches the service's), then starts the thread, which runs
//   Execute once; `limits`, the record of the servers that the workers share (u_JobLimits.h),
//   is kept with the worker, so that one abandoned at stop still has it (null: none):
//   TMailTransfer::Run logs in, reads the summaries and transfers every listed message; the
//   logout runs on every path once the login succeeded. The run ends early once no later
//   message can be worked (the POP3 session has ended, the destination cannot take messages).
//   With Verbose off and at least one message forwarded, one summary entry
//   "Transfered %d message(s) ..." with the number forwarded follows, before the logout.
// Elapsed(): how long Execute ran, from the start of the thread; read once Done is true.
// Done turns true when Execute has ended, on every path (also when an error escapes the job,
//   a refused activity write, which ends the worker with an error entry naming the state it
//   was in); it is the only field the worker writes and the service thread reads.
// Terminate() sets Terminated, the thread's stop request; a running transfer finishes the
//   message it works on (through its deletion), then logs out and ends.
// ~TRequestThread() waits for the thread to return (at once when Done is set).
// Abandon(worker): gives a worker still running to its own thread, which destroys it when
//   Execute ends; a worker that has already ended is destroyed at once. Either way the caller
//   may go: the worker touches nothing but its own objects and the event sink.
//
// The service thread creates, terminates and destroys workers; the event sink must stay alive
// as long as any worker may write to it.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "common/u_Accounts.h"
#include "common/u_Setup.h"
#include "service/host/u_EventSink.h"
#include "service/mail/u_JobLimits.h"

namespace kestrin {

class TRequestThread {
 public:
  // `routes`: every destination, of which a mailbox that routes by recipient takes copies of
  // those its table names (nullptr: it sends everything to `destination`).
  TRequestThread(const TPOP3Account& mailbox, const TSMTPAccount& destination,
                 const TEventSink* events, const TTransferSettings& settings,
                 std::shared_ptr<TServerLimits> limits = nullptr,
                 const TSMTPAccounts* routes = nullptr);
  ~TRequestThread();
  TRequestThread(const TRequestThread&) = delete;
  TRequestThread& operator=(const TRequestThread&) = delete;

  void Terminate() { Terminated = true; }
  std::chrono::steady_clock::duration Elapsed() const { return FElapsed; }
  static void Abandon(std::unique_ptr<TRequestThread> worker);

  std::atomic<bool> Done{false};
  std::atomic<bool> Terminated{false};
  const std::unique_ptr<TPOP3Account> POP3Account;
  const std::unique_ptr<TSMTPAccount> SMTPAccount;
  // For a mailbox that routes by recipient: copies of SMTPAccount and of every destination its
  // table names; empty otherwise.
  const std::unique_ptr<TSMTPAccounts> RouteAccounts;
  const TEventSink* const Events;
  const TTransferSettings Settings;
  const std::shared_ptr<TServerLimits> Limits;

 private:
  void Execute() noexcept;
  // The summary entry of a run that forwarded messages, written before its logout.
  void Summarize(int forwarded) const;
  // The error entry of a run that an error ended.
  void ReportStop(const std::string& state, const std::exception& error) noexcept;

  // Set by whichever of Abandon and the end of Execute comes second; that side destroys the
  // abandoned worker.
  std::atomic<bool> FHandedOver{false};
  const std::chrono::steady_clock::time_point FStarted = std::chrono::steady_clock::now();
  // Written by the worker before Done, which publishes it.
  std::chrono::steady_clock::duration FElapsed{};
  std::thread FThread;
};

}  // namespace kestrin
