// The blocking line connection under the POP3 and SMTP clients: one outgoing TCP connection,
// optionally over TLS, with every wait bounded and every line limited.
//
//   T_TcpIp  Open, SendLine (one command line per send), ReadLine (one line up to LF), IsClosed,
//            Close; every step reported to the trace hook (SetTrace). Where and how it connects
//            comes whole from Configure (TConnectionSettings), and all of its state is its own.
//            Optionally over TLS (Security): from the first byte, or started by the client's
//            STLS/STARTTLS (StartTls). The POP3 and SMTP clients own one each, out of their
//            callers' reach: what a caller may set or see of it, they name themselves.
//
// Raises (net_errors.h): ETcpIpError ("Couldn't resolve hostname ..."), ESocketError (the
// connection could not be made), EStopped (a wait given up for a stop request), ETimeoutError (a
// wait ran out), EConnectionEnded (a send found the connection ended), ELimitExceeded (a line
// beyond its limit, a session beyond its allowance), EUnsafeCommand (a command line that holds CR,
// LF or NUL: nothing of it is sent, the connection stays as it was); ETlsError (tls.h: a
// certificate refused, STLS or STARTTLS not offered, TLS broken).
//
// Open resolves Hostname for IPv4 and IPv6 and tries the addresses in the resolver's order until
// one connects; the error of the last attempt is raised when none does. A Hostname that is an
// absolute path (IsSocketPath) is the local socket at that path, Port unused: ESocketError "Could
// not connect to <path>: no socket is there" (or "it is not a socket") before any connect, and
// ServerName is the path alone.
//
// Every wait is bounded: each connect attempt by Timeout seconds, at most kConnectTimeout; each
// reply, from its command on (the greeting from the connect that succeeded), by `Timeout` seconds
// in all (the clients give some replies more: pop3.h, smtp.h); each send by Timeout; and the waits
// of a session, added up, by the allowance a client sets (LimitWaiting). A connection that timed
// out, went over a limit or failed inside a session in any other way than a refusal is out of step
// with its server (a late reply would be taken for the answer to the next command), so it is ended
// at once: the socket is closed, IsClosed answers true, and nothing more is sent or read on it
// until the next Open.
//
// Lines are read ahead into a buffer held in the object, with the results of a reader that took
// one byte per receive: CR dropped anywhere, LF ends a line, NUL kept, an unfinished last line
// discarded and delivered empty once every received byte has been delivered.
//
// TLS: with Security Tls the handshake follows the connect; with StartTls the client asks for
// it (POP3 STLS after the greeting, SMTP STARTTLS after EHLO) and refuses, ending the
// connection, a server that does not offer it or that sent anything after its answer (bytes
// before the handshake could be anyone's). The certificate is checked against the system's
// authorities (or CaFile) and Hostname, or pinned by Fingerprint. The reply deadlines, the
// session allowance, the limits and the ending of a connection out of step work the same inside
// TLS. No password goes out before the handshake succeeded on a connection that asks for TLS;
// with Security None it goes in the clear, as configured. Close and destruction send the TLS
// close notify first.
//
// An object is used by one thread at a time.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/net/ip_misc.h"
#include "service/net/net_errors.h"
#include "service/net/sasl.h"

namespace kestrin {

class TTlsSession;

// How a connection is secured (service/connect/u_Connect.h: from an account's "Security").
enum class TConnectionSecurity : std::int32_t { None = 0, StartTls = 1, Tls = 2 };

// What a socket is, as far as the system can tell.
enum class TSocketState { NoSocket, NotConnected, Connected, Failed };

enum TTraceLevel { tlCommand = 0, tlReply = 1, tlSocket = 2 };
using TTraceProc = std::function<void(const std::string& s, TTraceLevel level)>;

inline constexpr int kNoSocket = -1;
inline constexpr double kNoLimit = std::numeric_limits<double>::infinity();
inline constexpr int kConnectTimeout = 60;
inline constexpr int kDefaultTimeout = 300;
// How long a wait on a server may go on once a stop was requested: a server that works answers
// well within it, one that is silent or stalled holds the stop no longer.
inline constexpr double kStopGrace = 5;
// The same for the answer to the end of a message's data, which the server may be busy
// delivering: cut earlier, a message it then accepts stays in its mailbox unjournaled and is sent
// again in the next pass.
inline constexpr double kDataEndStopGrace = 30;
// The longest status or reply line taken, so that a server sending an endless line cannot
// exhaust memory; real replies are a few hundred bytes at most.
inline constexpr std::size_t kMaxReplyLine = 65536;

// Where and how a connection reaches its server, given as a whole (T_TcpIp::Configure).
struct TConnectionSettings {
  std::string Hostname;
  std::uint16_t Port = 0;
  // Seconds a reply may take from its command on, and each send.
  int Timeout = kDefaultTimeout;
  TConnectionSecurity Security = TConnectionSecurity::None;
  // The SHA-256 of the one certificate trusted instead of the authorities (hex; case and ':'
  // ignored); empty: the authorities decide.
  std::string Fingerprint;
  // A PEM file of the authorities trusted instead of the system's; empty, as the service leaves
  // it: the system's.
  std::string CaFile;
};

class T_TcpIp {
 public:
  T_TcpIp();
  // A connection whose server listens on `port` unless Configure says otherwise.
  explicit T_TcpIp(std::uint16_t port);
  virtual ~T_TcpIp();
  T_TcpIp(const T_TcpIp&) = delete;
  T_TcpIp& operator=(const T_TcpIp&) = delete;

