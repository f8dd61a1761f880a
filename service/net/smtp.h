// The SMTP client: hands messages to a destination server, many in one session.
//
//   T_SMTP   Execute hands MessageLines, then MessageBytes or MessageFile, to the server: HELO,
//            MAIL FROM, RCPT TO, DATA; EHLO, STARTTLS and AUTH when the destination uses TLS or
//            a login. OpenSession alone greets (a connection test), Quit ends the session.
//
// Raises what the line connection raises (line_connection.h), and EProtocolError (the server
// said no), EOutOfStep (an answer that cannot belong to its command) and, from the reply
// reader, EConvertError (a reply without a numeric code, a closed connection included).
//
// Beyond the connection's bounds: the server's answer to the end of the message data may take at
// least `DataEndTimeout` seconds.
//
// An object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "service/net/line_connection.h"

namespace kestrin {

// The longest command line, its CR LF included, that an SMTP server must take (512 octets); an
// AUTH with a longer first message sends it on a line of its own.
inline constexpr std::size_t kSmtpMaxCommandLine = 512;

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
  // after EHLO; with an AccessToken (line_connection.h) AUTH OAUTHBEARER, else AUTH XOAUTH2, and
  // EProtocolError when the server offers neither. The first client message goes on the AUTH line
  // when the line stays within kSmtpMaxCommandLine, else after the server's empty 334. A server
  // that refuses the token may first send a 334 with its reason, which is answered as the
  // mechanism asks before its refusal is read; a further 334 ends the session (EOutOfStep). A
  // refusal sets LoginRefused and raises EProtocolError "Login as <Login> to <server> refused:
  // <code> <text>".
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
  bool FOffersOAuthBearer = false;
  bool FOffersXOAuth2 = false;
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
  // AUTH with OAUTHBEARER or XOAUTH2 and AccessToken, as Login's comment says.
  void AuthenticateWithToken();
  // Sets LoginRefused and raises the refusal of the login with the reply read last.
  [[noreturn]] void RefuseLogin();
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
