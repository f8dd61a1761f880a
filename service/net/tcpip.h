// The service's mail clients and the blocking line connection under them.
//
//   T_TcpIp  one outgoing TCP connection: Open, SendLine (one command line per send), ReadLine
//            (one line up to LF), IsClosed, Close; every step reported to OnTrace. Optionally
//            over TLS (Security): from the first byte, or started by the client's STLS/STARTTLS.
//   T_Pop3   USER/PASS log-in with LIST in Open, FetchHeaders (TOP n 1 summaries),
//            FetchMessage (RETR, line by line to a sink or into Lines), DeleteMessage (DELE),
//            Close (QUIT).
//   T_SMTP   Execute hands MessageLines, then MessageFile, to the server: HELO, MAIL FROM,
//            RCPT TO, DATA; EHLO,
//            STARTTLS and AUTH when the destination uses TLS or a login.
//
// Raises: ETcpIpError ("Couldn't resolve hostname ..."), ESocketError (the connection could not
// be made), EStopped (a wait given up for a stop request), ETlsError (tls.h: a certificate refused, STLS or STARTTLS not offered, TLS broken),
// EProtocolError (the server said no), ETimeoutError (a wait ran out), EIncompleteReply (a LIST,
// TOP or RETR reply ended before its "." line), EConnectionEnded (a status line never came, or a
// send found the connection ended), ELimitExceeded (a line, a message or a session beyond its
// limit) and, from T_SMTP's reply reader, EConvertError (a reply without a numeric code, a closed
// connection included).
//
// Every wait is bounded: connecting by kConnectTimeout; each reply, from its command on, by
// `Timeout` seconds in all (a RETR by Timeout plus its announced size at kSlowestRate, the SMTP
// server's answer to the end of the message data by at least `DataEndTimeout`); each send by
// Timeout; and a POP3 session's waits for its server, added up, by its session allowance
// (Pop3SessionAllowance). Every line has a length limit and every message a size limit. A
// connection that timed out, went over a limit or failed inside a session in any other way than
// a refusal is out of step with its server (a late reply would be taken for the answer to the
// next command), so it is ended at once: the socket is closed, IsClosed answers true, and nothing
// more is sent or read on it until the next Open.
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
// An object is used by one thread at a time. Destruction never raises: a T_Pop3 still connected
// sends QUIT, waits at most one timeout for the answer and closes whatever the outcome.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "service/net/ip_misc.h"

