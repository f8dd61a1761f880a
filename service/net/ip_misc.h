// Address and date helpers of the mail clients and the transfer job: host names to IPv4 and
// IPv6 addresses and back, the local host's name, e-mail addresses taken out of header text, and
// dates in the form mail headers use.
//
//   ResolveHost(name)        -> IPv4 address in network byte order, kAddressNone on failure
//   AddressToName(address)   -> host name from a reverse lookup, else the dotted text
//   AddressToText(address)   -> dotted decimal text
//   ResolveAddresses(name)   -> every IPv4 and IPv6 address of a name, in the resolver's order
//   AddressToText/AddressToName of a socket address -> the same for either family
//   AddressLiteral(address)  -> "127.0.0.1" or "IPv6:2001:db8::1", as a mail address literal
//   WithoutBrackets(name)    -> "[::1]" as "::1"
//   LocalHostName()          -> the local host's official name (see below)
//   Rfc822Date(date)         -> "Sat, 5 Jun 2004 14:03:09 +0200" for a local date-time
//   TimeZoneBias()           -> UTC minus local time now, in minutes (east of Greenwich < 0)
//   TimeZoneText()           -> "GMT" or "+hhmm" / "-hhmm" for the offset now in force
//   ZeroPad(value, width)    -> decimal text padded with leading zeros
//   PosN(pattern, text, n)   -> 1-based position of the n-th occurrence (see below)
//   ExtractAddress(text, n)  -> the address around the n-th at sign, or empty
//   IsMailbox(address)       -> whether the text is one mailbox that may stand in MAIL FROM
//   IsSocketPath(server)     -> whether a server name is the path of a local (Unix) socket
//   SocketPathProblem(path)  -> why a socket path cannot be connected to, or empty
//
// None of these raise. Lookups go through getaddrinfo/getnameinfo, which keep no shared
// state, so every function may be called from any number of threads at once.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/date_time.h"

namespace kestrin {

// The failure value of ResolveHost; 255.255.255.255 reads the same and so cannot be used.
inline constexpr std::uint32_t kAddressNone = 0xFFFFFFFFu;

// Dotted text by the classic inet_aton rules (one to four parts, each decimal, octal or
// hexadecimal) is converted without a lookup; anything else is looked up and the first IPv4
// address of the answer is returned.
std::uint32_t ResolveHost(const std::string& name);
std::string AddressToName(std::uint32_t address);
std::string AddressToText(std::uint32_t address);

// The addresses to connect to for a server name: IPv4 dotted text by the rules of ResolveHost, an
// address literal with or without brackets ("::1", "[::1]", "[127.0.0.1]"), or a name looked up for
// both families, in the order the resolver gives. Empty when there is none.
std::vector<sockaddr_storage> ResolveAddresses(const std::string& name);
// The server name as a lookup and a certificate check take it: "[::1]" without its brackets.
std::string WithoutBrackets(const std::string& name);
// Dotted text for IPv4, the compressed form for IPv6 ("2001:db8::1"), the path of a local socket;
// empty for other families.
std::string AddressToText(const sockaddr_storage& address);
// The name of a reverse lookup, else AddressToText.
std::string AddressToName(const sockaddr_storage& address);
// What stands between the brackets of an address literal (RFC 5321): the dotted text for IPv4,
// "IPv6:" and the text for IPv6.
std::string AddressLiteral(const sockaddr_storage& address);

// A server named by an absolute path ("/run/dovecot/lmtp") is reached over the local socket at
// that path instead of TCP; its port is not used.
bool IsSocketPath(std::string_view server);
// The longest socket path the system's address of a local socket holds, its final NUL aside.
std::size_t MaxSocketPath();
// Why `path` cannot name a local socket as written: not absolute, a NUL inside, or longer than
// MaxSocketPath; empty when it can. Whether a socket is there is seen only at connect time.
std::string SocketPathProblem(std::string_view path);

// "127.0.0.1" when the system reports no name; the name as reported when its lookup fails.
std::string LocalHostName();

// `date` is a local time in the stored form (TDateTime). Fractions of a second are dropped. The
// zone is the one in force now, not at `date`.
std::string Rfc822Date(platform::TDateTime date);
int TimeZoneBias();
std::string TimeZoneText();
std::string ZeroPad(int value, int width);

// n > 0: start of the n-th occurrence from the left, overlapping occurrences counted; with
// fewer occurrences, the text's length plus the number missing. n = 0: 0. n < 0: start of the
// |n|-th occurrence from the right, 0 when there are fewer. An empty pattern never occurs.
int PosN(const std::string& pattern, const std::string& text, int n);

// The n-th at sign (PosN rules) and the characters around it up to a space, "," or ";", with
// leading '"', '(' and '<' and trailing '"', ')' and '>' taken off.
std::string ExtractAddress(const std::string& text, int n);

// Whether `address` is exactly one mailbox as SMTP's envelope takes it: a dot-string or a quoted
// local part (no blanks inside), "@", and a domain of letters, digits and hyphens in dotted
// labels or an address literal in brackets; within the lengths SMTP sets (64 for the local part,
// 255 for the domain, 254 in all). Nothing else: no blank, control character, angle bracket or
// parameter, no byte beyond ASCII. Header text is anyone's, and MAIL FROM must carry no more
// than the address.
bool IsMailbox(std::string_view address);

}  // namespace kestrin
