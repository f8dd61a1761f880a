/*
 * Checks the settings of mail accounts and mail routes and words the outcome for the user. Each
 * check tests its fields in a fixed order and returns the first problem as an enum value, which a
 * matching function turns into a message, with an empty string for Ok. Login and password lengths
 * go through one shared check, whose result the POP3 and SMTP checks translate into their own
 * enums. Two further functions move a port along when the security or the protocol changes, but
 * only while it is still a standard one. Nothing is stored between calls.
 */
#include "service/connect/u_AccountChecks.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "common/u_Security.h"
#include "common/u_SetupKeys.h"
#include "service/net/ip_misc.h"

namespace kestrin {

namespace {

// The POP3 caption; the SMTP one below has its words the other way round, so merging the two would
// change a caption.
constexpr char kDataIncomplete[] = "Data incomplete";
constexpr char kIncompleteData[] = "Incomplete data";

// Counts bytes, not characters, so non-ASCII text reaches the limit sooner; a text of exactly the
// limit still passes.
bool TooLong(const std::string& text) { return text.size() > kMaxStoredTextBytes; }

// Lets a unique_ptr own the curl handle, so that every return of IsHttpsUrl frees it.
struct TUrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The text of one part of a parsed address; empty when it has none.
std::string UrlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  // A part the address lacks makes curl return an error code, which ends up as an empty string
  // here.
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text) return {};
  // Copied first, because curl allocated the text for the caller and it is gone after curl_free.
  std::string value(text);
  curl_free(text);
  return value;
}

}  // namespace

// An empty address is accepted, so the field may be left blank.
bool NoticeAddressAcceptable(const std::string& address) {
  return address.empty() || IsMailbox(address);
}

// Follows a change of security only while the port is the standard one of the old security. If
// `ports` holds 110 for `from` and 995 for `to`, 110 becomes 995, while a port of 1110 is kept.
int ProposedPort(const TStandardPorts& ports, TSecurity from, TSecurity to, int port) {
  // Must come before the lookups: both values index the table, and an unknown one would read
  // outside it.
  if (!IsKnownSecurity(from) || !IsKnownSecurity(to)) return port;
  if (port != ports[static_cast<int>(from)]) return port;
  return ports[static_cast<int>(to)];
}

// Apart from an unknown protocol, only socket paths can fail here; any other server text is Ok
// with every known protocol and any security.
TProtocolCheck CheckProtocolServer(TDeliveryProtocol protocol, const std::string& server,
                                   TSecurity security) {
  if (!IsKnownProtocol(protocol)) return TProtocolCheck::UnknownProtocol;
  if (!IsSocketPath(server)) return TProtocolCheck::Ok;
  if (protocol != TDeliveryProtocol::Lmtp) return TProtocolCheck::PathNeedsLmtp;
  // SocketPathProblem returns the reason as text, empty when the path can be used.
  if (!SocketPathProblem(server).empty()) return TProtocolCheck::BadPath;
  if (security != TSecurity::None) return TProtocolCheck::PathWithTls;
  return TProtocolCheck::Ok;
}

// Needs the same `server` that was checked, because the reason for a bad path is not kept in the
// enum but worked out again.
std::string ProtocolCheckText(TProtocolCheck check, const std::string& server) {
  switch (check) {
    case TProtocolCheck::Ok:
      break;
    case TProtocolCheck::UnknownProtocol:
      return "Please choose SMTP or LMTP.";
    case TProtocolCheck::PathNeedsLmtp:
      return "A socket path is a server only for LMTP: choose LMTP, or give the SMTP server's "
             "address.";
    case TProtocolCheck::BadPath:
      return "The socket path cannot be used: " + SocketPathProblem(server) + ".";
    case TProtocolCheck::PathWithTls:
      return "A local socket is reached without TLS: choose Security None for a socket path.";
  }
  return {};
}

