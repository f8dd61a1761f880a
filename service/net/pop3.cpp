#include "service/net/pop3.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "service/net/sasl.h"

namespace kestrin {

namespace {

// A line the server side may send while it works, to keep the connection from timing out.
constexpr char kPreventionPrefix[] = "X-Qvt-Mail-timeout-prevention-";
constexpr std::size_t kPreventionPrefixLength = sizeof kPreventionPrefix - 1;

bool IsPreventionLine(std::string_view line) {
  return line.size() >= kPreventionPrefixLength && line[0] == kPreventionPrefix[0] &&
         line.compare(0, kPreventionPrefixLength, kPreventionPrefix) == 0;
}

// The start of a data line read before deciding what it is: longer than a timeout-prevention
// line's mark, and than the "." CR LF that ends the data.
constexpr std::size_t kLineHead = 64;
// The pieces in which the rest of a long line is passed on.
constexpr std::size_t kLinePiece = 65536;

// A line that ends a run of lines passed on as they arrived: the end of the data, or a
// timeout-prevention line, which is left out.
bool EndsPlainLines(std::string_view line) { return line == "." || IsPreventionLine(line); }

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A server's challenge during AUTH: "+", a space and its base64 text (which may be empty).
bool IsChallenge(const std::string& line) { return line == "+" || StartsWith(line, "+ "); }

// Header names are matched without regard to letter case, as mail defines them.
bool StartsWithName(const std::string& text, const char* name) {
  const std::size_t length = std::strlen(name);
  return text.size() >= length && strncasecmp(text.c_str(), name, length) == 0;
}

// A whole integer the way the runtime's conversion reads one: leading blanks, an optional
// sign, decimal digits and nothing after them.
bool ParseInteger(const std::string& text, std::int32_t& value) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  std::int64_t result = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    result = result * 10 + (text[i] - '0');
    if (result > static_cast<std::int64_t>(INT32_MAX) + 1) return false;
  }
  if (negative) result = -result;
  if (result > INT32_MAX || result < INT32_MIN) return false;
  value = static_cast<std::int32_t>(result);
  return true;
}

// A whole non-negative count such as a message size, which may pass 32 bits.
bool ParseCount(const std::string& text, std::int64_t& value) {
  if (text.empty() || text.size() > 18) return false;
  std::int64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + (c - '0');
  }
  value = result;
  return true;
}

}  // namespace

double Pop3SessionAllowance(int timeout, std::size_t messages, std::int64_t listed_bytes) {
  return 4.0 * timeout + static_cast<double>(messages) * kMessageAllowance +
         static_cast<double>(listed_bytes) / kSlowestRate;
}

bool ParseListLine(const std::string& line, t_reply& entry) {
  const std::size_t space = line.find(' ');
  if (space == std::string::npos) return false;
  // A server may add more information after the size, separated by a space.
  const std::size_t after_size = line.find(' ', space + 1);
  std::int32_t number = 0;
  std::int64_t size = 0;
  if (!ParseInteger(line.substr(0, space), number) ||
      !ParseCount(line.substr(space + 1, after_size - space - 1), size))
    return false;
  entry.Number = number;
  entry.Size = size;
  return true;
}

void ScanHeaderLine(const std::string& line, t_reply& entry) {
  // Exactly one character after the colon is skipped, whatever it is.
  if (StartsWithName(line, "From:")) {
    entry.From = line.size() > 6 ? line.substr(6, kMaxSummaryField) : std::string();
    entry.FromCut = line.size() > 6 + kMaxSummaryField;
  } else if (StartsWithName(line, "Subject:")) {
    entry.Subject = line.size() > 9 ? line.substr(9, kMaxSummaryField) : std::string();
  }
}

std::string SummaryLine(const t_reply& entry) {
  if (entry.Subject.empty()) return entry.From;
  // Made at its size: a session holds one per listed message.
  std::string summary;
  summary.reserve(entry.From.size() + 1 + entry.Subject.size());
  return summary.append(entry.From).append(1, '\a').append(entry.Subject);
}

T_Pop3::T_Pop3() : T_TcpIp(110) {}

