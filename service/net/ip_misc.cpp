#include "service/net/ip_misc.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>

namespace kestrin {

namespace {

// The buffer the local name is asked into: 254 characters and the terminating NUL.
constexpr std::size_t kHostNameBuffer = 255;

constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct AddrInfoFree {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

AddrInfoPtr LookUp(const std::string& name, int flags, int family = AF_INET) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* result = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0) return nullptr;
  return AddrInfoPtr(result);
}

int Clamp(std::int64_t value) {
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

std::uint32_t ResolveHost(const std::string& name) {
  if (name.empty()) return kAddressNone;
  in_addr dotted{};
  if (inet_aton(name.c_str(), &dotted) != 0) return dotted.s_addr;
  AddrInfoPtr found = LookUp(name, 0);
  for (const addrinfo* info = found.get(); info; info = info->ai_next) {
    if (info->ai_family == AF_INET && info->ai_addrlen >= sizeof(sockaddr_in))
      return reinterpret_cast<const sockaddr_in*>(info->ai_addr)->sin_addr.s_addr;
  }
  return kAddressNone;
}

std::string AddressToName(std::uint32_t address) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = address;
  char host[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&peer), sizeof peer, host, sizeof host, nullptr,
                  0, NI_NAMEREQD) == 0)
    return host;
  return AddressToText(address);
}

std::string AddressToText(std::uint32_t address) {
  const std::uint32_t host = ntohl(address);
  return std::to_string(host >> 24) + "." + std::to_string((host >> 16) & 0xFF) + "." +
         std::to_string((host >> 8) & 0xFF) + "." + std::to_string(host & 0xFF);
}

std::vector<sockaddr_storage> ResolveAddresses(const std::string& name) {
  std::vector<sockaddr_storage> addresses;
  if (name.empty()) return addresses;
  in_addr dotted{};
  if (inet_aton(name.c_str(), &dotted) != 0) {
    sockaddr_in& v4 = reinterpret_cast<sockaddr_in&>(addresses.emplace_back());
    v4.sin_family = AF_INET;
    v4.sin_addr = dotted;
    return addresses;
  }
  const std::string host = WithoutBrackets(name);
  AddrInfoPtr found = LookUp(host, host != name ? AI_NUMERICHOST : 0, AF_UNSPEC);
  for (const addrinfo* info = found.get(); info; info = info->ai_next) {
    if ((info->ai_family != AF_INET && info->ai_family != AF_INET6) ||
        info->ai_addrlen > sizeof(sockaddr_storage))
      continue;
    sockaddr_storage address{};
    std::memcpy(&address, info->ai_addr, info->ai_addrlen);
    addresses.push_back(address);
  }
  return addresses;
}

bool IsSocketPath(std::string_view server) { return !server.empty() && server.front() == '/'; }

std::size_t MaxSocketPath() { return sizeof(sockaddr_un::sun_path) - 1; }

std::string SocketPathProblem(std::string_view path) {
  if (!IsSocketPath(path)) return "a socket path begins with \"/\"";
  if (path.find('\0') != std::string_view::npos) return "a socket path holds no NUL";
  if (path.size() > MaxSocketPath())
    return "a socket path has at most " + std::to_string(MaxSocketPath()) + " bytes";
  return {};
}

std::string WithoutBrackets(const std::string& name) {
  if (name.size() > 2 && name.front() == '[' && name.back() == ']')
    return name.substr(1, name.size() - 2);
  return name;
}

std::string AddressToText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_UNIX) {
    const sockaddr_un& local = reinterpret_cast<const sockaddr_un&>(address);
    return std::string(local.sun_path, strnlen(local.sun_path, sizeof local.sun_path));
  }
  if (address.ss_family == AF_INET)
    return AddressToText(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr);
  if (address.ss_family == AF_INET6 &&
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text,
                sizeof text))
    return text;
  return {};
}

std::string AddressToName(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET)
    return AddressToName(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr);
  char host[NI_MAXHOST];
  if (address.ss_family == AF_INET6 &&
      getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof(sockaddr_in6), host,
                  sizeof host, nullptr, 0, NI_NAMEREQD) == 0)
    return host;
  return AddressToText(address);
}

std::string AddressLiteral(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET6) return "IPv6:" + AddressToText(address);
  return AddressToText(address);
}

std::string LocalHostName() {
  char name[kHostNameBuffer] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "127.0.0.1";
  AddrInfoPtr found = LookUp(name, AI_CANONNAME);
  if (found && found->ai_canonname && found->ai_canonname[0] != '\0') return found->ai_canonname;
  return name;
}

std::string ZeroPad(int value, int width) {
  std::string text = std::to_string(value);
  if (static_cast<int>(text.size()) < width) text.insert(0, width - text.size(), '0');
  return text;
}

int TimeZoneBias() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (!localtime_r(&now, &local)) return 0;
  return static_cast<int>(-local.tm_gmtoff / 60);
}

std::string TimeZoneText() {
  const int bias = TimeZoneBias();
  if (bias == 0) return "GMT";
  const int offset = bias < 0 ? -bias : bias;
  return (bias < 0 ? "+" : "-") + ZeroPad(offset / 60, 2) + ZeroPad(offset % 60, 2);
}

