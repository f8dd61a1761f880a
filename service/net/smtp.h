// The SMTP client: hands messages to a destination server, many in one session.
//
//   TMessageSource   a message's data as the client sends it, piece by piece; TMessageText
//                    holds it in memory (lines, then bytes already in the wire form).
//   T_SMTP           one transaction in four steps that its caller takes in order:
//                    SendEnvelope (MAIL FROM, RCPT TO, DATA), AwaitEnvelope (their answers),
//                    SendData (the message from a source, then the final dot), AwaitDataEnd
//                    (the answer to it); AbandonMessage instead of the later steps when the
//                    message cannot go. PIPELINING decides only how far sending runs ahead of
//                    the answers: the envelope at once, and the next message's envelope behind
//                    the final dot (SendNextEnvelope). The envelope's sender and recipients
//                    are its arguments. OpenSession alone greets (a connection test), Quit ends the
//                    session. With SetProtocol(Lmtp) the same client speaks LMTP: LHLO instead of
//                    EHLO, and one answer to the final dot for each recipient accepted at RCPT.
//
// Raises what the line connection raises (line_connection.h), and EProtocolError (the server
// said no, a greeting of 421 or 554 included), EOutOfStep (an answer that cannot belong to its
// command), EConnectionEnded (the connection ended while a reply was awaited: "Connection ended
// while waiting for the reply to <command> from <server>") and, from the reply reader,
// EConvertError (a reply without a numeric code).
//
// Beyond the connection's bounds: the server's answer to the end of the message data may take at
// least `DataEndTimeout` seconds.
//
// An object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/net/line_connection.h"

namespace kestrin {

// The longest command line, its CR LF included, that an SMTP server must take (512 octets); an
// AUTH with a longer first message sends it on a line of its own.
inline constexpr std::size_t kSmtpMaxCommandLine = 512;
// The most lines one reply may hold: an EHLO answer names a dozen extensions or so. A server
// that goes on beyond them ends the session (ELimitExceeded).
inline constexpr std::size_t kMaxReplyLines = 256;

// The data of one message, given piece by piece as it goes on the wire: lines each ended by
// CR LF, dot-stuffed, no line a lone "." (the client adds the final dot). A source may raise
// when its data cannot be had; the transaction is then dropped before its end.
class TMessageSource {
 public:
  virtual ~TMessageSource() = default;
  // Replaces `piece` with the next bytes; false (the piece empty) once the data has ended.
  virtual bool Next(std::string& piece) = 0;
};

// A message held in memory: `lines` (each without its line end; a lone "." goes as ",", since
// the lines come dot-stuffed from a mailbox), then `bytes`, already in the wire form.
class TMessageText : public TMessageSource {
 public:
  TMessageText(const std::vector<std::string>& lines, std::string_view bytes = {})
      : FLines(lines), FBytes(bytes) {}
  bool Next(std::string& piece) override;

 private:
  const std::vector<std::string>& FLines;
  std::string_view FBytes;
  std::size_t FLine = 0;
  bool FBytesGiven = false;
};

// What the client speaks: SMTP, or LMTP (a local delivery agent's protocol: LHLO, and the end
// of a message's data answered once for each recipient accepted).
enum class TMailProtocol : std::uint8_t { Smtp, Lmtp };

class T_SMTP : protected T_TcpIp {
 public:
  T_SMTP();

  // What the client's connection takes and tells (line_connection.h).
  using T_TcpIp::Addresses;
  using T_TcpIp::Closed;
  using T_TcpIp::Configure;
  using T_TcpIp::Connected;
  using T_TcpIp::IsClosed;
  using T_TcpIp::LoginRefused;
  using T_TcpIp::Peer;
  using T_TcpIp::Secured;
  using T_TcpIp::ServerName;
  using T_TcpIp::SetAccessToken;
  using T_TcpIp::SetStopRequest;
  using T_TcpIp::Settings;
  using T_TcpIp::SetTrace;
  using T_TcpIp::Socket;
  using T_TcpIp::StopRequest;