T_Pop3::~T_Pop3() {
  SetTrace(nullptr);
  // Inside a message's data QUIT would come out of step.
  if (!Connected() || IsClosed() || FReading.Number) return;
  try {
    SendLine("QUIT");
    CheckReply();
  } catch (...) {
    // The session ends here whatever the server answered; the socket is closed below.
  }
}

template <typename Step>
void T_Pop3::InStep(Step step) {
  if (FAsked)
    throw std::logic_error("the answer to RETR " + std::to_string(FAsked) + " is still unread");
  if (FReading.Number)
    throw std::logic_error("the data of message " + std::to_string(FReading.Number) +
                           " is still being read");
  try {
    step();
  } catch (const EProtocolError&) {
    throw;  // the server refused; the session is still in step
  } catch (...) {
    Abort();
    throw;
  }
}

std::int64_t T_Pop3::AllowedSize(std::int64_t announced) const {
  // Dot-stuffing and line ends may make the data larger than the announced size, never twice
  // as large.
  if (announced < 0) return FMaxMessageSize;
  return std::min<std::int64_t>(FMaxMessageSize,
                                2 * announced + static_cast<std::int64_t>(kMaxReplyLine));
}

std::int64_t T_Pop3::AnnouncedSize(std::int32_t number) const {
  const std::size_t guess = static_cast<std::size_t>(number) - 1;
  if (number > 0 && guess < FMessageList.size() && FMessageList[guess].Number == number)
    return FMessageList[guess].Size;
  for (const t_reply& entry : FMessageList)
    if (entry.Number == number) return entry.Size;
  return -1;
}

void T_Pop3::CheckReply() {
  std::string line;
  ReadStatusLine(line);
  if (StartsWith(line, "+OK")) return;
  throw EProtocolError("POP3", line, StartsWith(line, "-ERR") ? 500 : 999);
}

void T_Pop3::ReadStatusLine(std::string& line) {
  // A timeout-prevention line says the server is still at work, and an empty line says
  // nothing: neither is the answer, which follows. Taking one for it would read the real answer
  // as the next command's, or as the first line of a message.
  do {
    ReadLine(line);
    if (line.empty() && IsClosed()) {
      Abort();
      throw EConnectionEnded("Connection ended while waiting for " + AwaitedReply());
    }
  } while (line.empty() || IsPreventionLine(line));
  Trace(line, tlReply);
}

void T_Pop3::EndedEarly() {
  throw EIncompleteReply("Connection ended before the end of " + AwaitedReply());
}

bool T_Pop3::ReadDataLine(std::string& line, std::size_t limit) {
  ReadLine(line, limit);
  if (line == ".") return false;
  if (line.empty() && IsClosed()) EndedEarly();
  return true;
}

void T_Pop3::Open() {
  FAsked = 0;
  FReading = TReading{};
  FLoginDelay = -1;
  T_TcpIp::Open();
  InStep([this] {
    CheckReply();
    if (Settings().Security == TConnectionSecurity::StartTls) {
      SendLine("STLS");
      try {
        CheckReply();
      } catch (const EProtocolError& refused) {
        TlsRefused(ServerName() + " does not offer STLS: " + refused.what());
      }
      StartTls("STLS");
    }
    if (AccessToken().empty())
      LogInWithPassword();
    else
      LogInWithToken();
    SendLine("LIST");
    CheckReply();
    // A line that is not "<number> <size>" is skipped; the reply is read to its end whatever
    // it holds, so that the next reply is read as the answer to the next command.
    std::string line;
    std::int64_t listed_bytes = 0;
    std::size_t listed = 0;
    FListingCut = false;
    while (ReadDataLine(line)) {
      t_reply entry;
      if (!ParseListLine(line, entry)) continue;
      ++listed;
      if (FMessageList.size() == kMaxListed) {
        FListingCut = true;
        continue;
      }
      listed_bytes += std::min(entry.Size, FMaxMessageSize);
      FMessageList.push_back(std::move(entry));
    }
    LimitWaiting(Pop3SessionAllowance(Settings().Timeout, FMessageList.size(), listed_bytes));
    ReadUniqueIds(listed);
  });
}