std::string Rfc822Date(platform::TDateTime date) {
  using namespace std::chrono;
  const platform::TDateTimeParts parts = platform::DecodeDateTime(date);
  const year_month_day ymd{parts.day};
  const unsigned weekday_index = weekday{parts.day}.c_encoding();
  const int second_of_day = static_cast<int>(duration_cast<seconds>(parts.time).count());
  return std::string(kDayNames[weekday_index]) + ", " +
         std::to_string(static_cast<unsigned>(ymd.day())) + " " +
         kMonthNames[static_cast<unsigned>(ymd.month()) - 1] + " " +
         std::to_string(static_cast<int>(ymd.year())) + " " + ZeroPad(second_of_day / 3600, 2) +
         ":" + ZeroPad(second_of_day / 60 % 60, 2) + ":" + ZeroPad(second_of_day % 60, 2) + " " +
         TimeZoneText();
}

int PosN(const std::string& pattern, const std::string& text, int n) {
  if (n == 0) return 0;
  if (pattern.empty()) return n > 0 ? Clamp(static_cast<std::int64_t>(text.size()) + n) : 0;
  if (n > 0) {
    std::int64_t found = 0;
    std::size_t from = 0;
    for (;;) {
      const std::size_t at = text.find(pattern, from);
      if (at == std::string::npos) break;
      if (++found == n) return Clamp(static_cast<std::int64_t>(at) + 1);
      from = at + 1;
    }
    return Clamp(static_cast<std::int64_t>(text.size()) + (n - found));
  }
  const std::int64_t wanted = -static_cast<std::int64_t>(n);
  std::int64_t found = 0;
  std::size_t from = std::string::npos;
  for (;;) {
    const std::size_t at = text.rfind(pattern, from);
    if (at == std::string::npos) return 0;
    if (++found == wanted) return Clamp(static_cast<std::int64_t>(at) + 1);
    if (at == 0) return 0;
    from = at - 1;
  }
}

std::string ExtractAddress(const std::string& text, int n) {
  const int at = PosN("@", text, n);
  if (at <= 0 || at > static_cast<int>(text.size())) return {};
  const std::string head = text.substr(0, at);
  int start = 0;
  for (const char* separator : {" ", ",", ";"}) {
    const int last = PosN(separator, head, -1);
    if (last > start) start = last;
  }
  // `start` is the 1-based position of the separator, so it is also the 0-based first index.
  std::size_t end = text.find_first_of(" ,;", static_cast<std::size_t>(at));
  if (end == std::string::npos) end = text.size();
  std::string address = text.substr(start, end - start);
  std::size_t first = 0;
  while (first < address.size() &&
         (address[first] == '"' || address[first] == '(' || address[first] == '<'))
    ++first;
  std::size_t last = address.size();
  while (last > first &&
         (address[last - 1] == '"' || address[last - 1] == ')' || address[last - 1] == '>'))
    --last;
  return address.substr(first, last - first);
}

namespace {

bool IsLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The characters an atom may hold.
bool IsAtomCharacter(char c) {
  constexpr std::string_view kMarks = "!#$%&'*+-/=?^_`{|}~";
  return IsLetterOrDigit(c) || kMarks.find(c) != std::string_view::npos;
}

// Atoms joined by single dots.
bool IsDotString(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '.') {
      if (text[i + 1] == '.') return false;
    } else if (!IsAtomCharacter(text[i])) {
      return false;
    }
  }
  return true;
}

// A quoted local part of visible characters, with backslash pairs.
bool IsQuotedString(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    const char c = text[i];
    if (c <= ' ' || c >= 127) return false;
    if (c == '"') return false;
    if (c == '\\' && (++i + 1 >= text.size() || text[i] <= ' ' || text[i] >= 127)) return false;
  }
  return true;
}

// Labels of letters, digits and inner hyphens, joined by dots.
bool IsDomainName(std::string_view text) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = std::min(text.find('.', start), text.size());
    const std::string_view label = text.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label)
      if (!IsLetterOrDigit(c) && c != '-') return false;
    if (dot == text.size()) return true;
    start = dot + 1;
  }
}

// "[192.0.2.1]" or "[IPv6:2001:db8::1]" and other tagged literals of visible characters.
bool IsAddressLiteral(std::string_view text) {
  if (text.size() < 3 || text.front() != '[' || text.back() != ']') return false;
  const std::string_view inside = text.substr(1, text.size() - 2);
  for (char c : inside)
    if (c <= ' ' || c >= 127 || c == '[' || c == ']' || c == '\\') return false;
  return true;
}

}  // namespace

bool IsMailbox(std::string_view address) {
  constexpr std::size_t kMaxLocalPart = 64;
  constexpr std::size_t kMaxDomain = 255;
  constexpr std::size_t kMaxAddress = 254;
  if (address.size() > kMaxAddress) return false;
  const std::size_t at = address.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string_view local = address.substr(0, at);
  const std::string_view domain = address.substr(at + 1);
  if (local.empty() || local.size() > kMaxLocalPart || domain.empty() || domain.size() > kMaxDomain)
    return false;
  if (!IsDotString(local) && !IsQuotedString(local)) return false;
  return IsDomainName(domain) || IsAddressLiteral(domain);
}

}  // namespace kestrin
