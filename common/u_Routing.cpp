#include "common/u_Routing.h"

#include <algorithm>
#include <cctype>

#include "common/u_Accounts.h"
#include "common/u_Registry.h"
#include "common/u_SetupKeys.h"

namespace kestrin {

namespace {

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool SameText(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return Lower(x) == Lower(y); });
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (IsBlank(text.front()) || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (IsBlank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The name of a header line ("Delivered-To" of "Delivered-To: a@b"); empty for a line that
// continues the one before or holds no colon.
std::string_view HeaderName(std::string_view line) {
  if (line.empty() || IsBlank(line.front())) return {};
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  return Trimmed(line.substr(0, colon));
}

// The header lines with their continuation lines joined to them.
std::vector<std::string> Unfolded(const std::vector<std::string>& lines) {
  std::vector<std::string> headers;
  for (const std::string& line : lines) {
    if (!line.empty() && IsBlank(line.front()) && !headers.empty())
      headers.back() += line;
    else
      headers.push_back(line);
  }
  return headers;
}

// The address of one element of an address list: what its last angle brackets hold, else the
// element without comments and blanks; empty when that is no address.
std::string ElementAddress(std::string_view element) {
  std::string bare;
  std::string bracketed;
  bool quoted = false;
  bool in_angle = false;
  bool had_angle = false;
  int comment = 0;
  // A blank between two parts of an address ("x y@example.org") makes it none.
  bool gap = false;
  bool broken = false;
  const auto take = [&gap, &broken](std::string& into, char c) {
    broken = broken || (gap && !into.empty());
    gap = false;
    into += c;
  };
  for (std::size_t i = 0; i < element.size(); ++i) {
    const char c = element[i];
    if (quoted) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        quoted = false;
    } else if (comment > 0) {
      if (c == '\\')
        ++i;
      else if (c == '(')
        ++comment;
      else if (c == ')')
        --comment;
    } else if (in_angle) {
      if (c == '>')
        in_angle = false;
      else if (IsBlank(c))
        gap = true;
      else
        take(bracketed, c);
    } else if (c == '"') {
      quoted = true;
    } else if (c == '(') {
      comment = 1;
    } else if (c == '<') {
      in_angle = had_angle = true;
      bracketed.clear();
      gap = false;
    } else if (IsBlank(c) || c == '\r') {
      gap = true;
    } else if (c == ':' && bare.find('@') == std::string::npos) {
      // A group's name ("friends: a@b, c@d;") stands before its first address.
      bare.clear();
      gap = false;
    } else {
      take(bare, c);
    }
  }
  if (broken) return {};
  std::string address = had_angle ? bracketed : bare;
  if (!address.empty() && address.back() == ';') address.pop_back();
  // A source route ("@relay:user@host") is left aside as servers do. What goes into RCPT TO must
  // be one plain address: a header's bytes come from anyone.
  if (address.empty() || address.front() == '@' || !IsRouteAddress(address)) return {};
  return address;
}

// Every address of a header's value, in order, each once; stops beyond `room`.
void AddressesOf(std::string_view value, std::vector<std::string>& addresses, std::size_t room) {
  bool quoted = false;
  bool in_angle = false;
  int comment = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= value.size(); ++i) {
    const char c = i < value.size() ? value[i] : ',';
    if (quoted) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        quoted = false;
      if (i < value.size()) continue;
    } else if (comment > 0) {
      if (c == '\\')
        ++i;
      else if (c == '(')
        ++comment;
      else if (c == ')')
        --comment;
      if (i < value.size()) continue;
    } else if (c == '"') {
      quoted = true;
      continue;
    } else if (c == '(') {
      comment = 1;
      continue;
    } else if (c == '<') {
      in_angle = true;
    } else if (c == '>') {
      in_angle = false;
    }
    if ((c != ',' && c != ';') || (in_angle && i < value.size())) continue;
    std::string address = ElementAddress(value.substr(start, std::min(i, value.size()) - start));
    start = i + 1;
    in_angle = false;
    if (address.empty()) continue;
    const bool known = std::any_of(addresses.begin(), addresses.end(),
                                   [&](const std::string& had) { return SameText(had, address); });
    if (known) continue;
    if (addresses.size() == room) {
      addresses.push_back(std::move(address));
      return;
    }
    addresses.push_back(std::move(address));
  }
}

// The addresses every occurrence of header `name` gives, at most kMaxRoutedRecipients and one.
std::vector<std::string> HeaderAddresses(const std::vector<std::string>& headers,
                                         std::string_view name) {
  std::vector<std::string> addresses;
  for (const std::string& header : headers) {
    if (!SameText(HeaderName(header), name)) continue;
    AddressesOf(std::string_view(header).substr(header.find(':') + 1), addresses,
                kMaxRoutedRecipients);
    if (addresses.size() > kMaxRoutedRecipients) break;
  }
  return addresses;
}

