// The sender a forwarded message goes with (MAIL FROM), from its summary.
//
//   SenderOf(summary)               the summary's From part, a glued display name separated
//   EnvelopeSender(summary, cut, why)  that sender when it is one valid mailbox, else the null
//                                   sender "<>", with `why` saying why (empty: it is not)
//
// A sender from the header that the destination refuses for good (5xx) is replaced by "<>" for
// one more try in the session (the job, AwaitEnvelope). Plain functions, any thread; none raise.
#pragma once

#include <string>

namespace kestrin {

// The null sender, as bounces go.
inline constexpr char kNullSender[] = "<>";

// The sender for the SMTP client: the summary up to its first BEL, with a space put before the
// first "<" when a display name runs straight into it.
std::string SenderOf(const std::string& summary);

// A message that names no sender goes with "<>" (as bounces do, no reason given); one whose From
// header was cut (`from_cut`) or holds no single valid address too, with the reason in `why`.
std::string EnvelopeSender(const std::string& summary, bool from_cut, std::string& why);

}  // namespace kestrin