  // The protocol of the next session (Smtp until set). LMTP greets with LHLO only: a server that
  // refuses it is no LMTP server, and no HELO is tried.
  void SetProtocol(TMailProtocol protocol) { FProtocol = protocol; }
  TMailProtocol Protocol() const { return FProtocol; }

  // Where the transaction stands: no transaction; its envelope sent and answers awaited; DATA
  // accepted, the data may go; the final dot sent and its answer awaited.
  enum class TStep : std::uint8_t { Idle, Envelope, Data, DataEnd };

  // MAIL FROM for `sender`, RCPT TO for each address of `recipients` (an entry may name several)
  // and DATA: all at once to a server that offers PIPELINING, else MAIL FROM alone (AwaitEnvelope
  // sends each of the others after the answer before). MAIL FROM names the sender's first address
  // only when that is one valid mailbox (IsMailbox), and the null sender otherwise. Opens a
  // session first when none is ready. Raises, sending nothing, when there is no recipient or no
  // sender.
  // One session serves many messages: a later transaction goes on over the connection of the
  // earlier one while it is in step. A refusal of the greeting or the login, and any failure
  // but a refusal of the message, ends the session; the next transaction opens a new one.
  void SendEnvelope(const std::string& sender, const std::vector<std::string>& recipients);
  // Reads the envelope's answers. Returns when DATA was accepted (354): the data may go. A
  // recipient refused for now (4xx) abandons the message (RSET) and raises with the server's
  // reply, so that it is tried again as a whole; refused for good (5xx), it is listed in Refused
  // and the others still get the message; all of them refused, the message is abandoned and the
  // last reply raised. A refusal of the sender sets SenderRefused (5xx). When DATA went ahead
  // and was accepted but the message must not go, the connection is dropped instead of RSET (a
  // transaction cut off before the end of its data delivers nothing).
  // An answer that cannot belong to its command (a 3xx to MAIL FROM or RCPT TO, anything but
  // 354, 4xx or 5xx to DATA) ends the session with EOutOfStep. When that happens, or the
  // connection fails, while the envelope went at once, PipeliningBroken is set, and later
  // sessions of this client send each command after the answer before.
  void AwaitEnvelope();
  // Sends the source's data and the final dot, in blocks as the source gives them. When the
  // source raises, the connection is dropped before the final dot (the server delivers nothing
  // of it) and the source's failure raised.
  void SendData(TMessageSource& source);
  // Once the final dot went (step DataEnd), the envelope of the next message behind it: to a
  // server that offers PIPELINING, and only when the connection takes it at once. True when it
  // went: the step is then Envelope, and the answer to the end of the data comes first
  // (AwaitDataEnd), then the envelope's (AwaitEnvelope). False, sending nothing, in every other
  // case; SendEnvelope sends it at its turn. Never raises: a connection that fails in the send is
  // ended, which AwaitDataEnd reports.
  bool SendNextEnvelope(const std::string& sender,
                        const std::vector<std::string>& recipients) noexcept;
  // Reads the answers to the end of the data: one under SMTP, which is every accepted
  // recipient's; one per recipient accepted at RCPT, in their order, under LMTP. Each goes into
  // Answers(). Returns only when the message may be deleted: every recipient accepted it, or
  // those that did not refused it for good (5xx, added to Refused). A recipient refused for now
  // (4xx, or any answer but 2xx and 5xx) raises EProtocolError with its answer, so that the
  // message is tried again as a whole; all of them refused for good raises with the last
  // refusal. Every answer due is read before anything is decided; one that does not come (the
  // connection ended between two) raises as the reading did, the answers read so far kept.
  void AwaitDataEnd();
  // The answer of each recipient accepted at RCPT to the end of the last message's data, in
  // RCPT order, as AwaitDataEnd read them; the one place that tells which recipients have a
  // message. Kept until the next AwaitDataEnd.
  struct t_answer {
    std::string Address;
    std::int32_t Code = 0;
    std::string Text;
  };
  const std::vector<t_answer>& Answers() const { return FAnswers; }
  // Gives up the transaction at any step before AwaitDataEnd: the answers still due are read
  // (without sending more), then RSET once the sender was accepted, or the connection dropped
  // once DATA was accepted. With the answer to an earlier message's end of data unread, the
  // connection is dropped. Never raises: the message is not delivered either way.
  void AbandonMessage() noexcept;
  // Ends the session with QUIT while it is in step, and closes the connection in any case; a
  // transaction still open is abandoned first. Never raises.
  void Quit() noexcept;
  // Connects and greets: a greeting of 4xx or 5xx (421, 554) raises EProtocolError "<server>
  // refused the session: <code> <text>" before anything is sent; else EHLO (HELO when the
  // server refuses it), or EHLO with STARTTLS and AUTH as the destination asks. SendEnvelope
  // does it for the first message; a connection test calls it alone, then Quit. Any failure
  // ends the connection.
  void OpenSession();
  // Reads one reply, its continuation lines (at most kMaxReplyLines lines in all) included.
  void ReadReply();
  TStep Step() const { return FStep; }
  // Whether a session is open, greeted and in step, so that a transaction may begin at once.
  bool Ready() { return FReady && !IsClosed(); }