  virtual void SendLine(const std::string& text);
  virtual void Open();
  virtual void Close();
  // Whether the connection has ended: not opened, closed, ended by the server or out of step.
  bool IsClosed();

  // Delivers read-ahead bytes first; count 0 once the connection has ended.
  void ReceiveBuffer(char* buffer, int size, int& count);
  // Raises ELimitExceeded (the connection ended) when the line grows beyond `limit` bytes.
  void ReadLine(std::string& line, std::size_t limit = kMaxReplyLine);
  // How a line read on: its CR-dropped bytes appended to `piece`, at most `room` of them.
  enum class TLinePiece { Ended, More, ConnectionEnded };
  // Reads on in the current line: Ended once its LF was taken, More when `room` ran out
  // first (the rest stays for the next call), ConnectionEnded when the connection ended before
  // its LF. A line starts where the last one ended.
  TLinePiece ReadLinePiece(std::string& piece, std::size_t room);
  void SendBuffer(const char* buffer, int size);
  void SendText(const std::string& text);
  // Command lines in one write, each traced as a command; the answer awaited is the first's.
  // More than one only to a server that takes commands ahead of their answers.
  void SendLines(const std::vector<std::string>& lines);
  // Command lines behind others whose answer is still awaited, in one write when the connection
  // takes them at once: false, sending nothing, when it would make the caller wait (the server
  // has not yet read what went before) or has ended. The reply awaited, and its deadline, stay
  // those of the command before. Raises as SendLines when the connection fails in the send.
  bool SendAhead(const std::vector<std::string>& lines);

  // Takes the server and the way to reach it for the next Open.
  void Configure(const TConnectionSettings& settings) { FSettings = settings; }
  // The server and the way to reach it, as Configure took them.
  const TConnectionSettings& Settings() const { return FSettings; }
  // The stop request of the thread that uses the connection (nullptr: none). Once it is set,
  // every wait of the connection (connect, receive, send) ends within kStopGrace of the moment
  // it was first seen (kDataEndStopGrace for the answer to the end of a message's data) with
  // EStopped, and the connection is ended.
  void SetStopRequest(const std::atomic<bool>* stop) { FStopRequest = stop; }
  const std::atomic<bool>* StopRequest() const { return FStopRequest; }
  // The OAuth 2.0 access token the clients log in with instead of the password when it is not
  // empty (pop3.h, smtp.h; empty: the password). Sent only as a secret (SendSecret), and hidden
  // from traces and error texts should the server echo it (HideSecrets).
  void SetAccessToken(std::string token) { FAccessToken = std::move(token); }
  // The hook every step is reported to (empty: none).
  void SetTrace(TTraceProc trace) { FOnTrace = std::move(trace); }
  // "host:port", as error texts name the server; a local socket's path alone.
  std::string ServerName() const;

  // Whether the server refused the login, with a password or a token, in the current session;
  // reset by Open. The refusal itself is raised as EProtocolError.
  bool LoginRefused() const { return FLoginRefused; }

  // The socket's number, as traces name it (kNoSocket: none).
  int Socket() const { return FSocket; }
  // The addresses Open tried, and the one it connected to (family AF_UNSPEC: none).
  const std::vector<sockaddr_storage>& Addresses() const { return FAddresses; }
  const sockaddr_storage& Peer() const { return FPeer; }
  // Whether a receive found the connection ended, or it was ended out of step.
  bool Closed() const { return FClosed; }
  // Whether Open succeeded and Close has not been called since.
  bool Connected() const { return FConnected; }