namespace kestrin {

class TTlsSession;

class ETcpIpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The connection could not be made: "Could not connect to <host>:<port>: <the system's reason>".
class ESocketError : public ETcpIpError {
 public:
  ESocketError(std::uint16_t error_code, const std::string& server);
  std::uint16_t ErrorCode;
};

// A wait on a server given up because the thread using the connection was asked to stop (see
// StopRequest). The connection is ended; nothing failed.
class EStopped : public ETcpIpError {
 public:
  using ETcpIpError::ETcpIpError;
};

class EProtocolError : public ETcpIpError {
 public:
  EProtocolError(const std::string& protocol, const std::string& message, std::uint16_t code);
  std::uint16_t ErrorCode;
  std::string Protocol;
};

// A connect, receive or send that did not complete within its time limit.
class ETimeoutError : public ETcpIpError {
 public:
  using ETcpIpError::ETcpIpError;
};

// A multi-line reply cut off before its "." line; what arrived must not be taken as complete.
class EIncompleteReply : public ETcpIpError {
 public:
  using ETcpIpError::ETcpIpError;
};

// A status line that never came, or a command that could not go out: the connection had ended.
class EConnectionEnded : public ETcpIpError {
 public:
  using ETcpIpError::ETcpIpError;
};

// A line longer than its limit, a message larger than its limit, or a session that waited
// longer in all than it may: the connection is ended and nothing of it is taken.
class ELimitExceeded : public ETcpIpError {
 public:
  using ETcpIpError::ETcpIpError;
};

// An answer that cannot belong to the command it was read for: the server has lost its place
// among commands sent ahead of their answers. The connection is ended.
class EOutOfStep : public ETcpIpError {
 public:
  using ETcpIpError::ETcpIpError;
};

// Text that should have been an integer: "'<text>' is not a valid integer value".
class EConvertError : public std::runtime_error {
 public:
  explicit EConvertError(const std::string& text);
};

// How a connection is secured; the numbers are those of an account's stored "Security" value.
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
// The base Execute receives in blocks of this size.
inline constexpr std::size_t kReceiveBlockSize = 32512;
// The longest status or reply line taken, so that a server sending an endless line cannot
// exhaust memory; real replies are a few hundred bytes at most.
inline constexpr std::size_t kMaxReplyLine = 65536;
// The largest message taken when no other limit is set (the MaxMessageSize setting).
inline constexpr std::int64_t kDefaultMaxMessageSize = std::int64_t{256} << 20;
// The slowest delivery of message data still taken as a working server, in bytes per second:
// a RETR may take Timeout plus its announced size at this rate.
inline constexpr std::int64_t kSlowestRate = 16384;
// The most messages one session takes from a listing; the rest stay for the next pass. Together
// with kMaxSummaryField it bounds what a session holds whatever a server lists.
inline constexpr std::size_t kMaxListed = 5000;
// The most bytes of a From or Subject header kept for a message's summary.
inline constexpr std::size_t kMaxSummaryField = 2048;
// What a POP3 session may wait for its server per listed message (TOP, RETR and DELE of a
// server that works), beyond the time its announced size takes at kSlowestRate.
inline constexpr int kMessageAllowance = 10;

// The seconds a POP3 session may spend waiting for its server in all: four timeouts for the
// greeting, the login and the listing, kMessageAllowance per listed message and the listed
// bytes at kSlowestRate.
double Pop3SessionAllowance(int timeout, std::size_t messages, std::int64_t listed_bytes);

class T_TcpIp {
 public:
  T_TcpIp();
  virtual ~T_TcpIp();
  T_TcpIp(const T_TcpIp&) = delete;
  T_TcpIp& operator=(const T_TcpIp&) = delete;

  virtual void OpenSocket(int& socket, std::uint16_t port, std::uint32_t address);
  // Opens, then receives into Stream until the connection ends; the connection stays open.
  virtual void Execute();
  virtual void SendLine(const std::string& text);
  virtual void Open();
  virtual void Close();
  virtual bool IsClosed(int socket);

  int NewSocket();
  void ConnectSocket(int& socket, std::uint16_t port, std::uint32_t address);
  TSocketState SocketState(int socket);
  void CloseSocket(int& socket);
  // Delivers read-ahead bytes first; count 0 once the connection has ended.
  void ReceiveBuffer(int socket, char* buffer, int size, int& count);
  // Raises ELimitExceeded (the connection ended) when the line grows beyond `limit` bytes.
  void ReadLine(int socket, std::string& line, std::size_t limit = kMaxReplyLine);
  // How a line read on: its CR-dropped bytes appended to `piece`, at most `room` of them.
  enum class TLinePiece { kEnded, kMore, kConnectionEnded };
  // Reads on in the current line: kEnded once its LF was taken, kMore when `room` ran out
  // first (the rest stays for the next call), kConnectionEnded when the connection ended before
  // its LF. A line starts where the last one ended.
  TLinePiece ReadLinePiece(int socket, std::string& piece, std::size_t room);
  void SendBuffer(int socket, const char* buffer, int size);
  void SendText(int socket, const std::string& text);
  // Command lines in one write, each traced as a command; the answer awaited is the first's.
  // More than one only to a server that takes commands ahead of their answers.
  void SendLines(const std::vector<std::string>& lines);

  std::string Hostname;
  TTraceProc OnTrace;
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
  // The stop request of the thread that uses the connection (nullptr: none). Once it is set,
  // every wait of the connection (connect, receive, send) ends within kStopGrace of the moment
  // it was first seen (kDataEndStopGrace for the answer to the end of a message's data) with
  // EStopped, and the connection is ended.
  const std::atomic<bool>* StopRequest = nullptr;

