/*
 * Picks the MAIL FROM sender out of a message summary, falling back to the null sender when the
 * header gives no usable address.
 */
#include "service/mail/u_Sender.h"

#include "service/net/ip_misc.h"
#include "service/net/pop3.h"

namespace kestrin {

namespace {

constexpr char kBel = '\x07';

}  // namespace

std::string SenderOf(const std::string& summary) {
  std::string sender = summary.substr(0, summary.find(kBel));
  const std::size_t bracket = sender.find('<');
  // "Ann<x>" becomes "Ann <x>"; a bracket in first place is left alone.
  if (bracket != std::string::npos && bracket > 0 && sender[bracket - 1] != ' ')
    sender.insert(bracket, 1, ' ');
  return sender;
}

std::string EnvelopeSender(const std::string& summary, bool from_cut, std::string& why) {
  const std::string sender = SenderOf(summary);
  // A message that names no sender goes with the null sender, as bounces do.
  if (sender.empty()) return kNullSender;
  if (from_cut)
    why = "its From header is longer than " + std::to_string(kMaxSummaryField) + " bytes";
  else if (!IsMailbox(ExtractAddress(sender, 1)))
    why = "its From header holds no single valid address";
  // The caller passes `why` in empty: text already in it would force the null sender.
  return why.empty() ? sender : kNullSender;
}

}  // namespace kestrin
