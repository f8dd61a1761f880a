#include "service/net/tcpip.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "platform/errors/errors.h"
#include "service/net/tls.h"

namespace kestrin {

namespace {

// Enough to take a typical reply or a good part of a message in one receive.
constexpr std::size_t kReadAheadSize = 65536;
// Message data is gathered into writes of about this size; the bytes on the wire are the same.
constexpr std::size_t kSendChunk = 65536;

// A line the server side may send while it works, to keep the connection from timing out.
constexpr char kPreventionPrefix[] = "X-Qvt-Mail-timeout-prevention-";
constexpr std::size_t kPreventionPrefixLength = sizeof kPreventionPrefix - 1;

bool IsPreventionLine(std::string_view line) {
  return line.size() >= kPreventionPrefixLength && line[0] == kPreventionPrefix[0] &&
         line.compare(0, kPreventionPrefixLength, kPreventionPrefix) == 0;
}

// How often `wanted` occurs in [begin, end). Counted in blocks of a fixed size, which the
// compiler turns into vector instructions: many times faster than a search per occurrence.
std::size_t CountOf(char wanted, const char* begin, const char* end) {
  constexpr std::ptrdiff_t kBlock = 64;
  std::size_t count = 0;
  for (; end - begin >= kBlock; begin += kBlock) {
    unsigned char in_block = 0;
    for (std::ptrdiff_t i = 0; i < kBlock; ++i) in_block += begin[i] == wanted;
    count += in_block;
  }
  for (; begin < end; ++begin) count += *begin == wanted;
  return count;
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

double MonotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string WholeSeconds(double seconds) {
  return std::to_string(static_cast<long long>(std::llround(seconds)));
}

// The base64 form of the bytes, as SMTP AUTH carries logins and passwords.
std::string Base64(const std::string& bytes) {
  std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  encoded.resize(static_cast<std::size_t>(length));
  return encoded;
}

// The upper-case form of an extension keyword; they are matched without regard to letter case.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The system's reason for a failed connect, in the wording of the error texts.
std::string ReasonText(int error) {
  std::string text = platform::SystemErrorText(platform::SocketErrorFromErrno(error));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
    text.pop_back();
  return text;
}

// How soon a wait notices a stop request.
constexpr double kStopCheck = 0.25;

int PollMilliseconds(double seconds) {
  return seconds >= INT_MAX / 1000.0 ? INT_MAX : static_cast<int>(std::max(seconds, 0.0) * 1000.0) + 1;
}

bool SetBlocking(int socket, bool blocking) {
  const int flags = fcntl(socket, F_GETFL);
  return flags >= 0 &&
         fcntl(socket, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

}  // namespace

ESocketError::ESocketError(std::uint16_t error_code, const std::string& server)
    : ETcpIpError("Could not connect to " + server + ": " + ReasonText(error_code)),
      ErrorCode(error_code) {}

EProtocolError::EProtocolError(const std::string& protocol, const std::string& message,
                               std::uint16_t code)
    : ETcpIpError(message), ErrorCode(code), Protocol(protocol) {}

EConvertError::EConvertError(const std::string& text)
    : std::runtime_error("'" + text + "' is not a valid integer value") {}

double Pop3SessionAllowance(int timeout, std::size_t messages, std::int64_t listed_bytes) {
  return 4.0 * timeout + static_cast<double>(messages) * kMessageAllowance +
         static_cast<double>(listed_bytes) / kSlowestRate;
}

// --- T_TcpIp: connection ---------------------------------------------------------------------

T_TcpIp::T_TcpIp() : ReceiveBlock(kReceiveBlockSize), FReadAhead(kReadAheadSize) {}

T_TcpIp::~T_TcpIp() {
  OnTrace = nullptr;
  EndTls(true);
  CloseSocket(Socket);
}

void T_TcpIp::Trace(const std::string& text, TTraceLevel level) {
  if (OnTrace) OnTrace(text, level);
}

void T_TcpIp::NoteCommand(const std::string& command) { AwaitReply(command, Timeout); }

void T_TcpIp::AwaitReply(const std::string& what, double seconds, bool data_end) {
  FDataEnd = data_end;
  FLastCommand = what;
  FReplySeconds = seconds;
  FReplyDeadline = MonotonicSeconds() + seconds;
}

void T_TcpIp::LimitWaiting(double seconds) { FWaitAllowance = seconds; }

void T_TcpIp::Abort() {
  EndTls(false);
  CloseSocket(Socket);
  DropReadAhead();
  Closed = true;
}

void T_TcpIp::OverLimit(const std::string& text) {
  Abort();
  throw ELimitExceeded(text);
}

std::string T_TcpIp::ServerName() const { return Hostname + ":" + std::to_string(Port); }

std::string T_TcpIp::AwaitedReply() const {
  if (FLastCommand.empty()) return ServerName();
  return "the reply to " + FLastCommand + " from " + ServerName();
}

int T_TcpIp::NewSocket() {
  const int created = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (created < 0) FLastError = errno;
  return created < 0 ? kNoSocket : created;
}

void T_TcpIp::ConnectSocket(int& socket, std::uint16_t port, std::uint32_t address) {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = address;
  // The connect alone is non-blocking, so that poll can bound it; receives and sends block
  // with the socket's own time limits (ApplyTimeout).
  int error = 0;
  if (!SetBlocking(socket, false)) {
    error = errno;
  } else if (::connect(socket, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    error = errno;
    if (error == EINPROGRESS || error == EINTR) {
      const int ready = PollUntil(socket, POLLOUT, MonotonicSeconds() + kConnectTimeout);
      socklen_t length = sizeof error;
      if (ready == 0)
        error = FStopped ? ECANCELED : ETIMEDOUT;
      else if (ready < 0)
        error = errno;
      else if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    }
  }
  if (error == 0 && !SetBlocking(socket, true)) error = errno;
  if (error == 0) {
    // Commands are written whole and then answered: waiting for an acknowledgement of the
    // previous segment would cost every exchange a delayed-ACK period.
    const int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Trace("Opened output socket " + std::to_string(port) + " to host " + AddressToText(address) +
              " successfully; ID " + std::to_string(socket),
          tlSocket);
    return;
  }
  FLastError = error;
  CloseSocket(socket);
  Trace(
      "Failed to open output socket " + std::to_string(port) + " to host " + AddressToText(address),
      tlSocket);
}

TSocketState T_TcpIp::SocketState(int socket) {
  if (socket == kNoSocket) return TSocketState::NoSocket;
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0)
    return TSocketState::Connected;
  return errno == ENOTCONN ? TSocketState::NotConnected : TSocketState::Failed;
}

void T_TcpIp::CloseSocket(int& socket) {
  if (socket == kNoSocket) return;
  if (socket == Socket) FTls.reset();  // a session never outlives its socket
  ::close(socket);
  if (socket == FTimedSocket) FTimedSocket = kNoSocket;  // the number may come back
  Trace("Closed socket ID " + std::to_string(socket), tlSocket);
  socket = kNoSocket;
}

void T_TcpIp::OpenSocket(int& socket, std::uint16_t port, std::uint32_t address) {
  CloseSocket(socket);
  socket = NewSocket();
  if (socket != kNoSocket) ConnectSocket(socket, port, address);
}

void T_TcpIp::Open() {
  if (Connected) Close();
  Address = ResolveHost(Hostname);
  if (Address == kAddressNone) throw ETcpIpError("Couldn't resolve hostname " + Hostname);
  AwaitReply("", Timeout);
  FWaitAllowance = kNoLimit;
  FWaited = 0;
  DropReadAhead();
  OpenSocket(Socket, Port, Address);
  if (Socket == kNoSocket) {
    if (FLastError == ETIMEDOUT)
      throw ETimeoutError("Timed out after " + std::to_string(kConnectTimeout) +
                          " s connecting to " + ServerName());
    if (FLastError == ECANCELED)
      throw EStopped("Gave up connecting to " + ServerName() + ": the service is stopping");
    throw ESocketError(static_cast<std::uint16_t>(FLastError), ServerName());
  }
  Closed = false;
  Connected = true;
  if (Security == TConnectionSecurity::Tls) StartTls("");
}

void T_TcpIp::Close() {
  EndTls(true);
  CloseSocket(Socket);
  DropReadAhead();
  Connected = false;
}

bool T_TcpIp::IsClosed(int socket) {
  return Closed || SocketState(socket) != TSocketState::Connected;
}

void T_TcpIp::Execute() {
  Open();
  Stream.clear();
  while (!IsClosed(Socket)) {
    int count = 0;
    ReceiveBuffer(Socket, ReceiveBlock.data(), static_cast<int>(ReceiveBlock.size()), count);
    if (count > 0) Stream.append(ReceiveBlock.data(), count);
  }
}

// --- T_TcpIp: receiving ----------------------------------------------------------------------

void T_TcpIp::ApplyTimeout(int socket) {
  if (socket == FTimedSocket && Timeout == FAppliedTimeout) return;
  timeval limit{};
  // Zero would mean no limit at all.
  limit.tv_sec = std::max(Timeout, 1);
  setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  FTimedSocket = socket;
  FAppliedTimeout = Timeout;
}

void T_TcpIp::TimedOut(bool sending, double waited) {
  Abort();
  if (FStopped)
    throw EStopped("Gave up " + (sending ? "sending to " + ServerName() : "waiting for " + AwaitedReply()) +
                   ": the service is stopping");
  if (sending)
    throw ETimeoutError("Timed out after " + std::to_string(Timeout) + " s sending to " +
                        ServerName());
  if (FWaited >= FWaitAllowance)
    throw ETimeoutError("Timed out after waiting " + WholeSeconds(FWaitAllowance) +
                        " s in all in this session with " + ServerName() + ", while waiting for " +
                        AwaitedReply());
  throw ETimeoutError("Timed out after " + WholeSeconds(waited) + " s waiting for " +
                      AwaitedReply());
}

bool T_TcpIp::WaitReadable(int socket) {
  // Silence for Timeout seconds ends the wait too, also where no reply deadline was set.
  const double silence = std::max(Timeout, 1);
  const double quiet_end = MonotonicSeconds() + silence;
  FStopped = false;
  for (;;) {
    const double start = MonotonicSeconds();
    const double reply_left = FReplyDeadline - start;
    FExpired = reply_left <= 0                ? FReplySeconds
               : FWaited >= FWaitAllowance    ? FWaitAllowance
               : quiet_end <= start           ? silence
                                              : 0;
    if (FExpired > 0) return false;
    const double stop_left = StopDeadline() - start;
    if (stop_left <= 0) {
      FStopped = true;
      return false;
    }
    double left = std::min({reply_left, FWaitAllowance - FWaited, quiet_end - start, stop_left});
    if (StopRequest) left = std::min(left, kStopCheck);
    pollfd wait{socket, POLLIN, 0};
    const int ready = ::poll(&wait, 1, PollMilliseconds(left));
    FWaited += MonotonicSeconds() - start;
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the receive reports the failure
  }
}

bool T_TcpIp::WaitWritable(int socket) {
  const int ready = PollUntil(socket, POLLOUT, MonotonicSeconds() + std::max(Timeout, 1));
  return ready != 0;  // a failed poll: the send reports the failure
}

double T_TcpIp::StopDeadline() {
  if (!StopRequest || !StopRequest->load()) return kNoLimit;
  if (FStopSeen == kNoLimit) FStopSeen = MonotonicSeconds();
  return FStopSeen + (FDataEnd ? kDataEndStopGrace : kStopGrace);
}

int T_TcpIp::PollUntil(int socket, short events, double deadline) {
  FStopped = false;
  for (;;) {
    const double now = MonotonicSeconds();
    const double stop = StopDeadline();
    if (stop <= now && stop <= deadline) {
      FStopped = true;
      return 0;
    }
    if (deadline <= now) return 0;
    double left = std::min(deadline, stop) - now;
    if (StopRequest) left = std::min(left, kStopCheck);
    pollfd wait{socket, events, 0};
    const int ready = ::poll(&wait, 1, PollMilliseconds(left));
    if (ready > 0) return 1;
    if (ready < 0 && errno != EINTR) return -1;
  }
}

void T_TcpIp::AwaitReadable(int socket) {
  if (!WaitReadable(socket)) TimedOut(false, FExpired);
}

void T_TcpIp::TlsTimedOut(bool sending) {
  // Without an expiry of our own the socket's time limit ran out.
  TimedOut(sending, !sending && FExpired > 0 ? FExpired : Timeout);
}

void T_TcpIp::EndTls(bool goodbye) {
  if (!FTls) return;
  if (goodbye && !Closed) FTls->Shutdown();
  FTls.reset();
}

void T_TcpIp::StartTls(const std::string& command) {
  if (FReadPos < FReadEnd)
    TlsRefused(ServerName() + " sent more than its answer to " + command +
               " before TLS began; refused, as those bytes could come from anyone");
  AwaitReply("the TLS handshake", Timeout);
  ApplyTimeout(Socket);
  FTls = std::make_unique<TTlsSession>(Socket, ServerName(), CaFile);
  FTls->SetReceiveGate([this] { return WaitReadable(Socket); });
  FTls->SetSendGate([this] { return WaitWritable(Socket); });
  FExpired = 0;
  try {
    FTls->Handshake(Hostname, Fingerprint);
  } catch (const ETimeoutError&) {
    TlsTimedOut(false);
  } catch (...) {
    Abort();
    throw;
  }
  Trace("TLS established with " + ServerName(), tlSocket);
  AwaitReply("", Timeout);
}

void T_TcpIp::TlsRefused(const std::string& text) {
  Abort();
  throw ETlsError(text);
}

void T_TcpIp::SendSecret(const std::string& command, const std::string& line,
                         const std::string& shown) {
  if (Security != TConnectionSecurity::None && !Secured())
    TlsRefused("Nothing secret is sent to " + ServerName() + " before TLS");
  NoteCommand(command);
  SendText(Socket, line + "\r\n");
  Trace(shown, tlCommand);
}

int T_TcpIp::ReceiveSome(int socket, char* buffer, std::size_t size) {
  if (Closed) return 0;
  ApplyTimeout(socket);
  if (FTls && socket == Socket) {
    // The session's receive gate waits for the socket only when OpenSSL needs more bytes: a
    // record already received is handed out without a wait.
    int count = 0;
    FExpired = 0;
    try {
      count = FTls->Read(buffer, size);
    } catch (const ETimeoutError&) {
      TlsTimedOut(false);
    } catch (...) {
      Abort();
      throw;
    }
    if (count > 0 && OnTrace)
      Trace("Received " + std::to_string(count) + " bytes on socket ID " + std::to_string(socket),
            tlSocket);
    if (count <= 0) Closed = true;
    return count;
  }
  for (;;) {
    AwaitReadable(socket);
    const ssize_t count = ::recv(socket, buffer, size, 0);
    if (count > 0) {
      if (OnTrace)
        Trace("Received " + std::to_string(count) + " bytes on socket ID " + std::to_string(socket),
              tlSocket);
      return static_cast<int>(count);
    }
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) TimedOut(false, Timeout);
    Closed = true;
    return static_cast<int>(count);
  }
}

void T_TcpIp::ReceiveBuffer(int socket, char* buffer, int size, int& count) {
  if (FReadPos < FReadEnd && size > 0) {
    const std::size_t taken = std::min(FReadEnd - FReadPos, static_cast<std::size_t>(size));
    std::memcpy(buffer, FReadAhead.data() + FReadPos, taken);
    FReadPos += taken;
    count = static_cast<int>(taken);
    return;
  }
  count = ReceiveSome(socket, buffer, static_cast<std::size_t>(std::max(size, 0)));
}

bool T_TcpIp::Fill(int socket) {
  // Emptied before the receive, so that a receive that raises leaves nothing to hand out again.
  DropReadAhead();
  const int count = ReceiveSome(socket, FReadAhead.data(), FReadAhead.size());
  FReadEnd = count > 0 ? static_cast<std::size_t>(count) : 0;
  return count > 0;
}

void T_TcpIp::DropReadAhead() {
  FReadPos = FReadEnd = 0;
  FLineDone = true;
}

std::string_view T_TcpIp::PlainLines(int socket, bool (*stop)(std::string_view line)) {
  if (FReadPos == FReadEnd && !Fill(socket)) return {};
  const char* const begin = FReadAhead.data() + FReadPos;
  const char* const end = FReadAhead.data() + FReadEnd;
  const char* at = begin;
  std::size_t lines = 0;
  for (;;) {
    const char* lf = static_cast<const char*>(std::memchr(at, '\n', end - at));
    if (!lf || lf == at || lf[-1] != '\r' || stop({at, static_cast<std::size_t>(lf - at - 1)}))
      break;
    at = lf + 1;
    ++lines;
  }
  // Every line of the run ends with CR LF, so any further CR stands inside a line, which only
  // the line reader mends: the run ends before the first line that holds one.
  if (CountOf('\r', begin, at) != lines) {
    const char* cr = begin;
    while ((cr = static_cast<const char*>(std::memchr(cr, '\r', at - cr)))[1] == '\n') cr += 2;
    const void* previous_end = memrchr(begin, '\n', static_cast<std::size_t>(cr - begin));
    at = previous_end ? static_cast<const char*>(previous_end) + 1 : begin;
  }
  return {begin, static_cast<std::size_t>(at - begin)};
}

void T_TcpIp::Consume(std::size_t size) { FReadPos += std::min(size, FReadEnd - FReadPos); }

T_TcpIp::TLinePiece T_TcpIp::ReadLinePiece(int socket, std::string& piece,
                                           std::size_t room) {
  if (FLineDone) {
    FWireLine = {};
    FWireLast = 0;
    FLineDone = false;
  }
  for (;;) {
    if (FReadPos == FReadEnd && !Fill(socket)) return TLinePiece::kConnectionEnded;
    const char* const taken_from = FReadAhead.data() + FReadPos;
    const char* const end = FReadAhead.data() + FReadEnd;
    const char* const lf =
        static_cast<const char*>(std::memchr(taken_from, '\n', end - taken_from));
    const char* const stop = lf ? lf : end;
    if (FWireLine.Size == 0) FWireLine.First = static_cast<unsigned char>(*taken_from);
    // CR is dropped wherever it stands, not only before LF.
    const char* at = taken_from;
    while (at < stop) {
      const char* cr = static_cast<const char*>(std::memchr(at, '\r', stop - at));
      const char* text_end = cr ? cr : stop;
      const std::size_t take = std::min(static_cast<std::size_t>(text_end - at), room);
      piece.append(at, take);
      room -= take;
      at += take;
      if (at != text_end) break;  // no room for the rest of the text
      at = cr ? cr + 1 : stop;
    }
    if (at > taken_from) FWireLast = at[-1];
    FWireLine.Size += static_cast<std::size_t>(at - taken_from);
    if (at == lf) {
      FWireLine.CrLf = FWireLine.Size > 0 && FWireLast == '\r';
      ++FWireLine.Size;
      FReadPos = static_cast<std::size_t>(lf + 1 - FReadAhead.data());
      FLineDone = true;
      return TLinePiece::kEnded;
    }
    FReadPos = static_cast<std::size_t>(at - FReadAhead.data());
    if (at < stop) return TLinePiece::kMore;
  }
}

void T_TcpIp::ReadLine(int socket, std::string& line, std::size_t limit) {
  line.clear();
  const std::size_t room = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  const TLinePiece read = ReadLinePiece(socket, line, room);
  if (read == TLinePiece::kConnectionEnded) {
    line.clear();  // an unfinished last line is not delivered
    return;
  }
  if (read == TLinePiece::kMore || line.size() > limit) {
    line.clear();
    OverLimit("A line longer than " + std::to_string(limit) + " bytes in " + AwaitedReply());
  }
}

bool T_TcpIp::IsDataEnd(const std::string& line) const {
  return line == "." && FWireLine.First == '.' && FWireLine.Size == 3 && FWireLine.CrLf;
}

// --- T_TcpIp: sending ------------------------------------------------------------------------

void T_TcpIp::SendBuffer(int socket, const char* buffer, int size) {
  if (Closed || socket == kNoSocket)
    throw EConnectionEnded("The connection to " + ServerName() + " has ended");
  std::size_t sent = 0;
  const std::size_t total = static_cast<std::size_t>(std::max(size, 0));
  ApplyTimeout(socket);
  if (FTls && socket == Socket) {
    try {
      FTls->Write(buffer, total);
    } catch (const ETimeoutError&) {
      TlsTimedOut(true);
    } catch (...) {
      Abort();
      throw;
    }
    sent = total;
  }
  while (sent < total) {
    // Without waiting in the send: the wait for room is bounded, and ends at a stop request.
    const ssize_t count = ::send(socket, buffer + sent, total - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (count >= 0) {
      sent += static_cast<std::size_t>(count);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitWritable(socket)) TimedOut(true, Timeout);
    } else if (errno != EINTR) {
      return;  // a failed send shows at the next read
    }
  }
  if (OnTrace)
    Trace("Sent " + std::to_string(size) + " bytes on socket ID " + std::to_string(socket),
          tlSocket);
}

void T_TcpIp::SendText(int socket, const std::string& text) {
  SendBuffer(socket, text.data(), static_cast<int>(text.size()));
}

void T_TcpIp::SendLine(const std::string& text) {
  NoteCommand(text.substr(0, text.find(' ')));
  SendText(Socket, text + "\r\n");
  Trace(text, tlCommand);
}

void T_TcpIp::SendLines(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  NoteCommand(lines.front().substr(0, lines.front().find(' ')));
  std::string text;
  for (const std::string& line : lines) text.append(line).append("\r\n");
  SendText(Socket, text);
  for (const std::string& line : lines) Trace(line, tlCommand);
}

// --- POP3 ------------------------------------------------------------------------------------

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

T_Pop3::T_Pop3() { Port = 110; }

T_Pop3::~T_Pop3() {
  OnTrace = nullptr;
  if (!Connected || IsClosed(Socket)) return;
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
  if (announced < 0) return MaxMessageSize;
  return std::min<std::int64_t>(MaxMessageSize,
                                2 * announced + static_cast<std::int64_t>(kMaxReplyLine));
}

std::int64_t T_Pop3::AnnouncedSize(std::int32_t number) const {
  const std::size_t guess = static_cast<std::size_t>(number) - 1;
  if (number > 0 && guess < MessageList.size() && MessageList[guess].Number == number)
    return MessageList[guess].Size;
  for (const t_reply& entry : MessageList)
    if (entry.Number == number) return entry.Size;
  return -1;
}

void T_Pop3::CheckReply() {
  std::string line;
  // A timeout-prevention line says the server is still at work, and an empty line says
  // nothing: neither is the answer, which follows. Taking one for it would read the real answer
  // as the next command's, or as the first line of a message.
  do {
    ReadLine(Socket, line);
    if (line.empty() && IsClosed(Socket)) {
      Abort();
      throw EConnectionEnded("Connection ended while waiting for " + AwaitedReply());
    }
  } while (line.empty() || IsPreventionLine(line));
  Trace(line, tlReply);
  if (StartsWith(line, "+OK")) return;
  throw EProtocolError("POP3", line, StartsWith(line, "-ERR") ? 500 : 999);
}

bool T_Pop3::ReadDataLine(std::string& line, std::size_t limit) {
  ReadLine(Socket, line, limit);
  if (line == ".") return false;
  if (line.empty() && IsClosed(Socket))
    throw EIncompleteReply("Connection ended before the end of " + AwaitedReply());
  return true;
}

void T_Pop3::Open() {
  FAsked = 0;
  T_TcpIp::Open();
  InStep([this] {
    CheckReply();
    if (Security == TConnectionSecurity::StartTls) {
      SendLine("STLS");
      try {
        CheckReply();
      } catch (const EProtocolError& refused) {
        TlsRefused(ServerName() + " does not offer STLS: " + refused.what());
      }
      StartTls("STLS");
    }
    SendLine("USER " + UserName);
    CheckReply();
    SendSecret("PASS", "PASS " + Password, "PASS *****");
    CheckReply();
    SendLine("LIST");
    CheckReply();
    // A line that is not "<number> <size>" is skipped; the reply is read to its end whatever
    // it holds, so that the next reply is read as the answer to the next command.
    std::string line;
    std::int64_t listed_bytes = 0;
    ListingCut = false;
    while (ReadDataLine(line)) {
      t_reply entry;
      if (!ParseListLine(line, entry)) continue;
      if (MessageList.size() == kMaxListed) {
        ListingCut = true;
        continue;
      }
      listed_bytes += std::min(entry.Size, MaxMessageSize);
      MessageList.push_back(std::move(entry));
    }
    LimitWaiting(Pop3SessionAllowance(Timeout, MessageList.size(), listed_bytes));
    ReadUniqueIds();
  });
}

void T_Pop3::ReadUniqueIds() {
  UniqueIds = false;
  SendLine("UIDL");
  try {
    CheckReply();
  } catch (const EProtocolError&) {
    return;  // the command is optional: without it every message is simply forwarded
  }
  std::unordered_map<std::int32_t, std::size_t> position;
  for (std::size_t n = 0; n < MessageList.size(); ++n) position[MessageList[n].Number] = n;
  std::unordered_map<std::string, int> uses;
  std::string line;
  while (ReadDataLine(line)) {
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
    ++uses[id];
    MessageList[found->second].UniqueId = std::move(id);
  }
  // An id given to two messages would let one stand for the other: neither keeps it.
  for (t_reply& entry : MessageList)
    if (!entry.UniqueId.empty() && uses[entry.UniqueId] > 1) entry.UniqueId.clear();
  UniqueIds = true;
}

bool T_Pop3::OffersPipelining() {
  if (PipeliningBroken) return false;
  SendLine("CAPA");
  try {
    CheckReply();
  } catch (const EProtocolError&) {
    return false;  // a server from before capabilities were named
  }
  bool offered = false;
  std::string line;
  while (ReadDataLine(line))
    if (strcasecmp(line.substr(0, line.find(' ')).c_str(), "PIPELINING") == 0) offered = true;
  return offered;
}

void T_Pop3::FetchHeaders() {
  Lines.clear();
  InStep([this] {
    // A server that takes commands ahead of their answers gets the TOP commands in groups, so
    // that it need not wait for the client between two messages; the answers come in the order
    // asked all the same. A group is small enough never to fill the connection's buffers.
    constexpr std::ptrdiff_t kGroup = 32;
    const std::ptrdiff_t group = MessageList.size() > 1 && OffersPipelining() ? kGroup : 1;
    // Asked from the last listed message to the first; the summaries are gathered in that order
    // and turned round once at the end.
    std::vector<std::string> summaries;
    summaries.reserve(MessageList.size());
    auto asked = MessageList.rbegin();  // the first entry not asked for yet
    try {
      for (auto entry = MessageList.rbegin(); entry != MessageList.rend(); ++entry) {
        if (entry == asked) {
          std::vector<std::string> commands;
          for (const auto end = asked + std::min(group, MessageList.rend() - asked); asked != end;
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
      if (group > 1) PipeliningBroken = true;
      throw;
    }
    std::reverse(summaries.begin(), summaries.end());
    Lines = std::move(summaries);
  });
}

void T_Pop3::FetchMessage(std::int32_t number, const TLineSink& sink) {
  if (!Connected) Open();
  const std::int64_t announced = AnnouncedSize(number);
  const std::string name =
      "Message " + std::to_string(number) + " of " + UserName + " on " + ServerName();
  if (announced > MaxMessageSize)
    throw ELimitExceeded(name + " is " + std::to_string(announced) + " bytes, more than the " +
                         std::to_string(MaxMessageSize) + " bytes allowed");
  const std::int64_t allowed = AllowedSize(announced);
  if (FAsked && FAsked != number)
    throw std::logic_error("message " + std::to_string(number) + " fetched while RETR " +
                           std::to_string(FAsked) + " is unanswered");
  const bool asked = std::exchange(FAsked, 0) != 0;
  InStep([&] {
    if (!asked) SendLine("RETR " + std::to_string(number));
    AwaitReply("RETR",
               Timeout + static_cast<double>(std::max<std::int64_t>(announced, 0)) / kSlowestRate);
    CheckReply();
    ReadMessageData(sink, allowed,
                    name + " grew beyond the " + std::to_string(allowed) + " bytes allowed");
  });
}

void T_Pop3::ReadMessageData(const TLineSink& sink, std::int64_t allowed,
                             const std::string& too_large) {
  std::string line;
  std::int64_t received = 0;
  for (;;) {
    // Lines that need no change go on as they arrived, many at a time.
    const std::string_view plain = PlainLines(Socket, &EndsPlainLines);
    if (!plain.empty()) {
      received += static_cast<std::int64_t>(plain.size());
      if (received > allowed) OverLimit(too_large);
      sink(plain.data(), plain.size());
      Consume(plain.size());
      continue;
    }
    // Any other line goes through the line reader: its start first, which tells the end of the
    // data, a timeout-prevention line and a dot to be added, then the rest piece by piece.
    line.clear();
    const TLinePiece head = ReadLinePiece(Socket, line, kLineHead);
    if (head == TLinePiece::kConnectionEnded)
      throw EIncompleteReply("Connection ended before the end of " + AwaitedReply());
    const bool ended = head == TLinePiece::kEnded;
    if (ended && IsDataEnd(line)) return;
    // The server stuffed the lines it sent beginning with a dot, which suits SMTP as it is;
    // one that begins with a dot only after the CR rule, or a lone dot that did not end the
    // data, it did not, so it is done here.
    if (!line.empty() && line[0] == '.' && (WireLine().First != '.' || (ended && line == ".")))
      line.insert(0, 1, '.');
    const TLineSink* const to = IsPreventionLine(line) ? nullptr : &sink;
    if (ended) line += "\r\n";
    received += static_cast<std::int64_t>(line.size());
    if (received > allowed) OverLimit(too_large);
    if (to) (*to)(line.data(), line.size());
    if (!ended) ReadRestOfLine(to, received, allowed, too_large);
  }
}

void T_Pop3::ReadRestOfLine(const TLineSink* sink, std::int64_t& received, std::int64_t allowed,
                            const std::string& too_large) {
  std::string piece;
  for (;;) {
    piece.clear();
    const TLinePiece read = ReadLinePiece(Socket, piece, kLinePiece);
    if (read == TLinePiece::kConnectionEnded)
      throw EIncompleteReply("Connection ended before the end of " + AwaitedReply());
    if (read == TLinePiece::kEnded) piece += "\r\n";
    received += static_cast<std::int64_t>(piece.size());
    if (received > allowed) OverLimit(too_large);
    if (sink) (*sink)(piece.data(), piece.size());
    if (read == TLinePiece::kEnded) return;
  }
}

void T_Pop3::ReadSummaryData(t_reply& entry, std::int64_t allowed) {
  const std::string too_large = "The headers of message " + std::to_string(entry.Number) +
                                " in " + AwaitedReply() + " grew beyond the " +
                                std::to_string(allowed) + " bytes allowed";
  std::string line;
  std::int64_t received = 0;
  for (;;) {
    // Enough of a line to hold a header's name and as much of its value as a summary keeps.
    line.clear();
    const TLinePiece head = ReadLinePiece(Socket, line, kMaxSummaryField + kLineHead);
    if (head == TLinePiece::kConnectionEnded)
      throw EIncompleteReply("Connection ended before the end of " + AwaitedReply());
    if (head == TLinePiece::kEnded && IsDataEnd(line)) return;
    received += static_cast<std::int64_t>(line.size()) + (head == TLinePiece::kEnded ? 2 : 0);
    if (received > allowed) OverLimit(too_large);
    if (head == TLinePiece::kMore) {
      // ScanHeaderLine sees that the line goes on beyond what it keeps.
      line.push_back(' ');
      ReadRestOfLine(nullptr, received, allowed, too_large);
    }
    ScanHeaderLine(line, entry);
  }
}

bool T_Pop3::AskForMessage(std::int32_t number) {
  if (AnnouncedSize(number) > MaxMessageSize) return false;
  InStep([&] { SendLine("RETR " + std::to_string(number)); });
  FAsked = number;
  return true;
}

void T_Pop3::FetchMessage(std::int32_t number) {
  Lines.clear();
  std::string unfinished;
  try {
    FetchMessage(number, [this, &unfinished](const char* text, std::size_t size) {
      // Lines ended by CR LF, which always come in the same piece, and pieces of long lines.
      for (const char* end = text + size; text < end;) {
        const char* lf = static_cast<const char*>(std::memchr(text, '\n', end - text));
        if (!lf) {
          unfinished.append(text, static_cast<std::size_t>(end - text));
          return;
        }
        unfinished.append(text, static_cast<std::size_t>(lf - 1 - text));
        Lines.push_back(std::move(unfinished));
        unfinished.clear();
        text = lf + 1;
      }
    });
  } catch (...) {
    // No part of a message that did not arrive whole stays behind, nor its memory.
    std::vector<std::string>().swap(Lines);
    throw;
  }
}

void T_Pop3::DeleteMessage(std::int32_t number) {
  if (!Connected) Open();
  InStep([&] {
    SendLine("DELE " + std::to_string(number));
    CheckReply();
  });
}

void T_Pop3::Close() {
  if (Connected && !IsClosed(Socket))
    InStep([this] {
      SendLine("QUIT");
      CheckReply();
    });
  T_TcpIp::Close();
  MessageList.clear();
}

void T_Pop3::Execute() {
  Open();
  if (!MessageList.empty()) FetchMessage(1);
  Close();
}

// --- SMTP ------------------------------------------------------------------------------------

T_SMTP::T_SMTP() { Port = 25; }

void T_SMTP::ReadFirstReplyLine(std::string& line) {
  ReadLine(Socket, line);
  Trace(line, tlReply);
  // A reply code is exactly three digits, followed by a space, a hyphen or the end of the line.
  const auto digit = [&line](std::size_t i) { return line[i] >= '0' && line[i] <= '9'; };
  if (line.size() < 3 || !digit(0) || !digit(1) || !digit(2))
    throw EConvertError(line.substr(0, 3));
  if (line.size() > 3 && line[3] != ' ' && line[3] != '-') throw EConvertError(line.substr(0, 4));
  ReplyCode = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  ReplyText = line.size() > 4 ? line.substr(4) : std::string();
}

void T_SMTP::ReadReply() {
  std::string line;
  ReadFirstReplyLine(line);
  // Continuation lines ("250-...") are read and traced; code and text stay the first line's.
  while (line.find('-') == 3) {
    ReadLine(Socket, line);
    Trace(line, tlReply);
  }
}

void T_SMTP::ReadExtensions() {
  FOffersStartTls = FOffersPlain = FOffersLogin = FOffersPipelining = false;
  std::string line;
  ReadFirstReplyLine(line);
  // Each line after the first names one extension: its keyword, then its parameters.
  while (line.find('-') == 3) {
    ReadLine(Socket, line);
    Trace(line, tlReply);
    const std::string extension = Upper(line.size() > 4 ? line.substr(4) : std::string());
    if (extension == "STARTTLS") FOffersStartTls = true;
    if (extension == "PIPELINING") FOffersPipelining = true;
    if (!StartsWith(extension, "AUTH ")) continue;
    for (std::size_t at = 5; at < extension.size();) {
      const std::size_t end = std::min(extension.find(' ', at), extension.size());
      const std::string mechanism = extension.substr(at, end - at);
      FOffersPlain = FOffersPlain || mechanism == "PLAIN";
      FOffersLogin = FOffersLogin || mechanism == "LOGIN";
      at = end + 1;
    }
  }
}

void T_SMTP::SayEhlo() {
  SendLine("EHLO " + LocalHost);
  ReadExtensions();
  RequireAccepted();
}

void T_SMTP::SayEhloOrHelo() {
  SendLine("EHLO " + LocalHost);
  ReadExtensions();
  if (ReplyCode >= 500) {
    // A server that knows no extensions refuses EHLO; HELO is what it speaks.
    FOffersPipelining = false;
    SendLine("HELO " + LocalHost);
    ReadReply();
  }
  RequireAccepted();
}

void T_SMTP::Greet() {
  SayEhlo();
  if (Security == TConnectionSecurity::StartTls) {
    if (!FOffersStartTls) TlsRefused(ServerName() + " does not offer STARTTLS");
    SendLine("STARTTLS");
    ReadReply();
    if (ReplyCode != 220)
      TlsRefused(ServerName() + " refused STARTTLS: " + std::to_string(ReplyCode) + " " +
                 ReplyText);
    StartTls("STARTTLS");
    // What the server offered before TLS is forgotten; only its answer inside counts.
    SayEhlo();
  }
  if (!Login.empty()) Authenticate();
}

void T_SMTP::Authenticate() {
  const auto refused = [this] {
    throw EProtocolError("SMTP",
                         "Login as " + Login + " to " + ServerName() +
                             " refused: " + std::to_string(ReplyCode) + " " + ReplyText,
                         static_cast<std::uint16_t>(ReplyCode));
  };
  if (FOffersPlain) {
    SendSecret("AUTH", "AUTH PLAIN " + Base64(std::string(1, '\0') + Login + '\0' + Password),
               "AUTH PLAIN *****");
    ReadReply();
  } else if (FOffersLogin) {
    SendLine("AUTH LOGIN");
    ReadReply();
    if (ReplyCode != 334) refused();
    SendSecret("AUTH", Base64(Login), "*****");
    ReadReply();
    if (ReplyCode != 334) refused();
    SendSecret("AUTH", Base64(Password), "*****");
    ReadReply();
  } else {
    throw EProtocolError(
        "SMTP", ServerName() + " offers no login this client speaks (AUTH PLAIN or LOGIN)", 0);
  }
  if (ReplyCode != 235) refused();
}

void T_SMTP::RequireAccepted() {
  if (ReplyCode >= 300)
    throw EProtocolError("SMTP", ReplyText, static_cast<std::uint16_t>(ReplyCode));
}

void T_SMTP::AbandonMessage() {
  try {
    SendLine("RSET");
    ReadReply();
  } catch (const std::exception&) {
    // The message is not delivered whatever RSET meets; the caller reports the refusal.
  }
}

void T_SMTP::SendMessageData() {
  std::string chunk;
  chunk.reserve(kSendChunk + 1024);
  for (std::string& line : MessageLines) {
    // The lines arrive dot-stuffed from the mailbox; only a lone "." would end the data early.
    if (line == ".") line = ",";
    chunk += line;
    chunk += "\r\n";
    if (chunk.size() >= kSendChunk) {
      SendText(Socket, chunk);
      chunk.clear();
    }
  }
  if (!MessageBytes.empty())
    chunk += MessageBytes;
  else if (MessageFile >= 0)
    SendMessageFile(chunk);
  chunk += ".\r\n";
  SendText(Socket, chunk);
}

void T_SMTP::SendMessageFile(std::string& chunk) {
  // Sent in blocks as they are read, so that a message of any size takes one block of memory.
  const std::size_t lines = chunk.size();
  chunk.resize(lines + kSendChunk);
  std::size_t filled = lines;
  for (off_t offset = 0;;) {
    const ssize_t count =
        ::pread(MessageFile, chunk.data() + filled, chunk.size() - filled, offset);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0)
      throw std::system_error(errno, std::generic_category(), "cannot read the message to send");
    if (count == 0) break;
    offset += count;
    filled += static_cast<std::size_t>(count);
    if (filled == chunk.size()) {
      SendBuffer(Socket, chunk.data(), static_cast<int>(filled));
      filled = 0;
    }
  }
  chunk.resize(filled);
}

void T_SMTP::Execute() {
  // The caller deletes the message once this returns, so sending nothing must not return.
  if (Recipients.empty()) throw EProtocolError("SMTP", "Message not sent: it has no recipient", 0);
  if (!WhileSenderIsChecked && !HasMessage())
    throw EProtocolError("SMTP", "Message not sent: it has no lines", 0);
  if (MailFrom.empty()) throw EProtocolError("SMTP", "Message not sent: it has no sender", 0);
  if (!FReady || IsClosed(Socket)) OpenSession();
  std::exception_ptr unready;
  const bool ahead = FOffersPipelining;
  try {
    SendMessage(unready);
  } catch (const EProtocolError&) {
    throw;  // the server refused this message; the session is in step, or already ended
  } catch (...) {
    // A server that took the envelope at once and then lost its place, or the connection, is
    // sent one command at a time from now on.
    if (ahead) PipeliningBroken = true;
    FReady = false;
    Abort();
    throw;
  }
  if (unready) std::rethrow_exception(unready);
}

bool T_SMTP::HasMessage() const {
  return !MessageLines.empty() || !MessageBytes.empty() || MessageFile >= 0;
}

void T_SMTP::OpenSession() {
  FReady = false;
  Open();
  try {
    LocalHost = LocalHostName();
    ReadReply();  // the greeting's code is not checked
    GreetingCode = ReplyCode;
    GreetingText = ReplyText;
    if (Security == TConnectionSecurity::None && Login.empty())
      SayEhloOrHelo();
    else
      Greet();
    if (PipeliningBroken) FOffersPipelining = false;
  } catch (...) {
    // A session that was not greeted or not logged in serves no message.
    Abort();
    throw;
  }
  FReady = true;
}

void T_SMTP::Quit() noexcept {
  try {
    if (FReady && !IsClosed(Socket)) {
      SendLine("QUIT");
      ReadReply();
    }
  } catch (const std::exception&) {
    // Whatever the server makes of it, every message has been answered already.
  }
  FReady = false;
  Close();
}

std::string T_SMTP::MailCommand() const {
  const std::string address = ExtractAddress(MailFrom, 1);
  return "MAIL FROM: <" + (IsMailbox(address) ? address : std::string()) + ">";
}

std::vector<std::string> T_SMTP::RecipientAddresses() const {
  std::vector<std::string> addresses;
  for (const std::string& entry : Recipients)
    for (int n = 1;; ++n) {
      std::string address = ExtractAddress(entry, n);
      if (address.empty()) break;
      addresses.push_back(std::move(address));
    }
  return addresses;
}

void T_SMTP::MakeReady(std::exception_ptr& unready) {
  if (!WhileSenderIsChecked) return;
  try {
    WhileSenderIsChecked();
    if (!HasMessage()) throw EProtocolError("SMTP", "Message not sent: it has no lines", 0);
  } catch (...) {
    unready = std::current_exception();
  }
}

void T_SMTP::SendMessage(std::exception_ptr& unready) {
  // A server that offers PIPELINING gets the envelope and DATA at once; any other gets each
  // command after the answer before, and no more once the message cannot go. Either way every
  // command sent is answered before anything is decided, and the first refusal counts.
  const bool ahead = FOffersPipelining;
  const std::vector<std::string> addresses = RecipientAddresses();
  // MAIL FROM, one RCPT TO per address, DATA.
  std::vector<std::string> commands = {MailCommand()};
  for (const std::string& address : addresses) commands.push_back("RCPT TO: <" + address + ">");
  commands.push_back("DATA");
  if (ahead)
    SendLines(commands);
  else
    SendLine(commands.front());
  MakeReady(unready);
  std::optional<t_refusal> refusal;
  bool sender_accepted = false;
  bool data_open = false;
  SenderRefused = false;
  // Among answers to commands sent at once, one that no server gives to its command shows that
  // the server lost its place: nothing more is taken from the session.
  const auto in_step = [&](const std::string& command, bool data) {
    if (!ahead) return;
    const bool belongs = ReplyCode >= 400 ? ReplyCode < 600
                         : data           ? ReplyCode == 354
                                          : ReplyCode >= 200 && ReplyCode < 300;
    if (!belongs)
      throw EOutOfStep(ServerName() + " answered " + command.substr(0, command.find(':')) +
                       " with " + std::to_string(ReplyCode) + " " + ReplyText);
  };
  // Whether the command's answer is due: sent ahead, or sent now while the message can go.
  const auto ask = [&](const std::string& command) {
    if (ahead) {
      NoteCommand(command.substr(0, command.find(' ')));
      return true;
    }
    if (refusal || unready) return false;
    SendLine(command);
    return true;
  };
  try {
    ReadReply();
    in_step(commands.front(), false);
    sender_accepted = ReplyCode < 300;
    SenderRefused = ReplyCode >= 500;
    if (!sender_accepted) refusal = t_refusal{"", ReplyCode, ReplyText};
    Refused.clear();
    int accepted = 0;
    for (std::size_t n = 0; n < addresses.size(); ++n) {
      const std::string& address = addresses[n];
      if (!ask(commands[n + 1])) break;
      ReadReply();
      in_step(commands[n + 1], false);
      if (refusal) continue;
      if (ReplyCode < 300)
        ++accepted;
      else if (ReplyCode < 500)
        // Refused for now: delivering to the others would leave this one without the message
        // once the message is deleted, so the whole message waits for the next pass.
        refusal = t_refusal{address, ReplyCode, ReplyText};
      else
        Refused.push_back({address, ReplyCode, ReplyText});
    }
    if (!refusal && accepted == 0 && !Refused.empty()) {
      refusal = Refused.back();
      Refused.clear();
    }
    if (ask(commands.back())) {
      ReadReply();
      in_step(commands.back(), true);
      data_open = ReplyCode == 354;
    }
  } catch (const EOutOfStep&) {
    throw;
  } catch (const std::exception&) {
    if (!refusal) throw;
    if (ahead) PipeliningBroken = true;
    // A server that refused may hang up before it answers the rest: the refusal is the news.
    FReady = false;
    Abort();
    if (unready) return;
    throw EProtocolError("SMTP", refusal->Text, static_cast<std::uint16_t>(refusal->Code));
  }
  if (!refusal && !unready) {
    if (data_open)
      SendDataAwaitAcceptance();
    else
      RefuseData();
    return;
  }
  if (data_open) {
    // Only the end of the data would close the transaction, and it would deliver what went
    // before it: the connection is dropped instead, which delivers nothing.
    FReady = false;
    Abort();
  } else if (sender_accepted) {
    AbandonMessage();
  }
  if (unready) return;
  throw EProtocolError("SMTP", refusal->Text, static_cast<std::uint16_t>(refusal->Code));
}

void T_SMTP::SendDataAwaitAcceptance() {
  SendMessageData();
  if (WhileDataEnds) WhileDataEnds();
  AwaitReply("the end of the message data", std::max(Timeout, DataEndTimeout), true);
  ReadReply();
  RequireAccepted();
}

void T_SMTP::RefuseData() {
  // The transaction is open until DATA is accepted: it must not stay for the next message.
  const std::int32_t code = ReplyCode;
  const std::string text = ReplyText;
  AbandonMessage();
  ReplyCode = code;
  ReplyText = text;
  RequireAccepted();
  throw EProtocolError(
      "SMTP",
      "Message not sent: DATA was answered with " + std::to_string(ReplyCode) + " " + ReplyText,
      static_cast<std::uint16_t>(ReplyCode));
}

}  // namespace kestrin