  int Socket = kNoSocket;
  std::uint32_t Address = kAddressNone;
  bool Closed = false;
  bool Connected = false;
  std::string Stream;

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
  // "host:port", as error texts name the server.
  std::string ServerName() const;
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
  // The whole lines at the start of the read-ahead bytes that arrived in the form they are
  // passed on in: each ended by CR LF with no other CR in it, up to the first line for which
  // `stop` (given the line without its CR LF) is true. Receives first when nothing is read
  // ahead. Empty when the next line needs the line reader: unfinished, irregular or stopped
  // at, or the connection ended. The bytes stay read ahead until Consume.
  std::string_view PlainLines(int socket, bool (*stop)(std::string_view line));
  void Consume(std::size_t size);

 private:
  // Sets the socket's receive and send time limits to Timeout when they differ.
  void ApplyTimeout(int socket);
  // Ends the connection and raises ETimeoutError naming the seconds waited.
  [[noreturn]] void TimedOut(bool sending, double waited);
  // Waits until the socket has bytes, within the reply's deadline, the session's waiting
  // allowance, the silence bound and a stop's grace; false when one ran out (FExpired: the
  // seconds it allowed; FStopped: it was the stop). Never raises: it is also the TLS session's
  // receive gate.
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

  std::vector<char> ReceiveBlock;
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

struct t_reply {
  std::int32_t Number = 0;
  std::int64_t Size = 0;
  // The message's unique id from UIDL; empty when the server gave none or gave it twice.
  std::string UniqueId;
  std::string From;
  std::string Subject;
  // The From header was longer than kMaxSummaryField: From holds only its start.
  bool FromCut = false;
};

// One line of a LIST reply, "<number> <size>", optionally followed by a space and more text;
// false (entry untouched) when it is not that.
bool ParseListLine(const std::string& line, t_reply& entry);
// A header line of a TOP reply: "From:" and "Subject:", in any letter case, set From and Subject
// to the line from the second character after the colon on, at most kMaxSummaryField bytes of
// it (FromCut tells a From cut short).
void ScanHeaderLine(const std::string& line, t_reply& entry);
// The summary of one message: From, then BEL and Subject when there is a Subject.
std::string SummaryLine(const t_reply& entry);

class T_Pop3 : public T_TcpIp {
 public:
  T_Pop3();
  ~T_Pop3() override;

  // The listing keeps every line "<number> <size>", the first kMaxListed of them (ListingCut
  // tells that more were listed); a line that is not that is skipped, and the reply is always
  // read to its "." line. Then UIDL: a server that refuses it leaves UniqueIds false, which is no
  // failure.
  void Open() override;
  // QUIT when the connection is still in step with the server; the socket is closed in any case.
  void Close() override;
  // Open, RETR 1 when the mailbox is not empty, Close.
  void Execute() override;
  // TOP n 1 for every listed message, the summaries into Lines. A server that offers PIPELINING
  // gets the commands in groups; when such a group goes wrong in any way but a refusal, the
  // session ends and PipeliningBroken is set, so that later sessions of this client ask one at
  // a time.
  void FetchHeaders();
  // Refuses (ELimitExceeded, session kept) a message announced larger than MaxMessageSize
  // before RETR; ends the session (ELimitExceeded) when the data grows beyond MaxMessageSize or
  // beyond twice its announced size and kMaxReplyLine.
  // The data goes to `sink` as it arrives, in pieces, each line ended by CR LF, in the form it
  // takes on an SMTP connection: as transmitted (a leading ".." keeps both dots), CRs inside a
  // line dropped, a line ended by LF alone given its CR, the timeout-prevention lines and the
  // line that ends the data left out. The data ends only at the line sent exactly as "." CR LF;
  // a line that begins with a dot only once its CRs are dropped, or that is a lone dot without
  // being that line, gets one more dot in front, so that nobody reads it as the end of the data.
  // A failure may come after some lines were handed on.
  using TLineSink = std::function<void(const char* text, std::size_t size)>;
  void FetchMessage(std::int32_t number, const TLineSink& sink);
  // Sends RETR without waiting for the answer, so that the server gets the message ready while
  // the caller waits for another server; the next FetchMessage, which must be of that message,
  // reads it. No other command may come in between. A message announced larger than
  // MaxMessageSize is not asked for (false): FetchMessage refuses it.
  bool AskForMessage(std::int32_t number);
  // The same into Lines, which holds the whole message, or nothing after a failure.
  void FetchMessage(std::int32_t number);
  void DeleteMessage(std::int32_t number);
  // Reads the status line answering the command sent last: timeout-prevention lines and empty
  // lines before it are no answer and are passed over (within the reply's deadline). A status
  // line that could not be read raises EConnectionEnded, one other than "+OK" EProtocolError.
  void CheckReply();

