// Run now: a pass of the running service at once, for one mailbox or for every mailbox, asked
// through the service's own controls. Both the window's "Run now" and `kestrinctl run` ask
// with RequestRun; the service takes the request with TakeRunRequest.
//
// kControlRunAll: a pass for every mailbox that is not paused.
// kControlRunRequested: a pass for each mailbox whose activity record holds the mark
//   "RunRequested" (kValRunRequested); the service removes each mark it takes.
// RequestRun(mailboxKey): an empty key asks for every mailbox; otherwise the mailbox's record is
//   marked first, then the control is sent. Returns 0 when the service took the request, or the
//   error code: 1060 the service is not installed, 1062 it does not run, 5 the caller may not
//   control it (or may not write the mark), 1061 it cannot take controls now.
// RunRequestText(error): what the caller shows for RequestRun's answer; empty for 0.
// TakeRunRequest(mailboxKey): whether the mailbox's record held the mark, removing it.
// StoredPaused(mailboxKey): the mailbox's "Paused" value as the store holds it now.
// The service takes a request within its one-second tick. A mailbox whose pass is running is not
// started a second time, and a paused one not at all. Any thread; each call opens the store and
// the service control manager on its own.
#pragma once

#include <cstdint>
#include <string>

namespace kestrin {

inline constexpr uint32_t kControlRunAll = 128;
inline constexpr uint32_t kControlRunRequested = 129;

uint32_t RequestRun(const std::string& mailboxKey);
std::string RunRequestText(uint32_t error);
bool TakeRunRequest(const std::string& mailboxKey);
bool StoredPaused(const std::string& mailboxKey);

}  // namespace kestrin
