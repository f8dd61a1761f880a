/*
 * Reads the bracketed code out of a POP3 error reply and turns a failed login into an exception
 * whose class and text fit that code. ClassifiedRefusal rethrows the failure to see its type,
 * hands the reply text to Pop3ResponseCode and builds the new exception around the mailbox's name.
 * A failure it has no class for comes back as the same pointer, and no state is kept between
 * calls.
 */
#include "service/mail/u_Pop3Refusals.h"

#include <strings.h>

#include <string_view>

namespace kestrin {

namespace {

// The sizes are compared first because strncasecmp is bounded by a's length alone and a view need
// not end in a null.
bool SameCode(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The mailbox as the texts name it: its name, login and server.
std::string MailboxName(const TPOP3Account& mailbox) {
  return "mailbox '" + mailbox.Name + "' (" + mailbox.Login + " on " + mailbox.Server + ")";
}

}  // namespace

TPop3Code Pop3ResponseCode(const std::string& reply) {
  std::string_view rest(reply);
  if (rest.size() < 4 || !SameCode(rest.substr(0, 4), "-ERR")) return TPop3Code::None;
  rest.remove_prefix(4);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (rest.empty() || rest.front() != '[') return TPop3Code::None;
  const std::size_t end = rest.find(']');
  if (end == std::string_view::npos) return TPop3Code::None;
  std::string_view code = rest.substr(1, end - 1);
  // A code's first two levels decide: a further level only refines them.
  const std::size_t first = code.find('/');
  const std::string_view top = code.substr(0, first);
  const std::string_view second =
      first == std::string_view::npos ? std::string_view() : code.substr(first + 1);
  // For "SYS/TEMP/QUOTA" top is "SYS", second is "TEMP/QUOTA" and sub is "TEMP"; a bare "SYS"
  // leaves sub empty and so ends as None.
  const std::string_view sub = second.substr(0, second.find('/'));
  if (SameCode(top, "IN-USE")) return TPop3Code::InUse;
  if (SameCode(top, "LOGIN-DELAY")) return TPop3Code::LoginDelay;
  if (SameCode(top, "AUTH")) return TPop3Code::Auth;
  if (SameCode(top, "SYS") && SameCode(sub, "TEMP")) return TPop3Code::SysTemp;
  if (SameCode(top, "SYS") && SameCode(sub, "PERM")) return TPop3Code::SysPerm;
  return TPop3Code::None;
}

std::exception_ptr ClassifiedRefusal(std::exception_ptr failure, const TPOP3Account& mailbox) {
  try {
    // An exception_ptr shows its type only when rethrown, and it must not be null here.
    std::rethrow_exception(failure);
  } catch (const EProtocolError& refused) {
    const std::string reply = refused.what();
    switch (Pop3ResponseCode(reply)) {
      case TPop3Code::SysTemp:
        return std::make_exception_ptr(ETemporaryRefusal(
            "POP3",
            "The server cannot serve " + MailboxName(mailbox) +
                " for now; it is tried again at the next pass. The server answered: " + reply,
            refused.ErrorCode));
      case TPop3Code::SysPerm:
        return std::make_exception_ptr(
            EPermanentRefusal("The server refuses " + MailboxName(mailbox) +
                              " for a reason that does not pass by itself; its provider must "
                              "mend it. The server answered: " +
                              reply));
      case TPop3Code::Auth:
        return std::make_exception_ptr(ELoginRefused(
            "The server refused the login of " + MailboxName(mailbox) +
            ": check the account's login and password, its OAuth 2.0 sign-in, or whether the "
            "server wants TLS (Security). The server answered: " +
            reply));
      // Also reached by InUse and LoginDelay, which keep their original type and text.
      default:
        return failure;
    }
  } catch (...) {
    return failure;
  }
}

}  // namespace kestrin
