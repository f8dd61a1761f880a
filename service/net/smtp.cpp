#include "service/net/smtp.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <utility>

#include "service/net/sasl.h"

namespace kestrin {

namespace {

// Message data is gathered into writes of about this size; the bytes on the wire are the same.
constexpr std::size_t kSendChunk = 65536;

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The upper-case form of an extension keyword; they are matched without regard to letter case.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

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
  FOffersOAuthBearer = FOffersXOAuth2 = false;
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
      FOffersOAuthBearer = FOffersOAuthBearer || mechanism == kOAuthBearer;
      FOffersXOAuth2 = FOffersXOAuth2 || mechanism == kXOAuth2;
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

void T_SMTP::RefuseLogin() {
  LoginRefused = true;
  throw EProtocolError("SMTP",
                       "Login as " + Login + " to " + ServerName() + " refused: " +
                           std::to_string(ReplyCode) + " " + WithoutSecrets(ReplyText),
                       static_cast<std::uint16_t>(ReplyCode));
}

void T_SMTP::Authenticate() {
  if (!AccessToken.empty()) {
    AuthenticateWithToken();
    return;
  }
  if (FOffersPlain) {
    SendSecret("AUTH", "AUTH PLAIN " + Base64(std::string(1, '\0') + Login + '\0' + Password),
               "AUTH PLAIN *****");
    ReadReply();
  } else if (FOffersLogin) {
    SendLine("AUTH LOGIN");
    ReadReply();
    if (ReplyCode != 334) RefuseLogin();
    SendSecret("AUTH", Base64(Login), "*****");
    ReadReply();
    if (ReplyCode != 334) RefuseLogin();
    SendSecret("AUTH", Base64(Password), "*****");
    ReadReply();
  } else {
    throw EProtocolError(
        "SMTP", ServerName() + " offers no login this client speaks (AUTH PLAIN or LOGIN)", 0);
  }
  if (ReplyCode != 235) RefuseLogin();
}

void T_SMTP::AuthenticateWithToken() {
  if (!FOffersOAuthBearer && !FOffersXOAuth2)
    throw EProtocolError("SMTP",
                         ServerName() + " offers no OAuth login (AUTH OAUTHBEARER or XOAUTH2)", 0);
  const std::string mechanism = FOffersOAuthBearer ? kOAuthBearer : kXOAuth2;
  const std::string response =
      FOffersOAuthBearer ? OAuthBearerResponse(Login, WithoutBrackets(Hostname), Port, AccessToken)
                         : XOAuth2Response(Login, AccessToken);
  HideSecrets({AccessToken, response});
  const std::string command = "AUTH " + mechanism;
  bool responded = command.size() + 1 + response.size() + 2 <= kSmtpMaxCommandLine;
  if (responded)
    SendSecret("AUTH", command + " " + response, command + " *****");
  else
    SendLine(command);
  bool answered_error = false;
  for (ReadReply(); ReplyCode == 334; ReadReply()) {
    if (!responded) {
      SendSecret("AUTH", response, "*****");
      responded = true;
    } else if (!answered_error) {
      // The challenge holds the reason the token was refused; the refusal follows the answer.
      const std::string answer = OAuthErrorAnswer(mechanism);
      SendSecret("AUTH", answer, answer);
      answered_error = true;
    } else {
      throw EOutOfStep(ServerName() + " went on challenging " + command +
                       " after its error challenge was answered");
    }
  }
  if (ReplyCode != 235) RefuseLogin();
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