  // Whether the server refused the sender of the last envelope for good (5xx to MAIL FROM).
  bool SenderRefused() const { return FSenderRefused; }
  // Whether the server once lost its place among commands sent ahead of their answers; from
  // then on this client sends each command after the answer before.
  bool PipeliningBroken() const { return FPipeliningBroken; }
  // The name EHLO gives: the system's host name, taken as each session opens.
  const std::string& LocalHost() const { return FLocalHost; }
  // The reply read last: its code and its text after the code.
  std::int32_t ReplyCode() const { return FReplyCode; }
  const std::string& ReplyText() const { return FReplyText; }
  // The server's greeting in the current session.
  std::int32_t GreetingCode() const { return FGreetingCode; }
  const std::string& GreetingText() const { return FGreetingText; }
  // The login, when the destination wants one: AUTH PLAIN, else AUTH LOGIN, as the server offers
  // after EHLO; with an AccessToken (line_connection.h) AUTH OAUTHBEARER, else AUTH XOAUTH2, and
  // EProtocolError when the server offers neither. The first client message goes on the AUTH line
  // when the line stays within kSmtpMaxCommandLine, else after the server's empty 334. A server
  // that refuses the token may first send a 334 with its reason, which is answered as the
  // mechanism asks before its refusal is read; a further 334 ends the session (EOutOfStep). A
  // refusal sets LoginRefused and raises EProtocolError "Login as <Login> to <server> refused:
  // <code> <text>".
  // The destination's login (Login, Password).
  void SetLogin(std::string login, std::string password) {
    FLogin = std::move(login);
    FPassword = std::move(password);
  }
  const std::string& Login() const { return FLogin; }
  // The recipients the server refused for good (5xx) while others accepted the message, each
  // with the server's reply; filled by AwaitEnvelope (and under LMTP by AwaitDataEnd), and kept
  // until the next envelope's answers are read.
  struct t_refusal {
    std::string Address;
    std::int32_t Code = 0;
    std::string Text;
  };
  const std::vector<t_refusal>& Refused() const { return FRefused; }
  // Seconds the answer to the end of the message data may take at least: giving up earlier
  // makes a server that still delivers keep a message that would then be sent again.
  void SetDataEndTimeout(int seconds) { FDataEndTimeout = seconds; }
  int DataEndTimeout() const { return FDataEndTimeout; }

 protected:
  // The password the login sends (SetLogin).
  const std::string& Password() const { return FPassword; }