  // Whether the connection is inside an established TLS session.
  bool Secured() const { return FTls != nullptr; }

  // The line read last as it came over the wire: its first byte (-1: none), its size with its
  // line end, and whether it ended with CR LF.
  struct t_wire_line {
    int First = -1;
    std::size_t Size = 0;
    bool CrLf = false;
  };
  const t_wire_line& WireLine() const { return FWireLine; }
  // Whether the line read last, `line` after the CR rule, is the one that ends a multi-line
  // reply exactly as sent: "." followed by CR LF. A line that became "." only once a CR was
  // dropped, or one ended by LF alone, is data.
  bool IsDataEnd(const std::string& line) const;

 protected:
  // The addresses to try for Hostname (ResolveAddresses).
  virtual std::vector<sockaddr_storage> ResolveServer();
  // The address of the local socket at the path Hostname; raises when the path is no socket's.
  std::vector<sockaddr_storage> LocalSocket() const;
  void Trace(const std::string& text, TTraceLevel level);
  // Names the command whose answer is awaited, for the texts of timeouts and cut-off replies,
  // and gives its reply Timeout seconds from now.
  void NoteCommand(const std::string& command);
  // The same with a reply allowance of its own; `data_end`: the answer to the end of a message's
  // data, which a stop may wait for longer.
  void AwaitReply(const std::string& what, double seconds, bool data_end = false);
  // Bounds the time spent waiting for the server, added up since Open, to `seconds`.
  void LimitWaiting(double seconds);
  // Ends the connection out of step: the socket is closed, read-ahead bytes are dropped, and
  // nothing more is sent or read until the next Open.
  void Abort();
  // An error of this session: Abort, then raise ELimitExceeded with the text.
  [[noreturn]] void OverLimit(const std::string& text);
  std::string AwaitedReply() const;
  // Starts TLS on the open connection after the server's yes to `command` (empty: right after
  // the connect). Refuses read-ahead bytes, then the handshake with Hostname. Any failure ends
  // the connection.
  void StartTls(const std::string& command);
  // Ends the connection and raises ETlsError with the text.
  [[noreturn]] void TlsRefused(const std::string& text);
  // Sends a line holding a secret, traced as `shown`; raises ETlsError, sending nothing, when the
  // connection should be inside TLS and is not.
  void SendSecret(const std::string& command, const std::string& line, const std::string& shown);
  // Raises EUnsafeCommand, naming `command` (its first word) and its stage, when `line` holds
  // CR, LF or NUL. Every command line goes through it before anything of it is sent
  // (SendLine, SendLines, SendAhead, SendSecret); message data (SendText) does not.
  void RefuseUnsafe(const std::string& command, const std::string& line) const;
  // A line of an OAuth AUTH exchange (sasl.h): SendSecret when it holds a secret, else SendLine.
  void SendAuthLine(const TOAuthExchange::TLine& line);
  // Shows each of `secrets` as "*****" in every trace, and in the texts WithoutSecrets gives,
  // until the next Open: a server may echo what it was sent.
  void HideSecrets(std::vector<std::string> secrets);
  // `text` with the secrets of HideSecrets shown as "*****", for a server's reply quoted in an
  // error text.
  std::string WithoutSecrets(std::string text) const;
  // The whole lines at the start of the read-ahead bytes that arrived in the form they are
  // passed on in: each ended by CR LF with no other CR in it, up to the first line for which
  // `stop` (given the line without its CR LF) is true. Receives first when nothing is read
  // ahead. Empty when the next line needs the line reader: unfinished, irregular or stopped
  // at, or the connection ended. The bytes stay read ahead until Consume.
  std::string_view PlainLines(bool (*stop)(std::string_view line));
  void Consume(std::size_t size);

  // The token SetAccessToken gave (empty: none).
  const std::string& AccessToken() const { return FAccessToken; }
  // Sets LoginRefused: the server refused the login in this session.
  void NoteLoginRefused() { FLoginRefused = true; }
  // Reads and writes `socket`, opened elsewhere, as though Open had connected it.
  void UseSocket(int socket) {
    FSocket = socket;
    FConnected = true;
  }
  // Forgets the socket handed to UseSocket, which stays open unless the connection ended it.
  void LeaveSocket(int socket) {
    if (FSocket == socket) FSocket = kNoSocket;
    FConnected = false;
  }

