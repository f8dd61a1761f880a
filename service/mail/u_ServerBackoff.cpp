#include "service/mail/u_ServerBackoff.h"

#include <algorithm>
#include <regex>

#include "common/u_Accounts.h"
#include "service/net/net_errors.h"

namespace kestrin {

namespace {

// Beyond this many doublings the delay is past any cap.
constexpr int kMaxDoublings = 20;

}  // namespace

bool IsSlowDown(const std::exception& failure) {
  const auto* refused = dynamic_cast<const EProtocolError*>(&failure);
  if (!refused || refused->Protocol != "SMTP") return false;
  if (refused->ErrorCode == 421) return true;
  if (refused->ErrorCode != 451 && refused->ErrorCode != 452) return false;
  // The enhanced status code opens the server's text; a text of the client's quotes the reply
  // after its code ("... answered with 451 4.7.1 ...").
  static const std::regex rate("(^|[ :])4\\.(3\\.2|4\\.5|7\\.0|7\\.1|7\\.28)( |$)");
  return std::regex_search(refused->what(), rate);
}

void TServerBackoff::SetInterval(TClock::duration interval) {
  const std::lock_guard lock(FMutex);
  FInterval = std::max<TClock::duration>(interval, std::chrono::seconds(1));
}

void TServerBackoff::BeginPass(TClock::time_point now) {
  const std::lock_guard lock(FMutex);
  ++FPass;
  FPassStart = now;
}

TServerBackoff::TClock::time_point TServerBackoff::Refused(const std::string& host, uint16_t port,
                                                           TClock::time_point now) {
  const std::lock_guard lock(FMutex);
  TEntry& entry = FServers[{ServerHost(host), port}];
  // Several mailboxes may meet the refusal in one pass: it counts once.
  if (entry.Refusals == 0 || entry.Pass != FPass) ++entry.Refusals;
  entry.Pass = FPass;
  const TClock::duration cap = std::max<TClock::duration>(kMaxBackoff, FInterval);
  const int doublings = std::min(entry.Refusals - 1, kMaxDoublings);
  const TClock::duration delay =
      std::min<TClock::duration>(FInterval * (int64_t{1} << doublings), cap);
  // Counted from the start of the pass, so that the first refusal is tried again at the next one.
  entry.RetryAt = std::max(FPassStart, now - cap) + delay;
  return std::max(entry.RetryAt, now);
}

void TServerBackoff::Succeeded(const std::string& host, uint16_t port) {
  const std::lock_guard lock(FMutex);
  FServers.erase({ServerHost(host), port});
}

std::optional<TServerBackoff::TClock::time_point> TServerBackoff::BackedOff(
    const std::string& host, uint16_t port, TClock::time_point now) const {
  const std::lock_guard lock(FMutex);
  const auto found = FServers.find({ServerHost(host), port});
  if (found == FServers.end()) return std::nullopt;
  const TEntry& entry = found->second;
  // The rest of the pass that met the refusal, and then until its delay has run.
  if (entry.Pass == FPass || now < entry.RetryAt) return std::max(entry.RetryAt, now);
  return std::nullopt;
}

}  // namespace kestrin
