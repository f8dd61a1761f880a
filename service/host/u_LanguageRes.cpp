#include "service/host/u_LanguageRes.h"

#include <stdexcept>

namespace kestrin {

const std::array<TStringTableEntry, 34> StringTable = {{
    {kMsgServiceStarted, "Kestrin service started."},
    {kMsgServiceStopped, "Kestrin service stopped."},
    {kMsgLoginSuccess, "Successfull login to mailbox %s on %s."},
    {kMsgLogoutSuccess, "Successfull logout from mailbox %s on %s."},
    {kMsgMailboxContains, "Mailbox '%s' on %s contains %d message(s)."},
    {kMsgMailboxEmpty, "Mailbox '%s' on %s is empty."},
    {kMsgMessageTransfered, "Transfered message #%d (sender: %s) from mailbox '%s' on %s to %s."},
    {kMsgMessageDeleted, "Deleted message #%d (sender: %s) from maiblox '%s' on %s."},
    {kMsgMailboxTransfered, "Transfered %d message(s) from mailbox '%s' on %s to %s."},
    {kMsgErrorDuring, "Error during %s: %s"},
    {kMsgStateInactivity, "inactivity"},
    {kMsgStateIdling, "idling"},
    {kMsgStateLoggingIn, "logging-in to '%s' on %s"},
    {kMsgStateGettingHeaders, "getting headers from '%s' on %s"},
    {kMsgStateDownloading, "downloading message (%d of %d) from '%s' on %s"},
    {kMsgStateSending, "sending message (%d of %d) to %s using %s"},
    {kMsgStateDeleting, "deleting message (%d of %d) from '%s' on %s"},
    {kMsgStateLoggingOut, "logging-out from '%s' on %s"},
    {kMsgStateUnknown, "unknown state"},
    {kMsgMessageDeletedForwarded,
     "Deleted message #%d from mailbox '%s' on %s: it was forwarded before."},
    {kMsgNullSender, "Message #%d from mailbox '%s' on %s goes with the null sender: %s."},
    {kMsgSenderRefused,
     "%s refused the sender %s of message #%d from mailbox '%s' on %s for good; it goes again "
     "with the null sender."},
    {kMsgMailboxUnreachable, "Mailbox '%s' on %s port %d could not be reached: %s"},
    {kMsgDestinationUnreachable,
     "Destination '%s' on %s port %d of mailbox '%s' could not be reached: %s"},
    {kMsgNoDestination,
     "Mailbox '%s' on %s port %d forwards to a destination that no longer exists."},
    {kMsgDuplicateMailboxes,
     "Mailboxes %s are one remote mailbox (login '%s' on %s port %d): only '%s' is worked."},
    {kMsgStateGettingToken, "getting an access token for '%s' from %s"},
    {kMsgMessageHeld,
     "Held message #%d (sender: %s) from mailbox '%s' on %s: %s. It stays on the server and is "
     "not tried again; a notice went to %s."},
    {kMsgCannotHold,
     "Message #%d from mailbox '%s' on %s can never go (%s), but it cannot be held: the server "
     "gives no unique ids (UIDL) to remember it by, so it is tried again at every pass."},
    {kMsgNoticeFailed,
     "The notice of message #%d from mailbox '%s' on %s could not go to %s (%s); the message is "
     "not held and is tried again at the next pass."},
    {kMsgRoutedWithoutId,
     "Message #%d from mailbox '%s' on %s was accepted by %s but not by all its destinations; "
     "its server gives no unique ids to remember that by, so the next pass sends it to every one "
     "of them again."},
    {kMsgMessageKept, "Kept message #%d (sender: %s) on mailbox '%s' on %s."},
    {kMsgKeepWithoutIds,
     "Mailbox '%s' on %s cannot leave messages on the server: the server gives no unique ids "
     "(UIDL), so each message is deleted once forwarded."},
    {kMsgKeptWithoutIds,
     "Mailbox '%s' on %s: the server gave no unique id for %d message(s); they stay on the "
     "server untouched, since they may be messages forwarded before."},
}};

std::string LoadResString(unsigned id) {
  for (const TStringTableEntry& entry : StringTable)
    if (entry.Id == id) return entry.Text;
  return {};
}

std::string FormatText(std::string_view pattern, const std::vector<TFormatArg>& args) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      out += pattern[i];
      continue;
    }
    if (++i == pattern.size()) throw std::invalid_argument("a lone '%' ends the text");
    const char kind = pattern[i];
    if (kind == '%') {
      out += '%';
      continue;
    }
    if (next == args.size()) throw std::invalid_argument("too few arguments for the text");
    const TFormatArg& arg = args[next++];
    if (kind == 's' && std::holds_alternative<std::string_view>(arg))
      out += std::get<std::string_view>(arg);
    else if (kind == 'd' && std::holds_alternative<long long>(arg))
      out += std::to_string(std::get<long long>(arg));
    else
      throw std::invalid_argument(std::string("argument does not match placeholder %") + kind);
  }
  if (next != args.size()) throw std::invalid_argument("too many arguments for the text");
  return out;
}

}  // namespace kestrin