// Swaps one standard port for the other when the protocol changes. If the SMTP table gives 25 for
// `security`, a change to LMTP turns 25 into kLMTPPort and leaves 2525 alone; the change back
// restores 25. LMTP has one port whatever the security.
int ProtocolPort(TDeliveryProtocol from, TDeliveryProtocol to, TSecurity security, int port) {
  if (!IsKnownSecurity(security) || from == to) return port;
  const int smtp = kSMTPPorts[static_cast<int>(security)];
  if (to == TDeliveryProtocol::Lmtp && port == smtp) return kLMTPPort;
  if (to == TDeliveryProtocol::Smtp && port == kLMTPPort) return smtp;
  return port;
}

// The login is measured each time, the password only when it was changed, so the length of an
// unchanged one cannot fail the check.
TCredentialCheck CheckCredentials(const std::string& login, const std::string& password,
                                  bool password_changed) {
  if (TooLong(login)) return TCredentialCheck::LoginTooLong;
  if (password_changed && TooLong(password)) return TCredentialCheck::PasswordTooLong;
  return TCredentialCheck::Ok;
}

// Call it only for a problem: every value other than LoginTooLong is worded as the password's.
std::string CredentialsTooLongText(TCredentialCheck check) {
  return std::string("The ") + (check == TCredentialCheck::LoginTooLong ? "login" : "password") +
         " is too long: at most " + std::to_string(kMaxStoredTextBytes) + " bytes can be stored.";
}

// NoPassword is tested last, so a caller that gets it knows that the other fields have passed.
TPOP3Check CheckPOP3Fields(const std::string& name, const std::string& server,
                           const std::string& login, bool has_destination,
                           const std::string& password, bool password_changed,
                           bool needs_password) {
  if (name.empty()) return TPOP3Check::Name;
  if (server.empty()) return TPOP3Check::Server;
  if (login.empty()) return TPOP3Check::Login;
  if (!has_destination) return TPOP3Check::Destination;
  // Translates the shared result into this enum; Ok leaves the switch and goes on to the test for
  // a missing password.
  switch (CheckCredentials(login, password, password_changed)) {
    case TCredentialCheck::LoginTooLong:
      return TPOP3Check::LoginTooLong;
    case TCredentialCheck::PasswordTooLong:
      return TPOP3Check::PasswordTooLong;
    case TCredentialCheck::Ok:
      break;
  }
  if (needs_password && password.empty()) return TPOP3Check::NoPassword;
  return TPOP3Check::Ok;
}

std::string POP3CheckText(TPOP3Check check) {
  switch (check) {
    case TPOP3Check::Ok:
      break;
    case TPOP3Check::Name:
      return "Please provide name for this POP3 mailbox.";
    case TPOP3Check::Server:
      return "Please provide address of POP3 server.";
    case TPOP3Check::Login:
      return "Please provide login used for access to this mailbox.";
    case TPOP3Check::Destination:
      return "Please select SMTP address to forward mail to.";
    case TPOP3Check::LoginTooLong:
      return CredentialsTooLongText(TCredentialCheck::LoginTooLong);
    case TPOP3Check::PasswordTooLong:
      return CredentialsTooLongText(TCredentialCheck::PasswordTooLong);
    case TPOP3Check::NoPassword:
      return kNoPasswordText;
  }
  return {};
}

// Both limits are themselves allowed, and so is 0, which switches the rule off. When both values
// are out of range, only the days are reported.
TKeepCheck CheckKeepFields(const TKeepOnServer& keep) {
  if (keep.DeleteAfterDays < 0 || keep.DeleteAfterDays > kMaxDeleteAfterDays)
    return TKeepCheck::DaysOutOfRange;
  if (keep.DeleteLargerThan < 0 || keep.DeleteLargerThan > kMaxDeleteLargerThan)
    return TKeepCheck::SizeOutOfRange;
  return TKeepCheck::Ok;
}

