// kestrinctl status and run: what the activity page shows of each mailbox (its state and since
// when, the messages and bytes forwarded, the last success, the failures with the last one's time
// and the reasons in words), whether the service runs and whether it can write its store; the
// exit status says it for health checks.
//
// Status(name, json): every mailbox, or only the one named (ECtlError when none is); text, or
//   with json one JSON object. Returns kStatusHealthy (0) when the service runs and no mailbox
//   shown fails (MailboxFailing), kStatusFailing (1) when one does or the running service cannot
//   write its store (StoreUnwritableText, shown below the service's state, "store_unwritable" in
//   JSON), kStatusNotRunning (3) when the service is not running (or not installed), whatever the
//   mailboxes.
// Run(name): a pass now, of the mailbox named or of every mailbox, through the service's
//   controls as the window's Run now asks (RequestRun); 0 when the service took it, else 1 with
//   the reason on standard error.
// NoteRestartIfRunning(): after a change of the configuration, says that the running service
//   reads it only when it starts (nothing when it does not run).
// FormatStoredTime(when): a stored time as "YYYY-MM-DD HH:MM:SS" local time; empty for 0.
// Reads only: a reader of the store may run it. Main thread only.
#pragma once

#include <string>

#include "platform/date_time.h"

namespace kestrin {

inline constexpr int kStatusHealthy = 0;
inline constexpr int kStatusFailing = 1;
inline constexpr int kStatusNotRunning = 3;

int Status(const std::string& name, bool json);
int Run(const std::string& name);
void NoteRestartIfRunning();
std::string FormatStoredTime(platform::TDateTime when);

}  // namespace kestrin
