#include "service/mail/u_HeldMessages.h"

#include "platform/date_time.h"
#include "platform/eventlog/eventlog.h"
#include "service/host/u_LanguageRes.h"
#include "service/mail/u_Sender.h"
#include "service/net/ip_misc.h"
#include "service/net/net_errors.h"

namespace kestrin {

namespace {

// A text from outside as a notice shows it: printable ASCII as it is, every other byte as "\x"
// and two hex digits, at most kMaxNoticeField bytes ("..." where it was cut).
std::string NoticeText(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string shown;
  for (unsigned char byte : text) {
    if (shown.size() >= kMaxNoticeField) return shown + "...";
    if (byte >= 0x20 && byte < 0x7f) {
      shown += static_cast<char>(byte);
    } else {
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 15];
    }
  }
  return shown;
}

}  // namespace

std::string RefusedForGood(const std::exception& failure, bool at_data_end, bool oversized) {
  if (oversized && dynamic_cast<const ELimitExceeded*>(&failure)) return failure.what();
  const auto* refusal = dynamic_cast<const EProtocolError*>(&failure);
  if (!at_data_end || !refusal || refusal->ErrorCode < 500 || refusal->ErrorCode > 599) return {};
  const std::string text = failure.what();
  // A full mailbox takes the message once its owner made room.
  if (text.starts_with("5.2.2")) return {};
  return std::to_string(refusal->ErrorCode) + " " + text;
}

std::vector<std::string> HeldNotice(const THeldNotice& notice) {
  const std::string host = NoticeText(LocalHostName());
  const t_reply& listed = notice.Listed;
  // Every line begins with a word, so none needs dot-stuffing.
  return {
      "From: Kestrin <MAILER-DAEMON@" + host + ">",
      "To: " + NoticeText(notice.Address),
      std::string("Subject: ") + kNoticeSubject,
      "Date: " + Rfc822Date(platform::Now()),
      "Auto-Submitted: auto-generated",
      "MIME-Version: 1.0",
      "Content-Type: text/plain; charset=us-ascii",
      "",
      "Kestrin on " + host + " holds a message of mailbox '" + NoticeText(notice.Mailbox.Login) +
          "' on " + NoticeText(notice.Mailbox.Server) + " that cannot go to " +
          NoticeText(notice.Destination.EMail) + ".",
      "It stays on that server untouched, and Kestrin does not try it again.",
      "Its sender was not told.",
      "",
      "Why: " + NoticeText(notice.Reason),
      "",
      "Message: #" + std::to_string(notice.Index) + ", " + std::to_string(listed.Size) +
          " bytes, unique id " + NoticeText(listed.UniqueId),
      "Sender: " + NoticeText(listed.From),
      "Subject of the message: " + NoticeText(listed.Subject),
      "",
      "Fetch it from the mailbox with another mail program, or delete it there.",
  };
}

THeldMessages::THeldMessages(TJobReport& report, const TPOP3Account& mailbox)
    : FReport(report), FMailbox(mailbox) {}

void THeldMessages::Load(const std::vector<t_reply>& listing, bool cut) {
  FHeld = FReport.Activity.ReadHeld();
  // Beyond a cut listing the server may still hold messages that are held.
  if (cut) return;
  std::set<std::string> listed;
  for (const t_reply& entry : listing)
    if (!entry.UniqueId.empty()) listed.insert(entry.UniqueId);
  std::set<std::string> gone;
  for (const std::string& id : FHeld)
    if (!listed.count(id)) gone.insert(id);
  FReport.Activity.ForgetHeld(gone);
  for (const std::string& id : gone) FHeld.erase(id);
}

void THeldMessages::Hold(T_SMTP& smtp, const THeldNotice& notice) {
  FReport.Enter(TJobState::Sending);
  smtp.SendEnvelope(kNullSender, {notice.Address});
  smtp.AwaitEnvelope();
  const std::vector<std::string> lines = HeldNotice(notice);
  TMessageText text(lines);
  smtp.SendData(text);
  smtp.AwaitDataEnd();
  // The notice went: from here on the message is left alone.
  FReport.Activity.RecordHeld(notice.Listed.UniqueId, notice.Reason);
  FHeld.insert(notice.Listed.UniqueId);
  if (FReport.Events)
    FReport.Events->WriteEvent(
        FmtLoadStr(kMsgMessageHeld, notice.Index, notice.Listed.From, FMailbox.Login,
                   FMailbox.Server, notice.Reason, notice.Address),
        platform::EVENTLOG_WARNING_TYPE, kEventIdWarning);
}

}  // namespace kestrin