// The rule a recipient's address matches: its exact address first, else its domain; nullptr when
// none matches, or its destination is not listed.
const TRoute* RouteOf(const std::string& address, const TRouting& routing,
                      const TAccountList<TSMTPAccount>& destinations) {
  const std::string_view domain = std::string_view(address).substr(address.find('@'));
  for (const bool exact : {true, false})
    for (const TRoute& route : routing.Routes)
      if (SameText(route.Address, exact ? std::string_view(address) : domain) &&
          destinations.FindByKey(route.Destination))
        return &route;
  return nullptr;
}

void AddDelivery(std::vector<TDelivery>& deliveries, TSMTPAccount* destination,
                 const std::string& recipient) {
  auto at = std::find_if(deliveries.begin(), deliveries.end(), [&](const TDelivery& delivery) {
    return delivery.Destination == destination;
  });
  if (at == deliveries.end()) at = deliveries.insert(deliveries.end(), {destination, {}});
  const bool known = std::any_of(at->Recipients.begin(), at->Recipients.end(),
                                 [&](const std::string& had) { return SameText(had, recipient); });
  if (!known) at->Recipients.push_back(recipient);
}

std::string RoutesKey(const std::string& account_path) { return account_path + "\\" + kRoutesKey; }

}  // namespace

void LoadRouting(TSafeRegistry& registry, TRouting& routing) {
  routing = TRouting();
  routing.ByRecipient = registry.ReadBoolDef(kValRouteByRecipient, false);
  routing.Headers = registry.ReadStringDef(kValRecipientHeaders, kDefRecipientHeaders);
  if (!registry.ValueExists(kValRecipientHeaders)) routing.Headers = kDefRecipientHeaders;
  routing.FromToCc = registry.ReadBoolDef(kValRecipientFromToCc, false);
  // Read with a registry of its own, so that the account's key stays open as its caller opened it.
  const std::string routes_key = RoutesKey(registry.CurrentPath());
  TSafeRegistry routes(registry.RootKey());
  if (!routes.OpenKeyReadOnly(routes_key)) return;
  std::vector<std::string> names = routes.GetKeyNames();
  // Stored by position; a name that is no number goes last.
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return std::make_pair(a.size(), a) < std::make_pair(b.size(), b);
  });
  for (const std::string& name : names) {
    if (!routes.OpenKeyReadOnly(routes_key + "\\" + name)) continue;
    TRoute route;
    route.Address = routes.ReadStringDef(kValRouteAddress, std::string());
    route.Destination = routes.ReadStringDef(kValRouteDestination, std::string());
    route.Rewrite = routes.ReadBoolDef(kValRouteRewrite, false);
    if (!route.Address.empty() && !route.Destination.empty())
      routing.Routes.push_back(std::move(route));
  }
}

void SaveRouting(TSafeRegistry& registry, const TRouting& routing) {
  const TRouting defaults;
  if (routing.ByRecipient)
    registry.WriteBool(kValRouteByRecipient, true);
  else
    registry.DeleteValue(kValRouteByRecipient);
  if (routing.Headers == defaults.Headers)
    registry.DeleteValue(kValRecipientHeaders);
  else
    registry.WriteString(kValRecipientHeaders, routing.Headers);
  if (routing.FromToCc)
    registry.WriteBool(kValRecipientFromToCc, true);
  else
    registry.DeleteValue(kValRecipientFromToCc);
  const std::string account = registry.CurrentPath();
  registry.DeleteKey(RoutesKey(account));
  for (std::size_t n = 0; n < routing.Routes.size(); ++n) {
    const TRoute& route = routing.Routes[n];
    registry.OpenKey(RoutesKey(account) + "\\" + std::to_string(n + 1), true);
    registry.WriteString(kValRouteAddress, route.Address);
    registry.WriteString(kValRouteDestination, route.Destination);
    if (route.Rewrite) registry.WriteBool(kValRouteRewrite, true);
  }
  registry.OpenKey(account, true);
}

std::vector<std::string> RecipientHeaderNames(const TRouting& routing) {
  std::vector<std::string> names;
  const std::string& list = routing.Headers;
  for (std::size_t at = 0; at < list.size();) {
    const std::size_t start = list.find_first_not_of(" \t,;:", at);
    if (start == std::string::npos) break;
    const std::size_t end = std::min(list.find_first_of(" \t,;:", start), list.size());
    names.push_back(list.substr(start, end - start));
    at = end;
  }
  if (names.empty() && routing.Headers != kDefRecipientHeaders)
    return RecipientHeaderNames(TRouting());
  return names;
}

bool WantedHeader(std::string_view line, const TRouting& routing) {
  const std::string_view name = HeaderName(line);
  if (name.empty()) return false;
  if (routing.FromToCc && (SameText(name, "To") || SameText(name, "Cc"))) return true;
  const std::vector<std::string> names = RecipientHeaderNames(routing);
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& wanted) { return SameText(wanted, name); });
}