  std::string UserName;
  std::string Password;
  std::vector<t_reply> MessageList;
  std::vector<std::string> Lines;
  std::int64_t MaxMessageSize = kDefaultMaxMessageSize;
  // Whether the server answered UIDL in this session.
  bool UniqueIds = false;
  // Whether the server listed more than the kMaxListed messages kept in MessageList.
  bool ListingCut = false;
  // Whether the server once lost its place among commands sent ahead of their answers; from
  // then on this client sends one at a time.
  bool PipeliningBroken = false;

 protected:
  // Reads the data of a RETR reply after its status line, to its "." line, as FetchMessage
  // hands it on; ELimitExceeded with `too_large` beyond `allowed` bytes, EIncompleteReply when
  // the connection ends first.
  void ReadMessageData(const TLineSink& sink, std::int64_t allowed, const std::string& too_large);

 private:
  // Reads one line of a multi-line reply; false at its "." line; raises EIncompleteReply when
  // the connection ends first.
  bool ReadDataLine(std::string& line, std::size_t limit = kMaxReplyLine);
  // Reads the data of a TOP reply into the entry's From and Subject, keeping a bounded start of
  // each line; ELimitExceeded beyond `allowed` bytes, EIncompleteReply when the connection ends
  // first.
  void ReadSummaryData(t_reply& entry, std::int64_t allowed);
  // Reads on in a line after `taken` of its bytes, handing each piece to `sink` (nothing: the
  // piece is dropped) and counting it in `received`; ELimitExceeded with `too_large` beyond
  // `allowed`, EIncompleteReply when the connection ends before the line does.
  void ReadRestOfLine(const TLineSink* sink, std::int64_t& received, std::int64_t allowed,
                      const std::string& too_large);
  // Runs one step of the session; any failure but the server's refusal ends the connection,
  // so that no later reply is read out of step.
  template <typename Step>
  void InStep(Step step);
  // Asks for the unique ids of the listed messages.
  void ReadUniqueIds();
  // Whether the server's CAPA answer lists PIPELINING; false when it refuses CAPA.
  bool OffersPipelining();
  // The size the listing announced for the message, -1 when it was not listed.
  std::int64_t AnnouncedSize(std::int32_t number) const;
  // The most bytes the data of a message announced with that size may take.
  std::int64_t AllowedSize(std::int64_t announced) const;
  // The message whose RETR was sent and whose answer is still unread, 0 for none.
  std::int32_t FAsked = 0;
};

class T_SMTP : public T_TcpIp {
 public:
  T_SMTP();

  // Returns only when the server accepted the message for at least one recipient; raises in
  // every other case, also when nothing was sent (no recipient, no line, no sender, DATA
  // answered below 300 but not 354). A recipient refused for now (4xx) abandons the message
  // (RSET) and raises with the server's reply, so that it is tried again as a whole; refused for
  // good (5xx), it is listed in Refused and the others still get the message; all of them
  // refused, the message is abandoned and the last reply raised.
  // A server that offers PIPELINING gets MAIL FROM, every RCPT TO and DATA at once; when DATA
  // was accepted but the message must not go, the connection is dropped instead of RSET (a
  // transaction cut off before the end of its data delivers nothing), and the next Execute
  // opens a new session.
  // An answer that cannot belong to its command (a 3xx to MAIL FROM or RCPT TO, anything but
  // 354, 4xx or 5xx to DATA) ends the session with EOutOfStep. When that happens, or the
  // connection fails, while the envelope went at once, PipeliningBroken is set, and later
  // sessions of this client send each command after the answer before.
  // One session serves many messages: a later Execute goes on over the connection of the
  // earlier one while it is in step. A refusal of the greeting or the login, and any failure
  // but a refusal of the message, ends the session; the next Execute opens a new one.
  void Execute() override;
  // Ends the session with QUIT while it is in step, and closes the connection in any case.
  // Never raises: every message of the session has been answered already.
  void Quit() noexcept;
  // Connects and greets: EHLO (HELO when the server refuses it), or EHLO with STARTTLS and
  // AUTH as the destination asks. Execute does it for the first message; a connection test
  // calls it alone, then Quit. Any failure ends the connection.
  void OpenSession();
  void ReadReply();