std::string KeepCheckText(TKeepCheck check) {
  switch (check) {
    case TKeepCheck::Ok:
      break;
    case TKeepCheck::DaysOutOfRange:
      return "Please give the days after which kept messages are deleted as 0 (never) to " +
             std::to_string(kMaxDeleteAfterDays) + ".";
    case TKeepCheck::SizeOutOfRange:
      return "Please give the size above which messages are deleted as 0 (none) to " +
             std::to_string(kMaxDeleteLargerThan) + " KB.";
  }
  return {};
}

// Everything except the two length problems gets the "incomplete" caption, a missing password
// included.
std::string POP3CheckCaption(TPOP3Check check) {
  return check == TPOP3Check::LoginTooLong || check == TPOP3Check::PasswordTooLong
             ? kDataTooLong
             : kDataIncomplete;
}

// Unlike for POP3, the login may be empty here, which also drops the demand for a password.
TSMTPCheck CheckSMTPFields(const std::string& name, const std::string& email,
                           const std::string& server, const std::string& login,
                           const std::string& password, bool password_changed,
                           bool needs_password) {
  if (name.empty()) return TSMTPCheck::Name;
  if (email.find('@') == std::string::npos) return TSMTPCheck::EMail;
  if (server.empty()) return TSMTPCheck::Server;
  switch (CheckCredentials(login, password, password_changed)) {
    case TCredentialCheck::LoginTooLong:
      return TSMTPCheck::LoginTooLong;
    case TCredentialCheck::PasswordTooLong:
      return TSMTPCheck::PasswordTooLong;
    case TCredentialCheck::Ok:
      break;
  }
  // Without a login nothing is sent, so an empty password needs no question then.
  if (needs_password && !login.empty() && password.empty()) return TSMTPCheck::NoPassword;
  return TSMTPCheck::Ok;
}

std::string SMTPCheckText(TSMTPCheck check) {
  switch (check) {
    case TSMTPCheck::Ok:
      break;
    case TSMTPCheck::Name:
      return "Please provide name for this SMTP account.";
    case TSMTPCheck::EMail:
      return "Please provide valid e-mail address.";
    case TSMTPCheck::Server:
      return "Please provide address of SMTP server.";
    case TSMTPCheck::LoginTooLong:
      return CredentialsTooLongText(TCredentialCheck::LoginTooLong);
    case TSMTPCheck::PasswordTooLong:
      return CredentialsTooLongText(TCredentialCheck::PasswordTooLong);
    case TSMTPCheck::NoPassword:
      return kNoPasswordText;
  }
  return {};
}

std::string SMTPCheckCaption(TSMTPCheck check) {
  return check == TSMTPCheck::LoginTooLong || check == TSMTPCheck::PasswordTooLong
             ? kDataTooLong
             : kIncompleteData;
}

// Without TLS the server presents no certificate, so there would be nothing to compare the
// fingerprint with.
bool PinNeedsTls(const std::string& fingerprint, TSecurity security) {
  return !fingerprint.empty() && security == TSecurity::None;
}

bool IsHttpsUrl(const std::string& text) {
  const std::unique_ptr<CURLU, TUrlFree> url(curl_url());
  // curl_url gives null when memory runs out, which counts as not acceptable. Blanks and line
  // breaks are refused before curl parses the text.
  if (!url || text.find_first_of(" \t\r\n") != std::string::npos) return false;
  // No default scheme is guessed: the address must say https itself.
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  return UrlPart(url.get(), CURLUPART_SCHEME) == "https" &&
         !UrlPart(url.get(), CURLUPART_HOST).empty();
}

