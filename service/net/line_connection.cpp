#include "service/net/line_connection.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <utility>

#include "service/net/tls.h"

namespace kestrin {

namespace {

// Enough to take a typical reply or a good part of a message in one receive.
constexpr std::size_t kReadAheadSize = 65536;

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

double MonotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string WholeSeconds(double seconds) {
  return std::to_string(static_cast<long long>(std::llround(seconds)));
}

// How soon a wait notices a stop request.
constexpr double kStopCheck = 0.25;

int PollMilliseconds(double seconds) {
  return seconds >= INT_MAX / 1000.0 ? INT_MAX
                                     : static_cast<int>(std::max(seconds, 0.0) * 1000.0) + 1;
}

// The bytes that may not stand inside a command line: each ends it, or cuts it, on the server.
constexpr std::string_view kLineBreakers("\r\n\0", 3);

// The part of a session a command belongs to, as the error of one that cannot be sent names it.
std::string StageOf(std::string_view command) {
  if (command == "USER" || command == "PASS" || command == "APOP" || command == "AUTH")
    return "the login";
  if (command == "EHLO" || command == "HELO" || command == "LHLO") return "the greeting";
  if (command == "MAIL" || command == "RCPT") return "the envelope";
  return "the session";
}

bool SetBlocking(int socket, bool blocking) {
  const int flags = fcntl(socket, F_GETFL);
  return flags >= 0 &&
         fcntl(socket, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

}  // namespace

// --- T_TcpIp: connection ---------------------------------------------------------------------

T_TcpIp::T_TcpIp() : FReadAhead(kReadAheadSize) {}

T_TcpIp::T_TcpIp(std::uint16_t port) : T_TcpIp() { FSettings.Port = port; }

T_TcpIp::~T_TcpIp() {
  FOnTrace = nullptr;
  EndTls(true);
  CloseSocket(FSocket);
}

void T_TcpIp::Trace(const std::string& text, TTraceLevel level) {
  if (!FOnTrace) return;
  if (FSecrets.empty())
    FOnTrace(text, level);
  else
    FOnTrace(WithoutSecrets(text), level);
}

void T_TcpIp::HideSecrets(std::vector<std::string> secrets) {
  std::erase(secrets, std::string());
  FSecrets = std::move(secrets);
}

std::string T_TcpIp::WithoutSecrets(std::string text) const {
  for (const std::string& secret : FSecrets)
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + 5))
      text.replace(at, secret.size(), "*****");
  return text;
}

void T_TcpIp::NoteCommand(const std::string& command) { AwaitReply(command, FSettings.Timeout); }

void T_TcpIp::AwaitReply(const std::string& what, double seconds, bool data_end) {
  FDataEnd = data_end;
  FLastCommand = what;
  FReplySeconds = seconds;
  FReplyDeadline = MonotonicSeconds() + seconds;
}

void T_TcpIp::LimitWaiting(double seconds) { FWaitAllowance = seconds; }

void T_TcpIp::Abort() {
  EndTls(false);
  CloseSocket(FSocket);
  DropReadAhead();
  FClosed = true;
}

void T_TcpIp::OverLimit(const std::string& text) {
  Abort();
  throw ELimitExceeded(text);
}

std::string T_TcpIp::ServerName() const {
  if (IsSocketPath(FSettings.Hostname)) return FSettings.Hostname;
  return FSettings.Hostname + ":" + std::to_string(FSettings.Port);
}

std::string T_TcpIp::AwaitedReply() const {
  if (FLastCommand.empty()) return ServerName();
  return "the reply to " + FLastCommand + " from " + ServerName();
}

int T_TcpIp::NewSocket(int family) {
  const int created = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (created < 0) FLastError = errno;
  return created < 0 ? kNoSocket : created;
}

int T_TcpIp::ConnectSeconds() const { return std::clamp(FSettings.Timeout, 1, kConnectTimeout); }

std::vector<sockaddr_storage> T_TcpIp::ResolveServer() {
  return ResolveAddresses(FSettings.Hostname);
}

std::vector<sockaddr_storage> T_TcpIp::LocalSocket() const {
  const std::string problem = SocketPathProblem(FSettings.Hostname);
  if (!problem.empty())
    throw ETcpIpError("Cannot connect to " + FSettings.Hostname + ": " + problem);
  // Told apart before the connect, whose own error for these would not say what is wrong.
  struct stat found {};
  if (::stat(FSettings.Hostname.c_str(), &found) != 0) {
    const int error = errno;
    if (error == ENOENT) throw ESocketError(ENOENT, FSettings.Hostname, "no socket is there");
    throw ESocketError(static_cast<std::uint16_t>(error), FSettings.Hostname);
  }
  if (!S_ISSOCK(found.st_mode))
    throw ESocketError(ENOTSOCK, FSettings.Hostname, "it is not a socket");
  sockaddr_storage address{};
  sockaddr_un& local = reinterpret_cast<sockaddr_un&>(address);
  local.sun_family = AF_UNIX;
  std::memcpy(local.sun_path, FSettings.Hostname.data(), FSettings.Hostname.size());
  return {address};
}

void T_TcpIp::ConnectSocket(int& socket, std::uint16_t port, const sockaddr_storage& address) {
  sockaddr_storage server = address;
  socklen_t server_length = sizeof(sockaddr_in);
  if (server.ss_family == AF_UNIX) {
    server_length = sizeof(sockaddr_un);
  } else if (server.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6&>(server).sin6_port = htons(port);
    server_length = sizeof(sockaddr_in6);
  } else {
    reinterpret_cast<sockaddr_in&>(server).sin_port = htons(port);
  }
  // The connect alone is non-blocking, so that poll can bound it; receives and sends block
  // with the socket's own time limits (ApplyTimeout).
  int error = 0;
  if (!SetBlocking(socket, false)) {
    error = errno;
  } else if (::connect(socket, reinterpret_cast<const sockaddr*>(&server), server_length) != 0) {
    error = errno;
    if (error == EINPROGRESS || error == EINTR) {
      const int ready = PollUntil(socket, POLLOUT, MonotonicSeconds() + ConnectSeconds());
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
    if (server.ss_family != AF_UNIX) setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Trace("Opened output socket " +
              (server.ss_family == AF_UNIX ? std::string() : std::to_string(port) + " ") +
              "to host " + AddressToText(address) + " successfully; ID " + std::to_string(socket),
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
  if (socket == FSocket) FTls.reset();  // a session never outlives its socket
  ::close(socket);
  if (socket == FTimedSocket) FTimedSocket = kNoSocket;  // the number may come back
  Trace("Closed socket ID " + std::to_string(socket), tlSocket);
  socket = kNoSocket;
}

void T_TcpIp::OpenSocket(int& socket, std::uint16_t port, const sockaddr_storage& address) {
  CloseSocket(socket);
  socket = NewSocket(address.ss_family);
  if (socket != kNoSocket) ConnectSocket(socket, port, address);
}

void T_TcpIp::Open() {
  if (FConnected) Close();
  FLoginRefused = false;
  FSecrets.clear();
  FPeer = {};
  FAddresses = IsSocketPath(FSettings.Hostname) ? LocalSocket() : ResolveServer();
  if (FAddresses.empty()) throw ETcpIpError("Couldn't resolve hostname " + FSettings.Hostname);
  AwaitReply("", FSettings.Timeout);
  FWaitAllowance = kNoLimit;
  FWaited = 0;
  DropReadAhead();
  for (const sockaddr_storage& address : FAddresses) {
    OpenSocket(FSocket, FSettings.Port, address);
    if (FSocket != kNoSocket) {
      FPeer = address;
      break;
    }
    if (FLastError == ECANCELED) break;
  }
  if (FSocket == kNoSocket) {
    if (FLastError == ETIMEDOUT)
      throw ETimeoutError("Timed out after " + std::to_string(ConnectSeconds()) +
                          " s connecting to " + ServerName());
    if (FLastError == ECANCELED)
      throw EStopped("Gave up connecting to " + ServerName() + ": the service is stopping");
    throw ESocketError(static_cast<std::uint16_t>(FLastError), ServerName());
  }
  // The greeting's Timeout runs from the connect that succeeded: attempts at the addresses before
  // it may have used up the one given above.
  AwaitReply("", FSettings.Timeout);
  FClosed = false;
  FConnected = true;
  if (FSettings.Security == TConnectionSecurity::Tls) StartTls("");
}

void T_TcpIp::Close() {
  EndTls(true);
  CloseSocket(FSocket);
  DropReadAhead();
  FConnected = false;
}

bool T_TcpIp::IsClosed() { return FClosed || SocketState(FSocket) != TSocketState::Connected; }

// --- T_TcpIp: receiving ----------------------------------------------------------------------

void T_TcpIp::ApplyTimeout(int socket) {
  if (socket == FTimedSocket && FSettings.Timeout == FAppliedTimeout) return;
  timeval limit{};
  // Zero would mean no limit at all.
  limit.tv_sec = std::max(FSettings.Timeout, 1);
  setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  FTimedSocket = socket;
  FAppliedTimeout = FSettings.Timeout;
}

void T_TcpIp::TimedOut(bool sending, double waited) {
  Abort();
  if (FStopped)
    throw EStopped("Gave up " +
                   (sending ? "sending to " + ServerName() : "waiting for " + AwaitedReply()) +
                   ": the service is stopping");
  if (sending)
    throw ETimeoutError("Timed out after " + std::to_string(FSettings.Timeout) + " s sending to " +
                        ServerName());
  if (FWaited >= FWaitAllowance)
    throw ETimeoutError("Timed out after waiting " + WholeSeconds(FWaitAllowance) +
                        " s in all in this session with " + ServerName() + ", while waiting for " +
                        AwaitedReply());
  throw ETimeoutError("Timed out after " + WholeSeconds(waited) + " s waiting for " +
                      AwaitedReply());
}

bool T_TcpIp::WaitReadable(int socket) {
  // Silence for Timeout seconds ends the wait too, also where no reply deadline was set; but
  // not the wait for the answer to the end of a message's data, while which a working server is
  // silent for as long as it takes to store the message, under the reply's own deadline.
  const double silence = FDataEnd ? FReplySeconds : std::max(FSettings.Timeout, 1);
  const double quiet_end = MonotonicSeconds() + silence;
  FStopped = false;
  for (;;) {
    const double start = MonotonicSeconds();
    const double reply_left = FReplyDeadline - start;
    FExpired = reply_left <= 0             ? FReplySeconds
               : FWaited >= FWaitAllowance ? FWaitAllowance
               : quiet_end <= start        ? silence
                                           : 0;
    if (FExpired > 0) return false;
    const double stop_left = StopDeadline() - start;
    if (stop_left <= 0) {
      FStopped = true;
      return false;
    }
    double left = std::min({reply_left, FWaitAllowance - FWaited, quiet_end - start, stop_left});
    if (FStopRequest) left = std::min(left, kStopCheck);
    pollfd wait{socket, POLLIN, 0};
    const int ready = ::poll(&wait, 1, PollMilliseconds(left));
    FWaited += MonotonicSeconds() - start;
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the receive reports the failure
  }
}

bool T_TcpIp::WaitWritable(int socket) {
  const int ready = PollUntil(socket, POLLOUT, MonotonicSeconds() + std::max(FSettings.Timeout, 1));
  return ready != 0;  // a failed poll: the send reports the failure
}

double T_TcpIp::StopDeadline() {
  if (!FStopRequest || !FStopRequest->load()) return kNoLimit;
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
    if (FStopRequest) left = std::min(left, kStopCheck);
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
  TimedOut(sending, !sending && FExpired > 0 ? FExpired : FSettings.Timeout);
}

void T_TcpIp::EndTls(bool goodbye) {
  if (!FTls) return;
  if (goodbye && !FClosed) FTls->Shutdown();
  FTls.reset();
}

void T_TcpIp::StartTls(const std::string& command) {
  if (FReadPos < FReadEnd)
    TlsRefused(ServerName() + " sent more than its answer to " + command +
               " before TLS began; refused, as those bytes could come from anyone");
  AwaitReply("the TLS handshake", FSettings.Timeout);
  ApplyTimeout(FSocket);
  FTls = std::make_unique<TTlsSession>(FSocket, ServerName(), FSettings.CaFile);
  FTls->SetReceiveGate([this] { return WaitReadable(FSocket); });
  FTls->SetSendGate([this] { return WaitWritable(FSocket); });
  FExpired = 0;
  try {
    FTls->Handshake(WithoutBrackets(FSettings.Hostname), FSettings.Fingerprint);
  } catch (const ETimeoutError&) {
    TlsTimedOut(false);
  } catch (...) {
    Abort();
    throw;
  }
  Trace("TLS established with " + ServerName(), tlSocket);
  AwaitReply("", FSettings.Timeout);
}

void T_TcpIp::TlsRefused(const std::string& text) {
  Abort();
  throw ETlsError(text);
}

void T_TcpIp::RefuseUnsafe(const std::string& command, const std::string& line) const {
  if (line.find_first_of(kLineBreakers) == std::string::npos) return;
  const std::string name = command.substr(0, command.find_first_of(" \r\n\0", 0, 4));
  throw EUnsafeCommand(name + " was not sent to " + ServerName() + " in " + StageOf(name) +
                       ": a value it carries holds a line break (CR or LF) or NUL, which would "
                       "end the command early and start another; the session is ended");
}

void T_TcpIp::SendAuthLine(const TOAuthExchange::TLine& line) {
  if (line.Secret)
    SendSecret("AUTH", line.Text, line.Shown);
  else
    SendLine(line.Text);
}

void T_TcpIp::SendSecret(const std::string& command, const std::string& line,
                         const std::string& shown) {
  if (FSettings.Security != TConnectionSecurity::None && !Secured())
    TlsRefused("Nothing secret is sent to " + ServerName() + " before TLS");
  RefuseUnsafe(command, line);
  NoteCommand(command);
  SendText(FSocket, line + "\r\n");
  Trace(shown, tlCommand);
}

int T_TcpIp::ReceiveSome(int socket, char* buffer, std::size_t size) {
  if (FClosed) return 0;
  ApplyTimeout(socket);
  if (FTls && socket == FSocket) {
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
    if (count > 0 && FOnTrace)
      Trace("Received " + std::to_string(count) + " bytes on socket ID " + std::to_string(socket),
            tlSocket);
    if (count <= 0) FClosed = true;
    return count;
  }
  for (;;) {
    AwaitReadable(socket);
    const ssize_t count = ::recv(socket, buffer, size, 0);
    if (count > 0) {
      if (FOnTrace)
        Trace("Received " + std::to_string(count) + " bytes on socket ID " + std::to_string(socket),
              tlSocket);
      return static_cast<int>(count);
    }
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) TimedOut(false, FSettings.Timeout);
    FClosed = true;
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

T_TcpIp::TLinePiece T_TcpIp::ReadLinePiece(int socket, std::string& piece, std::size_t room) {
  if (FLineDone) {
    FWireLine = {};
    FWireLast = 0;
    FLineDone = false;
  }
  for (;;) {
    if (FReadPos == FReadEnd && !Fill(socket)) return TLinePiece::ConnectionEnded;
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
      return TLinePiece::Ended;
    }
    FReadPos = static_cast<std::size_t>(at - FReadAhead.data());
    if (at < stop) return TLinePiece::More;
  }
}

void T_TcpIp::ReadLine(int socket, std::string& line, std::size_t limit) {
  line.clear();
  const std::size_t room = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  const TLinePiece read = ReadLinePiece(socket, line, room);
  if (read == TLinePiece::ConnectionEnded) {
    line.clear();  // an unfinished last line is not delivered
    return;
  }
  if (read == TLinePiece::More || line.size() > limit) {
    line.clear();
    OverLimit("A line longer than " + std::to_string(limit) + " bytes in " + AwaitedReply());
  }
}

bool T_TcpIp::IsDataEnd(const std::string& line) const {
  return line == "." && FWireLine.First == '.' && FWireLine.Size == 3 && FWireLine.CrLf;
}

// --- T_TcpIp: sending ------------------------------------------------------------------------

void T_TcpIp::SendBuffer(int socket, const char* buffer, int size) {
  if (FClosed || socket == kNoSocket)
    throw EConnectionEnded("The connection to " + ServerName() + " has ended");
  std::size_t sent = 0;
  const std::size_t total = static_cast<std::size_t>(std::max(size, 0));
  ApplyTimeout(socket);
  if (FTls && socket == FSocket) {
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
      if (!WaitWritable(socket)) TimedOut(true, FSettings.Timeout);
    } else if (errno != EINTR) {
      return;  // a failed send shows at the next read
    }
  }
  if (FOnTrace)
    Trace("Sent " + std::to_string(size) + " bytes on socket ID " + std::to_string(socket),
          tlSocket);
}

void T_TcpIp::SendText(int socket, const std::string& text) {
  SendBuffer(socket, text.data(), static_cast<int>(text.size()));
}

void T_TcpIp::SendLine(const std::string& text) {
  RefuseUnsafe(text, text);
  NoteCommand(text.substr(0, text.find(' ')));
  SendText(FSocket, text + "\r\n");
  Trace(text, tlCommand);
}

void T_TcpIp::SendLines(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  for (const std::string& line : lines) RefuseUnsafe(line, line);
  NoteCommand(lines.front().substr(0, lines.front().find(' ')));
  SendCommands(lines);
}

bool T_TcpIp::SendAhead(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) RefuseUnsafe(line, line);
  if (FClosed || FSocket == kNoSocket) return false;
  pollfd room{FSocket, POLLOUT, 0};
  if (::poll(&room, 1, 0) != 1 || !(room.revents & POLLOUT)) return false;
  SendCommands(lines);
  return true;
}

void T_TcpIp::SendCommands(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text.append(line).append("\r\n");
  SendText(FSocket, text);
  for (const std::string& line : lines) Trace(line, tlCommand);
}

// --- T_TcpIp: the connection's own socket ---------------------------------------------------

void T_TcpIp::ReceiveBuffer(char* buffer, int size, int& count) {
  ReceiveBuffer(FSocket, buffer, size, count);
}

void T_TcpIp::ReadLine(std::string& line, std::size_t limit) { ReadLine(FSocket, line, limit); }

T_TcpIp::TLinePiece T_TcpIp::ReadLinePiece(std::string& piece, std::size_t room) {
  return ReadLinePiece(FSocket, piece, room);
}

void T_TcpIp::SendBuffer(const char* buffer, int size) { SendBuffer(FSocket, buffer, size); }

void T_TcpIp::SendText(const std::string& text) { SendText(FSocket, text); }

std::string_view T_TcpIp::PlainLines(bool (*stop)(std::string_view line)) {
  return PlainLines(FSocket, stop);
}

}  // namespace kestrin