void T_Pop3::LogInWithPassword() {
  try {
    SendLine("USER " + FUserName);
    CheckReply();
    SendSecret("PASS", "PASS " + FPassword, "PASS *****");
    CheckReply();
  } catch (const EProtocolError&) {
    NoteLoginRefused();
    throw;
  }
}

void T_Pop3::LogInWithToken() {
  bool bearer = false;
  bool xoauth2 = false;
  ReadCapabilities([&](const std::string& line) {
    // "SASL" and the mechanisms offered, separated by spaces, in any letter case.
    std::size_t at = line.find(' ');
    if (strcasecmp(line.substr(0, at).c_str(), "SASL") != 0) return;
    while (at != std::string::npos) {
      const std::size_t start = at + 1;
      at = line.find(' ', start);
      const std::string mechanism = line.substr(start, at - start);
      bearer = bearer || strcasecmp(mechanism.c_str(), kOAuthBearer) == 0;
      xoauth2 = xoauth2 || strcasecmp(mechanism.c_str(), kXOAuth2) == 0;
    }
  });
  if (!bearer && !xoauth2)
    throw EProtocolError("POP3",
                         ServerName() + " offers no OAuth login (SASL OAUTHBEARER or XOAUTH2)", 0);
  TOAuthExchange exchange(OAuthLogin(bearer, FUserName, WithoutBrackets(Settings().Hostname),
                                     Settings().Port, AccessToken()),
                          kPop3MaxCommandLine);
  HideSecrets({AccessToken(), exchange.Response()});
  SendAuthLine(exchange.Command());
  std::string line;
  for (ReadStatusLine(line); IsChallenge(line); ReadStatusLine(line)) {
    const std::optional<TOAuthExchange::TLine> answer = exchange.Answer();
    if (!answer)
      throw EOutOfStep(ServerName() + " went on challenging " + exchange.CommandName() +
                       " after its error challenge was answered");
    SendAuthLine(*answer);
  }
  if (StartsWith(line, "+OK")) return;
  NoteLoginRefused();
  throw EProtocolError("POP3", WithoutSecrets(line), StartsWith(line, "-ERR") ? 500 : 999);
}

void T_Pop3::ReadUniqueIds(std::size_t listed) {
  FUniqueIds = false;
  SendLine("UIDL");
  try {
    CheckReply();
  } catch (const EProtocolError&) {
    return;  // the command is optional: without it every message is simply forwarded
  }
  std::unordered_map<std::int32_t, std::size_t> position;
  for (std::size_t n = 0; n < FMessageList.size(); ++n) position[FMessageList[n].Number] = n;
  // What is kept grows with the listed messages only: one id for each, whatever the server
  // sends, and the answer as a whole no longer than one line for each and a few more.
  std::vector<bool> named_twice(FMessageList.size());
  std::unordered_map<std::string, int> uses;
  const std::size_t most_lines = listed + kUniqueIdSlack;
  std::size_t lines = 0;
  std::string line;
  while (ReadDataLine(line)) {
    if (++lines > most_lines)
      OverLimit("The answer to UIDL from " + ServerName() + " holds more than " +
                std::to_string(most_lines) + " lines for " + std::to_string(listed) +
                " listed message(s)");
    const std::size_t space = line.find(' ');
    std::int32_t number = 0;
    if (space == std::string::npos || !ParseInteger(line.substr(0, space), number)) continue;
    std::string id = line.substr(space + 1);
    // An id is 1 to 70 printable characters; anything else is not one.
    if (id.empty() || id.size() > 70 ||
        !std::all_of(id.begin(), id.end(), [](char c) { return c > ' ' && c < 127; }))
      continue;
    const auto found = position.find(number);
    if (found == position.end()) continue;
    t_reply& entry = FMessageList[found->second];
    // A message named twice has no id one can trust.
    if (named_twice[found->second] || !entry.UniqueId.empty()) {
      named_twice[found->second] = true;
      continue;
    }
    ++uses[id];
    entry.UniqueId = std::move(id);
  }
  // An id given to two messages would let one stand for the other: neither keeps it.
  for (std::size_t n = 0; n < FMessageList.size(); ++n) {
    t_reply& entry = FMessageList[n];
    if (named_twice[n] || (!entry.UniqueId.empty() && uses[entry.UniqueId] > 1))
      entry.UniqueId.clear();
  }
  FUniqueIds = true;
}