TOAuthCheck CheckOAuthFields(const std::string& login, TOAuthProvider provider,
                             const std::string& authorize_url, const std::string& token_url,
                             const std::string& client_id, const std::string& secret,
                             bool secret_changed, bool signed_in) {
  if (login.empty()) return TOAuthCheck::Login;
  // The two addresses matter only for a custom provider; for any other they are ignored, whatever
  // they hold.
  if (provider == TOAuthProvider::Custom) {
    if (!IsHttpsUrl(authorize_url)) return TOAuthCheck::AuthorizeUrl;
    if (!IsHttpsUrl(token_url)) return TOAuthCheck::TokenUrl;
  }
  if (client_id.empty()) return TOAuthCheck::ClientId;
  // An empty secret passes, and an unchanged one is not measured.
  if (secret_changed && TooLong(secret)) return TOAuthCheck::SecretTooLong;
  // Comes last because its message asks whether to save all the same; the question must not hide a
  // problem in another field.
  if (!signed_in) return TOAuthCheck::NotSignedIn;
  return TOAuthCheck::Ok;
}

std::string OAuthCheckText(TOAuthCheck check) {
  switch (check) {
    case TOAuthCheck::Ok:
      break;
    case TOAuthCheck::Login:
      return "Please provide the login the sign-in is for.";
    case TOAuthCheck::AuthorizeUrl:
      return "Please provide the authorization URL (an https address).";
    case TOAuthCheck::TokenUrl:
      return "Please provide the token URL (an https address).";
    case TOAuthCheck::ClientId:
      return "Please provide the client id of the application registered with the provider.";
    case TOAuthCheck::SecretTooLong:
      return "The client secret is too long: at most " + std::to_string(kMaxStoredTextBytes) +
             " bytes can be stored.";
    case TOAuthCheck::NotSignedIn:
      return "Not signed in: the service cannot log in to this account until you sign in. Save "
             "it all the same?";
  }
  return {};
}

// Goes through the routes in order and stops at the first problem; the headers are looked at only
// when all routes pass.
TRoutingProblem CheckRouting(const TRouting& routing, const TSMTPAccounts& destinations) {
  for (std::size_t n = 0; n < routing.Routes.size(); ++n) {
    const TRoute& route = routing.Routes[n];
    if (!IsRouteAddress(route.Address)) return {TRoutingCheck::Address, route.Address};
    if (!destinations.FindByKey(route.Destination))
      return {TRoutingCheck::Destination, route.Address};
    // Compares each route with the earlier ones only, so a pair is met once, at its second member:
    // for routes A, B, A the match is found at n = 2, m = 0.
    for (std::size_t m = 0; m < n; ++m)
      if (SameAccountKey(routing.Routes[m].Address, route.Address))
        return {TRoutingCheck::Twice, route.Address};
  }
  // A header's name is printable ASCII without a colon (RFC 5322); the list is split at blanks
  // and commas.
  const bool named = !RecipientHeaderNames(routing).empty() &&
                     std::all_of(routing.Headers.begin(), routing.Headers.end(), [](char c) {
                       // Bytes from 0x80 up fail whether char is signed (negative, so below the
                       // blank) or unsigned (above 0x7f). Tabs fail too, so "Delivered-To,
                       // X-Original-To" passes and "To:" does not. An empty text would pass this
                       // test, which is why the list of names is checked as well.
                       return (c > ' ' && c < 0x7f && c != ':') || c == ' ' || c == ',';
                     });
  if (!named) return {TRoutingCheck::Headers, {}};
  return {};
}

// The address is used for the three route problems; for Headers it is empty and not shown.
std::string RoutingCheckText(const TRoutingProblem& problem) {
  switch (problem.Check) {
    case TRoutingCheck::Ok:
      break;
    case TRoutingCheck::Address:
      return "The route \"" + problem.Address +
             "\" names no address: give an address (name@example.org) or @ and a domain "
             "(@example.org).";
    case TRoutingCheck::Destination:
      return "The route for " + problem.Address +
             " sends mail to a destination that does not exist.";
    case TRoutingCheck::Twice:
      return "There are two routes for " + problem.Address + ": keep one of them.";
    case TRoutingCheck::Headers:
      return "Please name the headers that hold the recipients, separated by spaces "
             "(for example Delivered-To X-Original-To).";
  }
  return {};
}

}  // namespace kestrin
