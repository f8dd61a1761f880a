// The service's mail clients and the blocking line connection under them.
//
//   T_TcpIp  one outgoing TCP connection: Open, SendLine (one command line per send), ReadLine
//            (one line up to LF), IsClosed, Close; every step reported to OnTrace.
//   T_Pop3   USER/PASS log-in with LIST in Open, FetchHeaders (TOP n 1 summaries),
//            FetchMessage (RETR into Lines), DeleteMessage (DELE), Close (QUIT).
//   T_SMTP   Execute hands MessageLines to the server: HELO, MAIL FROM, RCPT TO, DATA.
//
// Raises: ETcpIpError ("Couldn't resolve hostname ..."), ESocketError (the connection could not
// be made), EProtocolError (the server said no), ETimeoutError (a wait ran out),
// EIncompleteReply (a LIST, TOP or RETR reply ended before its "." line) and, from T_SMTP's
// reply reader, EConvertError (a reply without a numeric code, a closed connection included).
//
// Every wait is bounded: connecting by kConnectTimeout, each receive or send by `Timeout`
// seconds, and the SMTP server's answer to the end of the message data by at least
// `DataEndTimeout`. A timed-out connection is out of step with its server (a late reply would be
// taken for the answer to the next command), so it counts as ended from then on: IsClosed
// answers true and nothing more is read from it until the next Open.
//
// Lines are read ahead into a buffer held in the object, with the results of a reader that took
// one byte per receive: CR dropped anywhere, LF ends a line, NUL kept, an unfinished last line
// discarded and delivered empty once every received byte has been delivered.
//
// An object is used by one thread at a time. Destruction never raises: a T_Pop3 still connected
// sends QUIT, waits at most one timeout for the answer and closes whatever the outcome.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/net/ip_misc.h"

namespace kestrin {

class ETcpIpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ESocketError : public ETcpIpError {
 public:
  explicit ESocketError(std::uint16_t error_code);
  std::uint16_t ErrorCode;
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

// Text that should have been an integer: "'<text>' is not a valid integer value".
class EConvertError : public std::runtime_error {
 public:
  explicit EConvertError(const std::string& text);
};

enum TTraceLevel { tlCommand = 0, tlReply = 1, tlSocket = 2 };
using TTraceProc = std::function<void(const std::string& s, TTraceLevel level)>;

inline constexpr int kNoSocket = -1;
inline constexpr int kConnectTimeout = 60;
inline constexpr int kDefaultTimeout = 300;
// The base Execute receives in blocks of this size.
inline constexpr std::size_t kReceiveBlockSize = 32512;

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
  // 0 no socket, 1 not connected, 2 connected, 3 any other error.
  int SocketState(int socket);
  void CloseSocket(int& socket);
  // Delivers read-ahead bytes first; count 0 once the connection has ended.
  void ReceiveBuffer(int socket, char* buffer, int size, int& count);
  void ReadLine(int socket, std::string& line);
  void SendBuffer(int socket, const char* buffer, int size);
  void SendText(int socket, const std::string& text);

  std::string Hostname;
  TTraceProc OnTrace;
  std::uint16_t Port = 0;
  // Seconds each receive or send may wait.
  int Timeout = kDefaultTimeout;

  int Socket = kNoSocket;
  std::uint32_t Address = kAddressNone;
  bool Closed = false;
  bool Connected = false;
  std::string Stream;

 protected:
  void Trace(const std::string& text, TTraceLevel level);
  // Names the command whose answer is awaited, for the texts of timeouts and cut-off replies.
  void NoteCommand(const std::string& command);
  // "host:port", as error texts name the server.
  std::string ServerName() const;
  std::string AwaitedReply() const;

 private:
  // Sets the socket's receive and send time limits to Timeout when they differ.
  void ApplyTimeout(int socket);
  // Marks the connection ended and raises ETimeoutError.
  [[noreturn]] void TimedOut(bool sending);
  // One receive of up to `size` bytes; 0 or -1 once the connection has ended (Closed set).
  int ReceiveSome(int socket, char* buffer, std::size_t size);
  // One receive into the read-ahead buffer; false once the connection has ended.
  bool Fill(int socket);
  void DropReadAhead();

  std::vector<char> ReceiveBlock;
  std::vector<char> FReadAhead;
  std::size_t FReadPos = 0;
  std::size_t FReadEnd = 0;
  std::string FLastCommand;
  int FLastError = 0;
  int FTimedSocket = kNoSocket;
  int FAppliedTimeout = 0;
};

struct t_reply {
  std::int32_t Number = 0;
  std::int32_t Size = 0;
  std::string From;
  std::string Subject;
};

// One line of a LIST reply, "<number> <size>"; false (entry untouched) when it is not that.
bool ParseListLine(const std::string& line, t_reply& entry);
// A header line of a TOP reply: "From: " and "Subject: " set From and Subject.
void ScanHeaderLine(const std::string& line, t_reply& entry);
// The summary of one message: From, then BEL and Subject when there is a Subject.
std::string SummaryLine(const t_reply& entry);

class T_Pop3 : public T_TcpIp {
 public:
  T_Pop3();
  ~T_Pop3() override;

  void Open() override;
  void Close() override;
  // Open, RETR 1 when the mailbox is not empty, Close.
  void Execute() override;
  void FetchHeaders();
  void FetchMessage(std::int32_t number);
  void DeleteMessage(std::int32_t number);
  void CheckReply();

  std::string UserName;
  std::string Password;
  std::vector<t_reply> MessageList;
  std::vector<std::string> Lines;

 private:
  // Reads one line of a multi-line reply; false at its "." line; raises EIncompleteReply when
  // the connection ends first.
  bool ReadDataLine(std::string& line);
};

class T_SMTP : public T_TcpIp {
 public:
  T_SMTP();

  // Returns only when the server accepted the message; raises in every other case, also when
  // nothing was sent (no recipient, no line, no sender, DATA answered below 300 but not 354).
  void Execute() override;
  void ReadReply();

  std::string MailFrom;
  std::string LocalHost;
  std::int32_t ReplyCode = 0;
  std::string ReplyText;
  std::vector<std::string> Recipients;
  std::vector<std::string> MessageLines;
  // Seconds the answer to the end of the message data may take at least: giving up earlier
  // makes a server that still delivers keep a message that would then be sent again.
  int DataEndTimeout = 600;

 private:
  void RequireAccepted();
  void SendMessageData();
};

}  // namespace kestrin