std::int32_t LoginDelayOf(const std::string& line) {
  const std::size_t space = line.find(' ');
  if (strcasecmp(line.substr(0, space).c_str(), "LOGIN-DELAY") != 0) return kNotLoginDelay;
  if (space == std::string::npos) return -1;
  const std::string argument = line.substr(space + 1, line.find(' ', space + 1) - space - 1);
  if (argument.empty() ||
      !std::all_of(argument.begin(), argument.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return -1;
  // A number too large for the counter is as long as it can say.
  std::int64_t seconds = 0;
  for (const char digit : argument)
    seconds = std::min<std::int64_t>(seconds * 10 + (digit - '0'), INT32_MAX);
  return static_cast<std::int32_t>(seconds);
}

void T_Pop3::ReadCapabilities(const std::function<void(const std::string& line)>& take) {
  SendLine("CAPA");
  try {
    CheckReply();
  } catch (const EProtocolError&) {
    return;  // a server from before capabilities were named: it offers none
  }
  std::string line;
  std::int32_t delay = 0;
  for (std::size_t lines = 0; ReadDataLine(line);) {
    if (++lines > kMaxCapabilities)
      OverLimit("The answer to CAPA from " + ServerName() + " holds more than " +
                std::to_string(kMaxCapabilities) + " lines");
    const std::int32_t named = LoginDelayOf(line);
    if (named != kNotLoginDelay) delay = named;
    take(line);
  }
  FLoginDelay = delay;
}

bool T_Pop3::OffersPipelining() {
  if (FPipeliningBroken) return false;
  bool offered = false;
  ReadCapabilities([&offered](const std::string& line) {
    if (strcasecmp(line.substr(0, line.find(' ')).c_str(), "PIPELINING") == 0) offered = true;
  });
  return offered;
}

std::vector<std::string> T_Pop3::FetchHeaders() {
  std::vector<std::string> summaries;
  InStep([this, &summaries] {
    // A server that takes commands ahead of their answers gets the TOP commands in groups, so
    // that it need not wait for the client between two messages; the answers come in the order
    // asked all the same. A group is small enough never to fill the connection's buffers.
    constexpr std::ptrdiff_t kGroup = 32;
    const std::ptrdiff_t group = FMessageList.size() > 1 && OffersPipelining() ? kGroup : 1;
    // Asked from the last listed message to the first; the summaries are gathered in that order
    // and turned round once at the end.
    summaries.reserve(FMessageList.size());
    auto asked = FMessageList.rbegin();  // the first entry not asked for yet
    try {
      for (auto entry = FMessageList.rbegin(); entry != FMessageList.rend(); ++entry) {
        if (entry == asked) {
          std::vector<std::string> commands;
          for (const auto end = asked + std::min(group, FMessageList.rend() - asked); asked != end;
               ++asked)
            commands.push_back("TOP " + std::to_string(asked->Number) + " 1");
          SendLines(commands);
        }
        NoteCommand("TOP");
        try {
          CheckReply();
        } catch (const EProtocolError& refused) {
          // Among answers asked ahead, a status that is neither yes nor no is some other
          // command's answer, or a line of a message.
          if (group > 1 && refused.ErrorCode != 500)
            throw EOutOfStep(ServerName() + " answered TOP " + std::to_string(entry->Number) +
                             " 1 with \"" + refused.what() + "\"");
          summaries.push_back(std::to_string(entry->Number));
          continue;
        }
        // The headers are bounded by what the message itself may hold.
        ReadSummaryData(*entry, std::max<std::int64_t>(AllowedSize(entry->Size), kMaxReplyLine));
        summaries.push_back(SummaryLine(*entry));
      }
    } catch (const EProtocolError&) {
      throw;
    } catch (...) {
      // A server that took the commands ahead and then lost its place (answers missing, the
      // connection dropped) is asked one at a time from now on; this session ends.
      if (group > 1) FPipeliningBroken = true;
      throw;
    }
    std::reverse(summaries.begin(), summaries.end());
  });
  return summaries;
}

void T_Pop3::FetchMessage(std::int32_t number, const TLineSink& sink) {
  OpenMessage(number);
  std::string piece;
  while (ReadMessagePiece(piece)) sink(piece.data(), piece.size());
}

void T_Pop3::RefuseOversized(std::int32_t number) const {
  const std::int64_t announced = AnnouncedSize(number);
  if (announced > FMaxMessageSize)
    throw ELimitExceeded(MessageName(number) + " is " + std::to_string(announced) +
                         " bytes, more than the " + std::to_string(FMaxMessageSize) +
                         " bytes allowed");
}

std::string T_Pop3::MessageName(std::int32_t number) const {
  return "Message " + std::to_string(number) + " of " + FUserName + " on " + ServerName();
}

void T_Pop3::OpenMessage(std::int32_t number) {
  if (!Connected()) Open();
  RefuseOversized(number);
  const std::int64_t announced = AnnouncedSize(number);
  const std::string name = MessageName(number);
  const std::int64_t allowed = AllowedSize(announced);
  if (FAsked && FAsked != number)
    throw std::logic_error("message " + std::to_string(number) + " fetched while RETR " +
                           std::to_string(FAsked) + " is unanswered");
  const bool asked = std::exchange(FAsked, 0) != 0;
  InStep([&] {
    if (!asked) SendLine("RETR " + std::to_string(number));
    AwaitReply("RETR",
               Settings().Timeout +
                   static_cast<double>(std::max<std::int64_t>(announced, 0)) / kSlowestRate);
    CheckReply();
  });
  FReading = {number, allowed, 0,
              name + " grew beyond the " + std::to_string(allowed) + " bytes allowed"};
}

bool T_Pop3::ReadMessagePiece(std::string& piece) {
  piece.clear();
  if (!FReading.Number) return false;
  using TInLine = TReading::TInLine;
  TReading& reading = FReading;
  try {
    for (;;) {
      if (reading.InLine != TInLine::No) {
        // The rest of a long line, piece by piece; that of a timeout-prevention line is dropped.
        const bool ended = ReadLineRest(piece, reading.Received, reading.Allowed, reading.TooLarge);
        const bool kept = reading.InLine == TInLine::Kept;
        if (ended) reading.InLine = TInLine::No;
        if (kept) return true;
        piece.clear();
        continue;
      }
      // Lines that need no change go on as they arrived, many at a time.
      const std::string_view plain = PlainLines(&EndsPlainLines);
      if (!plain.empty()) {
        reading.Received += static_cast<std::int64_t>(plain.size());
        if (reading.Received > reading.Allowed) OverLimit(reading.TooLarge);
        piece.assign(plain);
        Consume(plain.size());
        return true;
      }
      // Any other line goes through the line reader: its start first, which tells the end of
      // the data, a timeout-prevention line and a dot to be added, then the rest piece by piece.
      const TLinePiece head = ReadLinePiece(piece, kLineHead);
      if (head == TLinePiece::ConnectionEnded) EndedEarly();
      const bool ended = head == TLinePiece::Ended;
      if (ended && IsDataEnd(piece)) {
        piece.clear();
        reading = TReading{};
        return false;
      }
      // The server stuffed the lines it sent beginning with a dot, which suits SMTP as it is;
      // one that begins with a dot only after the CR rule, or a lone dot that did not end the
      // data, it did not, so it is done here.
      if (!piece.empty() && piece[0] == '.' && (WireLine().First != '.' || (ended && piece == ".")))
        piece.insert(0, 1, '.');
      const bool kept = !IsPreventionLine(piece);
      if (ended) piece += "\r\n";
      reading.Received += static_cast<std::int64_t>(piece.size());
      if (reading.Received > reading.Allowed) OverLimit(reading.TooLarge);
      if (!ended) reading.InLine = kept ? TInLine::Kept : TInLine::Dropped;
      if (kept) return true;
      piece.clear();
    }
  } catch (...) {
    // Whatever went wrong inside the data leaves the session out of step.
    reading = TReading{};
    Abort();
    throw;
  }
}

bool T_Pop3::ReadLineRest(std::string& piece, std::int64_t& received, std::int64_t allowed,
                          const std::string& too_large) {
  const std::size_t taken = piece.size();
  const TLinePiece read = ReadLinePiece(piece, kLinePiece);
  if (read == TLinePiece::ConnectionEnded) EndedEarly();
  if (read == TLinePiece::Ended) piece += "\r\n";
  received += static_cast<std::int64_t>(piece.size() - taken);
  if (received > allowed) OverLimit(too_large);
  return read == TLinePiece::Ended;
}

void T_Pop3::DropMessage() {
  if (!FReading.Number) return;
  FReading = TReading{};
  Abort();
}

void T_Pop3::SkipRestOfLine(std::int64_t& received, std::int64_t allowed,
                            const std::string& too_large) {
  std::string piece;
  do piece.clear();
  while (!ReadLineRest(piece, received, allowed, too_large));
}

void T_Pop3::ReadSummaryData(t_reply& entry, std::int64_t allowed) {
  const std::string too_large = "The headers of message " + std::to_string(entry.Number) + " in " +
                                AwaitedReply() + " grew beyond the " + std::to_string(allowed) +
                                " bytes allowed";
  std::string line;
  std::int64_t received = 0;
  THeaderScan scan;
  for (;;) {
    // Enough of a line to hold a header's name and as much of its value as a summary keeps.
    line.clear();
    const TLinePiece head = ReadLinePiece(line, kMaxSummaryField + kLineHead);
    if (head == TLinePiece::ConnectionEnded) EndedEarly();
    if (head == TLinePiece::Ended && IsDataEnd(line)) return;
    received += static_cast<std::int64_t>(line.size()) + (head == TLinePiece::Ended ? 2 : 0);
    if (received > allowed) OverLimit(too_large);
    if (head == TLinePiece::More) {
      // ScanHeaderLine sees that the line goes on beyond what it keeps.
      line.push_back(' ');
      SkipRestOfLine(received, allowed, too_large);
    }
    ScanHeaderLine(line, entry);
    if (FKeepHeader) KeepHeaderLine(line, head == TLinePiece::More, entry, scan);
  }
}

void T_Pop3::KeepHeaderLine(const std::string& line, bool cut, t_reply& entry,
                            THeaderScan& scan) const {
  if (scan.Ended) return;
  if (line.empty() || line == "\r") {
    scan.Ended = true;
    return;
  }
  const bool continues = line.front() == ' ' || line.front() == '\t';
  if (!continues) {
    scan.Keeping = FKeepHeader(line);
    if (!FTraceMark.empty() && StartsWithName(line, "Received:") &&
        line.find(FTraceMark) != std::string::npos)
      entry.TraceMarked = true;
  }
  if (!scan.Keeping || entry.HeadersCut) return;
  if (cut || scan.Kept + line.size() > kMaxKeptHeaders) {
    entry.HeadersCut = true;
    return;
  }
  scan.Kept += line.size();
  entry.Headers.push_back(line);
}

bool T_Pop3::AskForMessage(std::int32_t number) {
  if (AnnouncedSize(number) > FMaxMessageSize) return false;
  InStep([&] { SendLine("RETR " + std::to_string(number)); });
  FAsked = number;
  return true;
}

void T_Pop3::DeleteMessage(std::int32_t number) {
  if (!Connected()) Open();
  InStep([&] {
    SendLine("DELE " + std::to_string(number));
    CheckReply();
  });
}

void T_Pop3::Close() {
  if (Connected() && !IsClosed())
    InStep([this] {
      SendLine("QUIT");
      CheckReply();
    });
  T_TcpIp::Close();
  FMessageList.clear();
}

}  // namespace kestrin