 private:
  TConnectionSettings FSettings;
  TTraceProc FOnTrace;
  const std::atomic<bool>* FStopRequest = nullptr;
  std::string FAccessToken;
  bool FLoginRefused = false;
  // The connection's socket, and whether it was opened; set by Open, Close and Abort only (and
  // by UseSocket and LeaveSocket).
  int FSocket = kNoSocket;
  bool FConnected = false;

  void OpenSocket(int& socket, std::uint16_t port, const sockaddr_storage& address);
  int NewSocket(int family);
  void ConnectSocket(int& socket, std::uint16_t port, const sockaddr_storage& address);
  TSocketState SocketState(int socket);
  void CloseSocket(int& socket);
  void ReceiveBuffer(int socket, char* buffer, int size, int& count);
  void ReadLine(int socket, std::string& line, std::size_t limit);
  TLinePiece ReadLinePiece(int socket, std::string& piece, std::size_t room);
  void SendBuffer(int socket, const char* buffer, int size);
  void SendText(int socket, const std::string& text);
  std::string_view PlainLines(int socket, bool (*stop)(std::string_view line));

  std::vector<sockaddr_storage> FAddresses;
  sockaddr_storage FPeer{};
  bool FClosed = false;
  // Sets the socket's receive and send time limits to Timeout when they differ.
  void ApplyTimeout(int socket);
  // Ends the connection and raises ETimeoutError naming the seconds waited.
  [[noreturn]] void TimedOut(bool sending, double waited);
  // Waits until the socket has bytes, within the reply's deadline, the session's waiting
  // allowance, the silence bound (Timeout seconds without a byte; none for the answer to the end
  // of a message's data, which only its own deadline bounds) and a stop's grace; false when one ran
  // out (FExpired: the seconds it allowed; FStopped: it was the stop). Never raises: it is also the
  // TLS session's receive gate.
  bool WaitReadable(int socket);
  // Waits until the socket takes more bytes, within Timeout and a stop's grace; false when one
  // ran out. Never raises: it is also the TLS session's send gate.
  bool WaitWritable(int socket);
  // The moment by which a wait must end because of a stop request; kNoLimit while none came.
  double StopDeadline();
  // Waits for `events` on the socket in slices short enough to notice a stop request, at most
  // until `deadline`; 1 ready, 0 time ran out, -1 failed (errno), and FStopped set when the stop
  // ended it.
  int PollUntil(int socket, short events, double deadline);
  // The same, raising ETimeoutError when time ran out.
  void AwaitReadable(int socket);
  // A TLS read or write raised ETimeoutError: raises it with the texts of a plain connection.
  [[noreturn]] void TlsTimedOut(bool sending);
  // Drops the TLS session; `goodbye` sends its close notify first, when the connection works.
  void EndTls(bool goodbye);
  // One receive of up to `size` bytes; 0 or -1 once the connection has ended (Closed set).
  int ReceiveSome(int socket, char* buffer, std::size_t size);
  // One receive into the read-ahead buffer; false once the connection has ended.
  bool Fill(int socket);
  void DropReadAhead();
  // Command lines in one write, each traced as a command.
  void SendCommands(const std::vector<std::string>& lines);

  std::vector<std::string> FSecrets;
  t_wire_line FWireLine;
  // The last byte of the current line taken so far, and whether the line read last has ended.
  char FWireLast = 0;
  bool FLineDone = true;
  std::vector<char> FReadAhead;
  std::size_t FReadPos = 0;
  std::size_t FReadEnd = 0;
  std::string FLastCommand;
  // Until Open or a command sets them, a reply has no deadline and the session no allowance.
  double FReplySeconds = kNoLimit;
  double FReplyDeadline = kNoLimit;
  double FWaitAllowance = kNoLimit;
  double FWaited = 0;
  // The seconds a connect attempt may take: Timeout, at most kConnectTimeout.
  int ConnectSeconds() const;

  int FLastError = 0;
  int FTimedSocket = kNoSocket;
  int FAppliedTimeout = 0;
  double FExpired = 0;
  // When a stop request was first seen (kNoLimit: not yet), whether the reply awaited is the
  // answer to a message's data, and whether the last wait ended because of the stop.
  double FStopSeen = kNoLimit;
  bool FDataEnd = false;
  bool FStopped = false;
  std::unique_ptr<TTlsSession> FTls;
};

}  // namespace kestrin