TFoundRecipients FindRecipients(const std::vector<std::string>& lines, const TRouting& routing,
                                bool cut) {
  TFoundRecipients found;
  if (cut) {
    found.TooMany = true;
    return found;
  }
  const std::vector<std::string> headers = Unfolded(lines);
  const auto take = [&found](std::vector<std::string> addresses, std::string header) {
    if (addresses.empty()) return false;
    found.Header = std::move(header);
    found.TooMany = addresses.size() > kMaxRoutedRecipients;
    if (!found.TooMany) found.Addresses = std::move(addresses);
    return true;
  };
  for (const std::string& name : RecipientHeaderNames(routing))
    if (take(HeaderAddresses(headers, name), name)) return found;
  if (!routing.FromToCc) return found;
  // To and Cc are read together, as one list.
  std::vector<std::string> addresses = HeaderAddresses(headers, "To");
  for (const std::string& cc : HeaderAddresses(headers, "Cc")) {
    if (addresses.size() > kMaxRoutedRecipients) break;
    if (std::none_of(addresses.begin(), addresses.end(),
                     [&](const std::string& had) { return SameText(had, cc); }))
      addresses.push_back(cc);
  }
  take(std::move(addresses), "To/Cc");
  return found;
}

std::vector<TDelivery> RouteMessage(const std::vector<std::string>& lines, bool cut,
                                    const TPOP3Account& mailbox,
                                    const TAccountList<TSMTPAccount>& destinations) {
  std::vector<TDelivery> deliveries;
  TSMTPAccount* fallback = destinations.FindByKey(mailbox.ForwardTo);
  const std::string fallback_address = fallback ? fallback->EMail : std::string();
  const TFoundRecipients found = FindRecipients(lines, mailbox.Routing, cut);
  for (const std::string& address : found.Addresses) {
    if (const TRoute* route = RouteOf(address, mailbox.Routing, destinations)) {
      TSMTPAccount* destination = destinations.FindByKey(route->Destination);
      AddDelivery(deliveries, destination, route->Rewrite ? destination->EMail : address);
    } else {
      AddDelivery(deliveries, fallback, fallback_address);
    }
  }
  if (deliveries.empty()) AddDelivery(deliveries, fallback, fallback_address);
  return deliveries;
}

std::vector<TDelivery> RouteHeaderText(std::string_view text, const TPOP3Account& mailbox,
                                       const TAccountList<TSMTPAccount>& destinations) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string line(text.substr(at, end - at));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    at = end + 1;
    if (line.empty()) {
      if (!lines.empty()) break;
      continue;
    }
    lines.push_back(std::move(line));
  }
  // One address typed alone is routed as the first recipient header would name it.
  if (lines.size() == 1 && HeaderName(lines.front()).empty()) {
    const std::vector<std::string> names = RecipientHeaderNames(mailbox.Routing);
    lines.front() = (names.empty() ? std::string("Delivered-To") : names.front()) + ": " +
                    std::string(Trimmed(lines.front()));
  }
  return RouteMessage(lines, false, mailbox, destinations);
}

bool IsRouteAddress(std::string_view address) {
  if (address.empty() || address.size() > 254) return false;
  for (const char c : address)
    if (static_cast<unsigned char>(c) <= ' ' || c == '<' || c == '>' || c == ',' || c == '"' ||
        c == 0x7f)
      return false;
  const std::size_t at = address.find('@');
  return at != std::string_view::npos && at + 1 < address.size() &&
         address.find('@', at + 1) == std::string_view::npos;
}

bool SameDestinationServer(const TSMTPAccount& a, const TSMTPAccount& b) {
  return SameText(Trimmed(a.Server), Trimmed(b.Server)) && a.Port == b.Port &&
         a.Security == b.Security && a.Login == b.Login && a.Password == b.Password &&
         a.Authentication == b.Authentication && a.Fingerprint == b.Fingerprint &&
         a.Protocol == b.Protocol;
}

std::string DeliveriesText(const std::vector<TDelivery>& deliveries) {
  std::string text = "This message would go to ";
  for (std::size_t n = 0; n < deliveries.size(); ++n) {
    const TDelivery& delivery = deliveries[n];
    if (n > 0) text += n + 1 == deliveries.size() ? " and " : ", ";
    text += delivery.Destination ? delivery.Destination->Name : "a destination that does not exist";
    std::string recipients;
    for (const std::string& recipient : delivery.Recipients)
      recipients += (recipients.empty() ? "" : ", ") + recipient;
    if (!recipients.empty()) text += " (" + recipients + ")";
  }
  return text + ".";
}

std::string RoutesText(const TRouting& routing) {
  std::string text;
  for (const TRoute& route : routing.Routes)
    text += (text.empty() ? "" : ", ") + route.Address + " -> " + route.Destination +
            (route.Rewrite ? " (rewrite)" : "");
  return text.empty() ? "none" : text;
}

}  // namespace kestrin
