// TJobLimits: how one job keeps to the limits its servers set, and to the service's own.
//
//   Shared                 the service's record of its servers (TServerLimits, owned with the
//                          request manager and shared by its workers); null: a job on its own,
//                          bound only by what its mailbox's activity record keeps
//   MayLogIn()             before the login, once a run; false when the mailbox is not to be
//                          logged in at this pass, no failure: its server asked for more time
//                          between logins (LOGIN-DELAY, at most kMaxLoginDelay), or its
//                          destination's server is backed off (u_ServerBackoff.h). Either is an
//                          information entry with Verbose, and the state the run leaves says
//                          when it will be. Then a slot for the mailbox's server (u_HostSlots.h),
//                          held to the job's end; while it waits for it the state says so. False
//                          also when a stop request ends that wait.
//   LoggedIn(delay)        the login succeeded at this moment; `delay` as T_Pop3::LoginDelay
//   Announced(delay)       a CAPA answer after the login named the delay (or none: 0)
//   LoginRefused(failure)  a refusal of the login with [IN-USE] or [LOGIN-DELAY]: no failure,
//                          true (any other failure: false). [IN-USE], the mailbox locked by
//                          another session: a warning entry at the first pass that meets it,
//                          an information entry with Verbose at the ones that follow until a
//                          login succeeds; the record's outcome stays as it was and the state
//                          says since when. [LOGIN-DELAY]: a warning entry, and no login until
//                          the delay known for the server has run from now
//   CheckDestination()     before the destination's session opens: raises EBackedOff while its
//                          server is backed off; then, at the first session of the run, takes a
//                          slot for the destination's server, held to the job's end, the state
//                          saying so while it waits. A wait longer than kSlotWait raises
//                          EBackedOff too, a stop request EStopped: the messages wait on the
//                          server, no failure
//   DestinationFailed(failure)  true when the destination cannot be used for the rest of the
//                          run: backed off already, or the failure asks to slow down
//                          (IsSlowDown), which backs its server off with one warning entry
//   DestinationAccepted()  the destination took a message: its server's delay starts anew (once
//                          a run: a destination that asks to slow down takes no later message)
//
// The login record lives in the mailbox's activity record (TActivity::ReadLoginRecord), so a
// restart honours it; a wall clock set back before the last login does not hold the mailbox.
// Raises only what the activity record raises. Belongs to the job's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "common/u_Accounts.h"
#include "common/u_Activity.h"
#include "service/mail/u_HostSlots.h"
#include "service/mail/u_JobReport.h"
#include "service/mail/u_ServerBackoff.h"

namespace kestrin {

// The longest delay between two logins kept to, whatever a server announces: the largest seen
// in use is a quarter of an hour; an hour keeps a mailbox worked at least hourly when a server
// names a huge number by mistake.
inline constexpr int32_t kMaxLoginDelay = 3600;

// The longest wait for a free connection to a destination's server: the mailbox's session idles
// meanwhile, and a POP3 server may end a session idle for ten minutes (the shortest autologout
// timer RFC 1939 allows).
inline constexpr std::chrono::minutes kSlotWait{5};

// What the workers share of their servers: the connections open to each, and the destinations
// backed off.
struct TServerLimits {
  explicit TServerLimits(int per_host) : Slots(per_host) {}
  THostSlots Slots;
  TServerBackoff Backoff;
};

class TJobLimits {
 public:
  TJobLimits(TJobReport& report, const TPOP3Account& mailbox, const TSMTPAccount& destination,
             const std::atomic<bool>* stop);

  std::shared_ptr<TServerLimits> Shared;

  bool MayLogIn();
  void LoggedIn(int32_t delay);
  void Announced(int32_t delay);
  bool LoginRefused(const std::exception& failure);
  void CheckDestination();
  bool DestinationFailed(const std::exception& failure);
  void DestinationAccepted();

 private:
  // Whether the server's login delay has run since the last login (stated when not).
  bool LoginDelayOver(const TLoginRecord& record);
  // Whether the destination's server may be tried (stated when not).
  bool DestinationOpen();
  // Takes the mailbox server's slot; false when a stop request came first.
  bool TakeMailboxSlot();
  // Takes a slot of `kind` for `host` and `port`, the state saying so while it waits.
  THostSlots::TSlot TakeSlot(TSlotKind kind, const std::string& host, uint16_t port,
                             std::chrono::steady_clock::time_point deadline);
  // The login record kept to, read at the first use.
  TLoginRecord& Record();
  void Write(const TLoginRecord& record);
  std::string MailboxName() const;

  TJobReport& FReport;
  const TPOP3Account& FMailbox;
  const TSMTPAccount& FDestination;
  const std::atomic<bool>* const FStop;
  bool FRecordRead = false;
  TLoginRecord FRecord;
  platform::TDateTime FLoginTime = 0;
  THostSlots::TSlot FPop3Slot;
  THostSlots::TSlot FSmtpSlot;
  // The destination's server was told of a success in this run.
  bool FAccepted = false;
};

// A moment as the entries and states show it: "2027-01-03 23:30:05", local time.
std::string ShownTime(platform::TDateTime time);

}  // namespace kestrin