  // The sender; MAIL FROM names its first address only when that is one valid mailbox
  // (IsMailbox), and the null sender otherwise.
  std::string MailFrom;
  // Whether the server refused the sender of the last Execute for good (5xx to MAIL FROM).
  bool SenderRefused = false;
  bool PipeliningBroken = false;
  std::string LocalHost;
  std::int32_t ReplyCode = 0;
  std::string ReplyText;
  // The server's greeting in the current session.
  std::int32_t GreetingCode = 0;
  std::string GreetingText;
  // The login, when the destination wants one: AUTH PLAIN, else AUTH LOGIN, as the server offers
  // after EHLO. A refusal raises EProtocolError with the server's reply.
  std::string Login;
  std::string Password;
  std::vector<std::string> Recipients;
  std::vector<std::string> MessageLines;
  // The rest of the message after MessageLines, in a file read from its start (-1: none), as
  // it goes on the wire: lines each ended by CR LF, dot-stuffed, no line a lone ".".
  int MessageFile = -1;
  // The same held in memory, sent instead of MessageFile when not empty.
  std::string_view MessageBytes;
  // The recipients the server refused for good (5xx) while others accepted the message, each
  // with the server's reply; filled by Execute.
  struct t_refusal {
    std::string Address;
    std::int32_t Code = 0;
    std::string Text;
  };
  std::vector<t_refusal> Refused;
  // Called once MAIL FROM has gone, before its answer is awaited: the caller may make the
  // message ready meanwhile (MessageLines, MessageBytes, MessageFile). When it raises, the
  // transaction is abandoned (RSET once the sender was accepted, or the connection dropped
  // once DATA went ahead and was accepted) and Execute raises that failure.
  std::function<void()> WhileSenderIsChecked;
  // Called once the message data has gone, before its answer is awaited: work that goes on
  // while the server takes the message in. It must not raise.
  std::function<void()> WhileDataEnds;
  // Seconds the answer to the end of the message data may take at least: giving up earlier
  // makes a server that still delivers keep a message that would then be sent again.
  int DataEndTimeout = 600;

 private:
  // Greeted (and logged in) on the open connection, which is in step.
  bool FReady = false;
  bool FOffersStartTls = false;
  bool FOffersPlain = false;
  bool FOffersLogin = false;
  bool FOffersPipelining = false;
  void RequireAccepted();
  // Sends one message over the ready session; a failure of WhileSenderIsChecked is kept in
  // `unready` after the transaction was abandoned.
  void SendMessage(std::exception_ptr& unready);
  std::string MailCommand() const;
  // The addresses of Recipients, each entry's in turn.
  std::vector<std::string> RecipientAddresses() const;
  // Runs WhileSenderIsChecked, keeping its failure, or a message still missing, in `unready`.
  void MakeReady(std::exception_ptr& unready);
  // After DATA was accepted: the data, then its acceptance, or EProtocolError.
  void SendDataAwaitAcceptance();
  // After DATA was answered other than 354: RSET, then EProtocolError with the answer.
  [[noreturn]] void RefuseData();
  // Whether there is a message to send: lines, bytes or a file.
  bool HasMessage() const;
  // EHLO, then STARTTLS and EHLO again when asked for, then AUTH when there is a login.
  void Greet();
  // EHLO and the extensions its reply names.
  void SayEhlo();
  // EHLO, and HELO when the server refuses it for good; either must be accepted.
  void SayEhloOrHelo();
  void Authenticate();
  // Reads a reply's first line into ReplyCode and ReplyText.
  void ReadFirstReplyLine(std::string& line);
  // Reads a reply whose lines after the first are the server's extensions.
  void ReadExtensions();
  void SendMessageData();
  // Appends MessageFile to `chunk` (the lines not sent yet), sending each full block.
  void SendMessageFile(std::string& chunk);
  // RSET after a refusal, so that nothing of the abandoned message stays with the server; its
  // outcome changes nothing, the message is not delivered either way.
  void AbandonMessage();
};

}  // namespace kestrin
