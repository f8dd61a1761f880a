// Routing by recipient: a mailbox shared by many people, each message sent to the destinations
// its recipients' addresses name.
//
// TRoute: one rule of a mailbox's table: Address (a whole address, or "@domain" for every
//   address of that domain; compared without letter case), Destination (the Key of the
//   destination account it goes to) and Rewrite (the recipient is replaced by the destination's
//   E-mail; otherwise the recipient's own address is kept in RCPT TO).
// TRouting: a mailbox's routing values (RouteByRecipient, RecipientHeaders, RecipientFromToCc and
//   the table), part of TPOP3Account. LoadRouting / SaveRouting read and write them in the
//   account's open key: each value only when it differs from its default, the table as the
//   subkey "Routes" (one subkey per rule, named by its position), removed when empty, so that a
//   mailbox that routes nothing is stored exactly as before.
// RecipientHeaderNames(routing): the names RecipientHeaders lists, in order (the default's when it
//   lists none).
// WantedHeader(line, routing): whether a header line is one the routing reads (a recipient header,
//   or To/Cc when RecipientFromToCc): the summaries keep those lines.
// FindRecipients(lines, routing, cut): the recipients a message's header lines name (folded lines
//   joined): every address of every occurrence of the first header of RecipientHeaderNames that
//   the message has (a plain one only, as IsRouteAddress takes it: it goes into RCPT TO); To and Cc
//   only when allowed and none of those is there. Each address once (letter case aside), in the
//   order found. More than kMaxRoutedRecipients, or lines that were cut short (`cut`: the summary
//   kept no more than kMaxKeptHeaders bytes of them, service/net/pop3.h), give TooMany: the message
//   then goes to the default destination, as one without recipients does.
// RouteMessage(lines, cut, mailbox, destinations): the deliveries of one message: for each
// destination
//   its RCPT TO addresses. A recipient goes where its exact address rule says, else where its
//   domain's rule says (the first rule of a kind that matches); one that matches nothing, or a
//   message whose recipients are not found, goes to the mailbox's ForwardTo destination, at that
//   destination's E-mail. A rule whose destination is not in `destinations` counts as no rule.
//   Deliveries are in the order of their first recipient; nothing is ever dropped.
// SameDestinationServer(a, b): two destinations reached over one SMTP session: the same server
//   (as a user writes it), port, security, login and protocol (SMTP or LMTP); the job sends one
//   transaction to each such server with every recipient of its destinations.
// RoutesText(routing): the table in one line, as the window's merge and kestrinctl show it.
// Plain functions and values; no function raises but the store's writes (ERegistryException).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin {

class TSafeRegistry;
class TPOP3Account;
class TSMTPAccount;
template <class T>
class TAccountList;

// The headers a receiving server writes with the envelope's recipient, read in this order unless
// the mailbox names others.
inline constexpr char kDefRecipientHeaders[] =
    "Delivered-To X-Original-To Envelope-To X-Envelope-To";
// The most recipients one message is routed by: SMTP servers take at least 100 RCPT TO in one
// transaction, and a hostile header with thousands of addresses must not make thousands of
// commands. Beyond it the whole message goes to the default destination.
inline constexpr std::size_t kMaxRoutedRecipients = 100;

struct TRoute {
  std::string Address;
  std::string Destination;
  bool Rewrite = false;
  bool operator==(const TRoute&) const = default;
};

struct TRouting {
  bool ByRecipient = false;
  std::string Headers = kDefRecipientHeaders;
  bool FromToCc = false;
  std::vector<TRoute> Routes;
  bool operator==(const TRouting&) const = default;
};

void LoadRouting(TSafeRegistry& registry, TRouting& routing);
void SaveRouting(TSafeRegistry& registry, const TRouting& routing);

std::vector<std::string> RecipientHeaderNames(const TRouting& routing);
bool WantedHeader(std::string_view line, const TRouting& routing);

struct TFoundRecipients {
  std::vector<std::string> Addresses;
  // The header they were read from ("" when none was found).
  std::string Header;
  bool TooMany = false;
};
TFoundRecipients FindRecipients(const std::vector<std::string>& lines, const TRouting& routing,
                                bool cut = false);

struct TDelivery {
  TSMTPAccount* Destination = nullptr;
  std::vector<std::string> Recipients;
};
std::vector<TDelivery> RouteMessage(const std::vector<std::string>& lines, bool cut,
                                    const TPOP3Account& mailbox,
                                    const TAccountList<TSMTPAccount>& destinations);

// The same as RouteMessage for headers pasted as text (lines ended by LF or CR LF; the headers
// end at the first empty line), or for one address typed alone.
std::vector<TDelivery> RouteHeaderText(std::string_view text, const TPOP3Account& mailbox,
                                       const TAccountList<TSMTPAccount>& destinations);

// Whether a rule's Address is one the table takes: an address with one "@" and something on
// both sides, or "@" and a domain; no spaces, no control characters, no angle brackets.
bool IsRouteAddress(std::string_view address);

bool SameDestinationServer(const TSMTPAccount& a, const TSMTPAccount& b);

// Where the deliveries go, in words, as the window's test field and kestrinctl's route test say
// it: "This message would go to Relay A (alice@example.org, bob@example.org) and Relay B
// (carol@example.org)."
std::string DeliveriesText(const std::vector<TDelivery>& deliveries);

// The table as one line a person reads: "a@example.org -> KEY, @example.net -> KEY (rewrite)";
// "none" for an empty one.
std::string RoutesText(const TRouting& routing);

}  // namespace kestrin
