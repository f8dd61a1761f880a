// The account dialogs' checks, written once for the window's dialogs and for kestrinctl: which
// field a mailbox or destination lacks, which text is too long for the stored form, which OAuth
// 2.0 field is missing, the sentence each refusal shows, and the standard port of each security
// mode.
//
// CheckCredentials(login, password, changed): a login, or a password the user gave (changed),
//   longer than the stored form keeps (kMaxStoredTextBytes of common/u_Security.h).
// CheckPOP3Fields(...) / CheckSMTPFields(...): the first check of the mailbox or destination
//   dialog that fails, in the order of its fields; needs_password says whether the account logs
//   in with a password (not under OAuth 2.0).
// CheckOAuthFields(...): the login the token is for, a custom provider's https endpoints, the
//   client id, a client secret too long to store, and last whether a sign-in is there.
// POP3CheckText / SMTPCheckText / OAuthCheckText / CredentialsTooLongText: the sentence the
//   dialog's box shows for a check (empty for Ok); POP3CheckCaption / SMTPCheckCaption: its
//   caption ("Data incomplete" / "Incomplete data", or "Data too long").
// CheckKeepFields(keep): a mailbox's Keep numbers out of their range (0 to kMaxDeleteAfterDays
//   days, 0 to kMaxDeleteLargerThan KB); KeepCheckText says which, under kKeepCheckCaption.
// PinNeedsTls(fingerprint, security): a fingerprint is stored but Security None is chosen, so the
//   pin would never be checked (a certificate is checked only over TLS); the dialogs ask
//   kPinNeedsTlsText and kPinNeedsTlsQuestion under kPinNeedsTlsCaption.
// IsHttpsUrl(text): an absolute https address with a host (libcurl's URL parser).
// ProposedPort(ports, from, to, port): the port a change of security mode proposes: the new
//   mode's standard port while the port is still the old mode's; a port chosen stays.
// CheckRouting(routing, destinations): the first rule of a mailbox's routing table that the
//   mailbox dialog's Routing... and kestrinctl refuse: an Address that is neither an address nor
//   "@domain" (IsRouteAddress), a Destination that is none of `destinations`, the same Address
//   twice (letter case aside), or a RecipientHeaders that names no header or holds a character
//   no header name has; RoutingCheckText the sentence (kRoutingCaption its caption), naming the
//   rule's address.
// NoticeAddressAcceptable(address): a mailbox's NoticeAddress is empty (the destination's own
//   address) or one mailbox as SMTP's envelope takes it (IsMailbox), so that the notice of a held
//   message can go; kNoticeAddressText is the refusal's sentence, under kNoticeAddressCaption.
// CheckProtocolServer(protocol, server, security): a destination's server and its protocol
//   together: a socket path (IsSocketPath) only for LMTP, and then a path the system can connect
//   to (SocketPathProblem) and no TLS (a socket is local; no certificate names a path);
//   ProtocolCheckText says why. ProtocolPort(from, to, security, port): the port a change of
//   protocol proposes, kLMTPPort for LMTP while the port is SMTP's standard for the security
//   mode, and back.
// Pure functions; raise nothing; any thread.
#pragma once

#include <array>
#include <string>

#include "common/u_Accounts.h"

namespace kestrin {

inline constexpr char kDataTooLong[] = "Data too long";
inline constexpr char kNoPasswordText[] = "No password provided. Is it correct?";
inline constexpr char kPinNeedsTlsCaption[] = "Pin needs TLS";
inline constexpr char kPinNeedsTlsText[] =
    "This account trusts only the server certificate with its stored fingerprint, but a "
    "certificate is checked only over TLS: with Security None the fingerprint is not used.";
inline constexpr char kPinNeedsTlsQuestion[] = "Save the account with Security None all the same?";

inline constexpr char kNoticeAddressCaption[] = "Notice address";
inline constexpr char kNoticeAddressText[] =
    "The notice address must be one e-mail address (such as postmaster@example.org), or empty "
    "for the destination's own address.";
bool NoticeAddressAcceptable(const std::string& address);

// The standard port of each mode, indexed by TSecurity's number.
using TStandardPorts = std::array<int, 3>;
inline constexpr TStandardPorts kPOP3Ports = {110, 110, 995};
inline constexpr TStandardPorts kSMTPPorts = {25, 587, 465};

int ProposedPort(const TStandardPorts& ports, TSecurity from, TSecurity to, int port);

// LMTP has no well-known port (it is never offered to the world); 24 is the one its servers use.
inline constexpr int kLMTPPort = 24;
enum class TProtocolCheck { Ok, UnknownProtocol, PathNeedsLmtp, BadPath, PathWithTls };
TProtocolCheck CheckProtocolServer(TDeliveryProtocol protocol, const std::string& server,
                                   TSecurity security);
std::string ProtocolCheckText(TProtocolCheck check, const std::string& server);
int ProtocolPort(TDeliveryProtocol from, TDeliveryProtocol to, TSecurity security, int port);

enum class TCredentialCheck { Ok, LoginTooLong, PasswordTooLong };
enum class TPOP3Check {
  Ok,
  Name,
  Server,
  Login,
  Destination,
  LoginTooLong,
  PasswordTooLong,
  NoPassword
};
enum class TSMTPCheck { Ok, Name, EMail, Server, LoginTooLong, PasswordTooLong, NoPassword };
enum class TOAuthCheck { Ok, Login, AuthorizeUrl, TokenUrl, ClientId, SecretTooLong, NotSignedIn };

TCredentialCheck CheckCredentials(const std::string& login, const std::string& password,
                                  bool password_changed);
std::string CredentialsTooLongText(TCredentialCheck check);

TPOP3Check CheckPOP3Fields(const std::string& name, const std::string& server,
                           const std::string& login, bool has_destination,
                           const std::string& password, bool password_changed, bool needs_password);
std::string POP3CheckText(TPOP3Check check);
std::string POP3CheckCaption(TPOP3Check check);

TSMTPCheck CheckSMTPFields(const std::string& name, const std::string& email,
                           const std::string& server, const std::string& login,
                           const std::string& password, bool password_changed, bool needs_password);
std::string SMTPCheckText(TSMTPCheck check);
std::string SMTPCheckCaption(TSMTPCheck check);

inline constexpr char kKeepCheckCaption[] = "Invalid value";
enum class TKeepCheck { Ok, DaysOutOfRange, SizeOutOfRange };
TKeepCheck CheckKeepFields(const TKeepOnServer& keep);
std::string KeepCheckText(TKeepCheck check);

bool PinNeedsTls(const std::string& fingerprint, TSecurity security);
bool IsHttpsUrl(const std::string& text);
TOAuthCheck CheckOAuthFields(const std::string& login, TOAuthProvider provider,
                             const std::string& authorize_url, const std::string& token_url,
                             const std::string& client_id, const std::string& secret,
                             bool secret_changed, bool signed_in);
std::string OAuthCheckText(TOAuthCheck check);

inline constexpr char kRoutingCaption[] = "Routing";
enum class TRoutingCheck { Ok, Address, Destination, Twice, Headers };
struct TRoutingProblem {
  TRoutingCheck Check = TRoutingCheck::Ok;
  std::string Address;  // the rule's
};
TRoutingProblem CheckRouting(const TRouting& routing, const TSMTPAccounts& destinations);
std::string RoutingCheckText(const TRoutingProblem& problem);

}  // namespace kestrin