 private:
  std::string FLocalHost;
  std::int32_t FReplyCode = 0;
  std::string FReplyText;
  std::string FLogin;
  std::string FPassword;
  int FDataEndTimeout = 600;
  // Greeted (and logged in) on the open connection, which is in step.
  bool FReady = false;
  bool FSenderRefused = false;
  std::vector<t_refusal> FRefused;
  bool FPipeliningBroken = false;
  std::int32_t FGreetingCode = 0;
  std::string FGreetingText;
  bool FOffersStartTls = false;
  bool FOffersPlain = false;
  bool FOffersLogin = false;
  bool FOffersOAuthBearer = false;
  bool FOffersXOAuth2 = false;
  bool FOffersPipelining = false;
  // The transaction: its step, whether its envelope went at once, its recipients' addresses,
  // its commands (MAIL FROM, one RCPT TO per address, DATA) and how many of them were sent and
  // answered; whether the answer to the end of the data before it is still due (its envelope
  // went behind that final dot).
  TStep FStep = TStep::Idle;
  bool FDataEndDue = false;
  bool FAhead = false;
  std::vector<std::string> FAddresses;
  std::vector<std::string> FCommands;
  std::size_t FSent = 0;
  std::size_t FAnswered = 0;
  // The reply that keeps the message from going, whether the sender was accepted, and how many
  // recipients were (their addresses, in RCPT order).
  std::optional<t_refusal> FRefusal;
  bool FSenderAccepted = false;
  std::vector<std::string> FAccepted;
  // The recipients accepted in the transaction whose final dot went: one answer each is due
  // under LMTP, even while the next envelope waits behind them.
  std::vector<std::string> FDataEndRecipients;
  std::vector<t_answer> FAnswers;
  TMailProtocol FProtocol = TMailProtocol::Smtp;
  // "EHLO", or "LHLO" under LMTP.
  std::string HelloCommand() const;
  // Reads the answers to the end of the data into FAnswers (one, under SMTP, for every
  // recipient), each within the answer's own deadline.
  void ReadDataEndAnswers();
  // Raises, as AwaitDataEnd says, unless FAnswers let the message be deleted.
  void RequireDelivered();
  void RequireAccepted();
  // The commands of an envelope, none of them answered yet.
  void PrepareEnvelope(const std::string& sender, const std::vector<std::string>& recipients);
  // Reads the envelope's answers still due; with `going`, sends each command not sent yet after
  // the answer before while the message can go. Sets FRefusal and FStep (Data once DATA was
  // accepted).
  void ReadEnvelopeAnswers(bool going);
  // Raises EOutOfStep when an answer to a command sent ahead cannot belong to it.
  void CheckInStep(const std::string& command, bool data) const;
  // Ends the transaction by dropping the connection; the next one opens a new session.
  void DropSession() noexcept;
  // EHLO, then STARTTLS and EHLO again when asked for, then AUTH when there is a login.
  void Greet();
  // EHLO (LHLO) and the extensions its reply names.
  void SayEhlo();
  // EHLO, and HELO when the server refuses it for good; either must be accepted. LHLO alone
  // under LMTP.
  void SayEhloOrHelo();
  void Authenticate();
  // AUTH with OAUTHBEARER or XOAUTH2 and AccessToken, as Login's comment says.
  void AuthenticateWithToken();
  // Sets LoginRefused and raises the refusal of the login with the reply read last.
  [[noreturn]] void RefuseLogin();
  // Reads a reply's first line into ReplyCode and ReplyText.
  void ReadFirstReplyLine(std::string& line);
  // Ends the connection and raises ELimitExceeded: a reply beyond kMaxReplyLines lines.
  [[noreturn]] void TooManyReplyLines();
  // Reads a reply whose lines after the first are the server's extensions.
  void ReadExtensions();
  // RSET, so that nothing of the abandoned message stays with the server; the message is not
  // delivered either way. Unless the server answers it with 2xx, the session ends (DropSession).
  void Reset() noexcept;
};

}  // namespace kestrin
