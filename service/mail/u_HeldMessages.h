// THeldMessages: the messages of a mailbox that can never go, held on its server instead of tried
// at every pass, and the one notice that tells a person of each.
//
//   Load(listing, cut)   reads the mailbox's Held record (common/u_Activity.h) and forgets the
//                        messages the server no longer lists (none when the listing was cut)
//   IsHeld(id)           a held message: the job leaves it on the server untouched, neither
//                        downloaded nor deleted
//   Hold(smtp, ...)      the notice to `address` over the destination's open session, from the
//                        null sender; once the server accepted it, the message's id and reason
//                        into the Held record (synced) and a warning entry
//
// A message is held only once its notice was accepted: a notice that cannot go raises, and the
// message is tried again at the next pass, so that nothing is left on the server unnoticed. A
// kill between the notice's acceptance and the record sends one more notice at the next pass.
// Never a bounce to the message's sender: its address may be forged.
//
// RefusedForGood(failure, at_data_end, oversized): why a message's failure means it can never go,
// empty when it may go another time: a 5xx answer to the end of its data (the one answer for all
// its recipients), but a full mailbox (5.2.2), which its owner may empty; or a message announced
// larger than MaxMessageSize, refused before its download. A refusal of the envelope is not one:
// it names the recipient, and every other message would meet it too.
//
// HeldNotice(...): the notice's lines. Every text from outside (the server's refusal, the
// message's sender and subject, its id) shows its bytes outside printable ASCII as "\x" escapes,
// cut at kMaxNoticeField bytes, so that no header can be added and no line is too long for SMTP.
//
// Raises what the SMTP client raises, and ERegistryException when the store refuses the record.
// Belongs to the job's thread.
#pragma once

#include <cstddef>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include "common/u_Accounts.h"
#include "service/mail/u_JobReport.h"
#include "service/net/pop3.h"
#include "service/net/smtp.h"

namespace kestrin {

// The most bytes of one outside text in a notice (a refusal, a sender, a subject): SMTP takes
// lines of 998 bytes, and a reply or a header may be far longer.
inline constexpr std::size_t kMaxNoticeField = 900;

inline constexpr char kNoticeSubject[] = "Kestrin held a message that cannot be delivered";

std::string RefusedForGood(const std::exception& failure, bool at_data_end, bool oversized);

// What a notice tells of a held message: its place in the mailbox (counted from 0) and listing,
// the reason, and the accounts it was to go between.
struct THeldNotice {
  int Index = 0;
  const t_reply& Listed;
  const std::string& Reason;
  const TPOP3Account& Mailbox;
  const TSMTPAccount& Destination;
  const std::string& Address;
};

std::vector<std::string> HeldNotice(const THeldNotice& notice);

class THeldMessages {
 public:
  THeldMessages(TJobReport& report, const TPOP3Account& mailbox);

  void Load(const std::vector<t_reply>& listing, bool cut);
  bool IsHeld(const std::string& id) const { return !id.empty() && FHeld.count(id); }
  void Hold(T_SMTP& smtp, const THeldNotice& notice);

 private:
  TJobReport& FReport;
  const TPOP3Account& FMailbox;
  std::set<std::string> FHeld;
};

}  // namespace kestrin
