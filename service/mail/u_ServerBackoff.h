// TServerBackoff: the destination servers that asked the service to slow down (a 421, or a rate
// refusal: see IsSlowDown), shared by every worker.
//
//   SetInterval(interval)      the service's interval, the unit of the delays
//   BeginPass(now)             a pass of the interval begins at `now`
//   Refused(host, port, now)   the server asked to slow down: it gets no more sessions in this
//                              pass, from any mailbox, and the next pass that begins at least
//                              one interval after this pass began tries it again; each further
//                              refusal in a row doubles that delay, up to kMaxBackoff (or one
//                              interval, when that is longer). Returns the time it is tried
//                              again
//   Succeeded(host, port)      the server took a message: its delay starts anew
//   BackedOff(host, port, now) when the server is tried again, while it is backed off; nothing
//                              once it may be tried
//
// A server is its host name, compared as SameRemoteMailbox compares servers, and its port. The
// record lasts as long as the service runs. Thread-safe; the times are the steady clock's.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "service/net/net_errors.h"

namespace kestrin {

// A destination not tried in this run: its server asked to slow down and its delay has not run,
// or no connection to it came free in time (MaxPerHost). No failure of the mailbox's; its
// messages wait on the server.
class EBackedOff : public ETcpIpError {
 public:
  using ETcpIpError::ETcpIpError;
};

// The longest delay between two tries of a server that keeps asking to slow down: a provider's
// sending quota runs per hour at the most common, so a longer wait only keeps mail back.
inline constexpr std::chrono::hours kMaxBackoff{1};

// Whether a destination's failure asks the service to slow down: an SMTP 421 (the server closes
// the session: too busy, too many connections), at the greeting or at any reply, or a 451 or 452
// whose enhanced status code is one that servers give for rates and busy systems: 4.3.2 (not
// accepting messages now), 4.4.5 (congestion), 4.7.0 and 4.7.1 (refused for now by a policy:
// rates, greylisting), 4.7.28 (an unusual rate of mail from the sender). Other temporary refusals
// (a full mailbox, 4.2.2; too many recipients, 4.5.3) concern one message, not the server.
bool IsSlowDown(const std::exception& failure);

class TServerBackoff {
 public:
  using TClock = std::chrono::steady_clock;

  void SetInterval(TClock::duration interval);
  void BeginPass(TClock::time_point now);
  TClock::time_point Refused(const std::string& host, uint16_t port, TClock::time_point now);
  void Succeeded(const std::string& host, uint16_t port);
  std::optional<TClock::time_point> BackedOff(const std::string& host, uint16_t port,
                                              TClock::time_point now) const;

 private:
  using TServer = std::pair<std::string, uint16_t>;
  struct TEntry {
    int Refusals = 0;
    uint64_t Pass = 0;
    TClock::time_point RetryAt;
  };

  mutable std::mutex FMutex;
  TClock::duration FInterval = std::chrono::minutes(1);
  uint64_t FPass = 0;
  TClock::time_point FPassStart;
  std::map<TServer, TEntry> FServers;
};

}  // namespace kestrin
