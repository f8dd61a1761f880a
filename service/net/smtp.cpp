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

// MAIL FROM for the sender's first address when it is one valid mailbox, else the null sender.
// `path_start` is what stands between the colon and the path: SMTP has always been sent a blank
// there, which LMTP servers (Dovecot's) refuse as the grammar does.
std::string MailCommand(const std::string& sender, const char* path_start) {
  const std::string address = ExtractAddress(sender, 1);
  return std::string("MAIL FROM:") + path_start + (IsMailbox(address) ? address : std::string()) +
         ">";
}

// The addresses the recipients' entries name, each entry's in turn.
std::vector<std::string> RecipientAddresses(const std::vector<std::string>& recipients) {
  std::vector<std::string> addresses;
  for (const std::string& entry : recipients)
    for (int n = 1;; ++n) {
      std::string address = ExtractAddress(entry, n);
      if (address.empty()) break;
      addresses.push_back(std::move(address));
    }
  return addresses;
}

// The upper-case form of an extension keyword; they are matched without regard to letter case.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

T_SMTP::T_SMTP() : T_TcpIp(25) {}

void T_SMTP::ReadFirstReplyLine(std::string& line) {
  ReadLine(line);
  // An empty line from a connection that has ended is no reply at all.
  if (line.empty() && Closed()) {
    const std::string awaited = AwaitedReply();
    Abort();
    throw EConnectionEnded("Connection ended while waiting for " + awaited);
  }
  Trace(line, tlReply);
  // A reply code is exactly three digits, followed by a space, a hyphen or the end of the line.
  const auto digit = [&line](std::size_t i) { return line[i] >= '0' && line[i] <= '9'; };
  if (line.size() < 3 || !digit(0) || !digit(1) || !digit(2))
    throw EConvertError(line.substr(0, 3));
  if (line.size() > 3 && line[3] != ' ' && line[3] != '-') throw EConvertError(line.substr(0, 4));
  FReplyCode = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  FReplyText = line.size() > 4 ? line.substr(4) : std::string();
}

void T_SMTP::ReadReply() {
  std::string line;
  ReadFirstReplyLine(line);
  // Continuation lines ("250-...") are read and traced; code and text stay the first line's.
  for (std::size_t lines = 1; line.find('-') == 3; ++lines) {
    if (lines == kMaxReplyLines) TooManyReplyLines();
    ReadLine(line);
    Trace(line, tlReply);
  }
}

void T_SMTP::TooManyReplyLines() {
  OverLimit("A reply of more than " + std::to_string(kMaxReplyLines) + " lines in " +
            AwaitedReply());
}

void T_SMTP::ReadExtensions() {
  FOffersStartTls = FOffersPlain = FOffersLogin = FOffersPipelining = false;
  FOffersOAuthBearer = FOffersXOAuth2 = false;
  std::string line;
  ReadFirstReplyLine(line);
  // Each line after the first names one extension: its keyword, then its parameters.
  for (std::size_t lines = 1; line.find('-') == 3; ++lines) {
    if (lines == kMaxReplyLines) TooManyReplyLines();
    ReadLine(line);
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

std::string T_SMTP::HelloCommand() const {
  return FProtocol == TMailProtocol::Lmtp ? "LHLO" : "EHLO";
}

void T_SMTP::SayEhlo() {
  SendLine(HelloCommand() + " " + FLocalHost);
  ReadExtensions();
  RequireAccepted();
}

void T_SMTP::SayEhloOrHelo() {
  SendLine(HelloCommand() + " " + FLocalHost);
  ReadExtensions();
  if (FReplyCode >= 500 && FProtocol == TMailProtocol::Smtp) {
    // A server that knows no extensions refuses EHLO; HELO is what it speaks.
    FOffersPipelining = false;
    SendLine("HELO " + FLocalHost);
    ReadReply();
  }
  RequireAccepted();
}

void T_SMTP::Greet() {
  SayEhlo();
  if (Settings().Security == TConnectionSecurity::StartTls) {
    if (!FOffersStartTls) TlsRefused(ServerName() + " does not offer STARTTLS");
    SendLine("STARTTLS");
    ReadReply();
    if (FReplyCode != 220)
      TlsRefused(ServerName() + " refused STARTTLS: " + std::to_string(FReplyCode) + " " +
                 FReplyText);
    StartTls("STARTTLS");
    // What the server offered before TLS is forgotten; only its answer inside counts.
    SayEhlo();
  }
  if (!FLogin.empty()) Authenticate();
}

void T_SMTP::RefuseLogin() {
  NoteLoginRefused();
  throw EProtocolError("SMTP",
                       "Login as " + FLogin + " to " + ServerName() + " refused: " +
                           std::to_string(FReplyCode) + " " + WithoutSecrets(FReplyText),
                       static_cast<std::uint16_t>(FReplyCode));
}

void T_SMTP::Authenticate() {
  if (!AccessToken().empty()) {
    AuthenticateWithToken();
    return;
  }
  if (FOffersPlain) {
    SendSecret("AUTH", "AUTH PLAIN " + Base64(std::string(1, '\0') + FLogin + '\0' + FPassword),
               "AUTH PLAIN *****");
    ReadReply();
  } else if (FOffersLogin) {
    SendLine("AUTH LOGIN");
    ReadReply();
    if (FReplyCode != 334) RefuseLogin();
    SendSecret("AUTH", Base64(FLogin), "*****");
    ReadReply();
    if (FReplyCode != 334) RefuseLogin();
    SendSecret("AUTH", Base64(FPassword), "*****");
    ReadReply();
  } else {
    throw EProtocolError(
        "SMTP", ServerName() + " offers no login this client speaks (AUTH PLAIN or LOGIN)", 0);
  }
  if (FReplyCode != 235) RefuseLogin();
}

void T_SMTP::AuthenticateWithToken() {
  if (!FOffersOAuthBearer && !FOffersXOAuth2)
    throw EProtocolError("SMTP",
                         ServerName() + " offers no OAuth login (AUTH OAUTHBEARER or XOAUTH2)", 0);
  TOAuthExchange exchange(
      OAuthLogin(FOffersOAuthBearer, FLogin, WithoutBrackets(Settings().Hostname), Settings().Port,
                 AccessToken()),
      kSmtpMaxCommandLine);
  HideSecrets({AccessToken(), exchange.Response()});
  SendAuthLine(exchange.Command());
  for (ReadReply(); FReplyCode == 334; ReadReply()) {
    const std::optional<TOAuthExchange::TLine> answer = exchange.Answer();
    if (!answer)
      throw EOutOfStep(ServerName() + " went on challenging " + exchange.CommandName() +
                       " after its error challenge was answered");
    SendAuthLine(*answer);
  }
  if (FReplyCode != 235) RefuseLogin();
}

void T_SMTP::RequireAccepted() {
  if (FReplyCode >= 300)
    throw EProtocolError("SMTP", FReplyText, static_cast<std::uint16_t>(FReplyCode));
}

void T_SMTP::Reset() noexcept {
  try {
    SendLine("RSET");
    ReadReply();
    if (FReplyCode >= 200 && FReplyCode < 300) return;
  } catch (const std::exception&) {
    // Failed as a refusal does, below.
  }
  // A server that did not take the reset holds the session in a state nobody knows: the next
  // MAIL FROM goes over a new one.
  DropSession();
}

void T_SMTP::DropSession() noexcept {
  FReady = false;
  FStep = TStep::Idle;
  FDataEndDue = false;
  Abort();
}

bool TMessageText::Next(std::string& piece) {
  piece.clear();
  while (FLine < FLines.size() && piece.size() < kSendChunk) {
    const std::string& line = FLines[FLine++];
    // The lines arrive dot-stuffed from the mailbox; only a lone "." would end the data early.
    piece += line == "." ? std::string_view(",") : std::string_view(line);
    piece += "\r\n";
  }
  if (!piece.empty()) return true;
  if (FBytesGiven || FBytes.empty()) return false;
  FBytesGiven = true;
  piece.assign(FBytes);
  return true;
}

void T_SMTP::OpenSession() {
  FReady = false;
  FStep = TStep::Idle;
  FDataEndDue = false;
  Open();
  try {
    FLocalHost = LocalHostName();
    ReadReply();
    FGreetingCode = FReplyCode;
    FGreetingText = FReplyText;
    // A server that will not take mail now (421) or from this client (554) says so in its
    // greeting; nothing is asked of it then.
    if (FGreetingCode >= 400)
      throw EProtocolError("SMTP",
                           ServerName() + " refused the session: " + std::to_string(FGreetingCode) +
                               " " + FGreetingText,
                           static_cast<std::uint16_t>(FGreetingCode));
    if (Settings().Security == TConnectionSecurity::None && FLogin.empty())
      SayEhloOrHelo();
    else
      Greet();
    if (FPipeliningBroken) FOffersPipelining = false;
  } catch (...) {
    // A session that was not greeted or not logged in serves no message.
    Abort();
    throw;
  }
  FReady = true;
}

void T_SMTP::Quit() noexcept {
  AbandonMessage();
  try {
    if (FReady && !IsClosed()) {
      SendLine("QUIT");
      ReadReply();
    }
  } catch (const std::exception&) {
    // Whatever the server makes of it, every message has been answered already.
  }
  FReady = false;
  FStep = TStep::Idle;
  Close();
}

void T_SMTP::SendEnvelope(const std::string& sender, const std::vector<std::string>& recipients) {
  if (recipients.empty()) throw EProtocolError("SMTP", "Message not sent: it has no recipient", 0);
  if (sender.empty()) throw EProtocolError("SMTP", "Message not sent: it has no sender", 0);
  // A transaction left unfinished is given up; nothing of it is delivered.
  AbandonMessage();
  if (!FReady || IsClosed()) OpenSession();
  FAhead = FOffersPipelining;
  PrepareEnvelope(sender, recipients);
  try {
    // A server that offers PIPELINING gets the envelope and DATA at once; any other gets each
    // command after the answer before, and no more once the message cannot go.
    if (FAhead) {
      SendLines(FCommands);
      FSent = FCommands.size();
    } else {
      SendLine(FCommands.front());
      FSent = 1;
    }
  } catch (...) {
    if (FAhead) FPipeliningBroken = true;
    DropSession();
    throw;
  }
  FStep = TStep::Envelope;
}

void T_SMTP::PrepareEnvelope(const std::string& sender,
                             const std::vector<std::string>& recipients) {
  FAddresses = RecipientAddresses(recipients);
  const char* path_start = FProtocol == TMailProtocol::Lmtp ? "<" : " <";
  FCommands = {MailCommand(sender, path_start)};
  for (const std::string& address : FAddresses)
    FCommands.push_back("RCPT TO:" + (path_start + address) + ">");
  FCommands.push_back("DATA");
  FAnswered = 0;
  FRefusal.reset();
  FSenderAccepted = false;
  FAccepted.clear();
}

bool T_SMTP::SendNextEnvelope(const std::string& sender,
                              const std::vector<std::string>& recipients) noexcept {
  if (FStep != TStep::DataEnd || !FOffersPipelining || recipients.empty() || sender.empty())
    return false;
  try {
    PrepareEnvelope(sender, recipients);
    // Taken at once or not at all: a wait here would be a wait for the answer to the data,
    // under the bounds of a send.
    if (!SendAhead(FCommands)) return false;
  } catch (const ETcpIpError&) {
    // The connection has ended; the answer to the data cannot come, which AwaitDataEnd tells.
    return false;
  }
  FAhead = true;
  FSent = FCommands.size();
  FDataEndDue = true;
  FStep = TStep::Envelope;
  return true;
}

void T_SMTP::CheckInStep(const std::string& command, bool data) const {
  // Among answers to commands sent at once, one that no server gives to its command shows that
  // the server lost its place: nothing more is taken from the session.
  if (!FAhead) return;
  const bool belongs = FReplyCode >= 400 ? FReplyCode < 600
                       : data            ? FReplyCode == 354
                                         : FReplyCode >= 200 && FReplyCode < 300;
  if (!belongs)
    throw EOutOfStep(ServerName() + " answered " + command.substr(0, command.find(':')) + " with " +
                     std::to_string(FReplyCode) + " " + FReplyText);
}

void T_SMTP::ReadEnvelopeAnswers(bool going) {
  // Every command sent is answered before anything is decided, and the first refusal counts.
  const std::size_t data = FCommands.size() - 1;
  if (FAnswered == 0) {
    FSenderRefused = false;
    FRefused.clear();
  }
  while (FAnswered < FCommands.size()) {
    const std::size_t n = FAnswered;
    const std::string& command = FCommands[n];
    if (n == FSent) {
      if (!going || FRefusal) return;
      SendLine(command);
      ++FSent;
    } else if (FAhead) {
      NoteCommand(command.substr(0, command.find(' ')));
    }
    ReadReply();
    ++FAnswered;
    CheckInStep(command, n == data);
    if (n == 0) {
      FSenderAccepted = FReplyCode < 300;
      FSenderRefused = FReplyCode >= 500;
      if (!FSenderAccepted) FRefusal = t_refusal{"", FReplyCode, FReplyText};
    } else if (n == data) {
      if (FReplyCode == 354) FStep = TStep::Data;
    } else if (!FRefusal) {
      const std::string& address = FAddresses[n - 1];
      if (FReplyCode < 300)
        FAccepted.push_back(address);
      else if (FReplyCode < 500)
        // Refused for now: delivering to the others would leave this one without the message
        // once the message is deleted, so the whole message waits for the next pass.
        FRefusal = t_refusal{address, FReplyCode, FReplyText};
      else
        FRefused.push_back({address, FReplyCode, FReplyText});
    }
    if (n + 1 == data && !FRefusal && FAccepted.empty() && !FRefused.empty()) {
      FRefusal = FRefused.back();
      FRefused.clear();
    }
  }
}

void T_SMTP::AwaitEnvelope() {
  if (FStep != TStep::Envelope) throw std::logic_error("no envelope awaits its answers");
  if (FDataEndDue) throw std::logic_error("the answer to the end of the data comes first");
  try {
    ReadEnvelopeAnswers(true);
  } catch (const EOutOfStep&) {
    // A server that took the envelope at once and then lost its place, or the connection, is
    // sent one command at a time from now on.
    if (FAhead) FPipeliningBroken = true;
    DropSession();
    throw;
  } catch (const std::exception&) {
    // A server that refused may hang up before it answers the rest: then the refusal is the news.
    const std::optional<t_refusal> refusal = FRefusal;
    if (FAhead) FPipeliningBroken = true;
    DropSession();
    if (!refusal) throw;
    throw EProtocolError("SMTP", refusal->Text, static_cast<std::uint16_t>(refusal->Code));
  }
  if (FRefusal) {
    const t_refusal refusal = *FRefusal;
    AbandonMessage();
    throw EProtocolError("SMTP", refusal.Text, static_cast<std::uint16_t>(refusal.Code));
  }
  if (FStep == TStep::Data) return;
  // DATA answered other than 354: the transaction is open until DATA is accepted, and must not
  // stay for the next message.
  const std::int32_t code = FReplyCode;
  const std::string text = FReplyText;
  AbandonMessage();
  FReplyCode = code;
  FReplyText = text;
  RequireAccepted();
  throw EProtocolError(
      "SMTP",
      "Message not sent: DATA was answered with " + std::to_string(FReplyCode) + " " + FReplyText,
      static_cast<std::uint16_t>(FReplyCode));
}

void T_SMTP::AbandonMessage() noexcept {
  if (FDataEndDue) {
    // The answers come in order, and the one to the data before is no longer awaited by anyone.
    DropSession();
    return;
  }
  if (FStep == TStep::Envelope) {
    try {
      ReadEnvelopeAnswers(false);
    } catch (const std::exception&) {
      if (FAhead) FPipeliningBroken = true;
      DropSession();
      return;
    }
  }
  if (FStep == TStep::Data || FStep == TStep::DataEnd) {
    // Only the end of the data would close the transaction, and it would deliver what went
    // before it: the connection is dropped instead, which delivers nothing.
    DropSession();
  } else if (FStep == TStep::Envelope && FSenderAccepted) {
    Reset();
  }
  FStep = TStep::Idle;
}

void T_SMTP::SendData(TMessageSource& source) {
  if (FStep != TStep::Data) throw std::logic_error("the data goes only after DATA was accepted");
  // Gathered into writes of about kSendChunk, so that a message of any size takes one block of
  // memory and few calls.
  std::string chunk;
  std::string piece;
  bool given = false;
  try {
    while (source.Next(piece)) {
      given = given || !piece.empty();
      if (chunk.empty() && piece.size() >= kSendChunk) {
        SendText(piece);
        continue;
      }
      chunk += piece;
      if (chunk.size() >= kSendChunk) {
        SendText(chunk);
        chunk.clear();
      }
    }
    // The caller deletes the message once it was accepted, so sending nothing must not end.
    if (!given) throw EProtocolError("SMTP", "Message not sent: it has no lines", 0);
    chunk += ".\r\n";
    SendText(chunk);
    FDataEndRecipients = FAccepted;
  } catch (...) {
    // The final dot never goes: the server delivers nothing of a transaction cut off before it.
    DropSession();
    throw;
  }
  FStep = TStep::DataEnd;
}

void T_SMTP::AwaitDataEnd() {
  if (FStep != TStep::DataEnd && !FDataEndDue)
    throw std::logic_error("no message data awaits its answer");
  FAnswers.clear();
  try {
    ReadDataEndAnswers();
  } catch (...) {
    DropSession();
    throw;
  }
  // The envelope sent behind the final dot stays; its answers come next.
  if (FDataEndDue)
    FDataEndDue = false;
  else
    FStep = TStep::Idle;
  RequireDelivered();
}

void T_SMTP::ReadDataEndAnswers() {
  const std::vector<std::string> recipients = std::move(FDataEndRecipients);
  FDataEndRecipients.clear();
  if (FProtocol == TMailProtocol::Smtp) {
    AwaitReply("the end of the message data", std::max(Settings().Timeout, FDataEndTimeout), true);
    ReadReply();
    for (const std::string& address : recipients)
      FAnswers.push_back({address, FReplyCode, FReplyText});
    if (recipients.empty()) FAnswers.push_back({"", FReplyCode, FReplyText});
    return;
  }
  // Each recipient's delivery may take as long as a whole message's under SMTP.
  for (const std::string& address : recipients) {
    AwaitReply("the end of the message data for <" + address + ">",
               std::max(Settings().Timeout, FDataEndTimeout), true);
    ReadReply();
    // Answers of another kind cannot belong here; the ones after them would be taken for the
    // next command's.
    if (FReplyCode < 200 || (FReplyCode >= 300 && FReplyCode < 400) || FReplyCode >= 600)
      throw EOutOfStep(ServerName() + " answered the end of the message data for <" + address +
                       "> with " + std::to_string(FReplyCode) + " " + FReplyText);
    FAnswers.push_back({address, FReplyCode, FReplyText});
  }
}

void T_SMTP::RequireDelivered() {
  if (FProtocol == TMailProtocol::Smtp) {
    RequireAccepted();
    return;
  }
  // The caller deletes the message once this returns: without an answer nobody has it.
  if (FAnswers.empty())
    throw EProtocolError("LMTP", "Message not sent: no recipient was accepted", 0);
  const auto refused_for_now =
      std::find_if(FAnswers.begin(), FAnswers.end(),
                   [](const t_answer& a) { return a.Code < 500 && a.Code >= 300; });
  if (refused_for_now != FAnswers.end())
    throw EProtocolError("LMTP",
                         "<" + refused_for_now->Address + "> refused for now: " +
                             std::to_string(refused_for_now->Code) + " " + refused_for_now->Text,
                         static_cast<std::uint16_t>(refused_for_now->Code));
  bool delivered = false;
  std::optional<t_answer> refusal;
  for (const t_answer& answer : FAnswers) {
    if (answer.Code < 300) {
      delivered = true;
    } else {
      FRefused.push_back({answer.Address, answer.Code, answer.Text});
      refusal = answer;
    }
  }
  if (delivered) return;
  // Every recipient refused it for good: the message stays, as a refused end of data does.
  FRefused.clear();
  throw EProtocolError(
      "LMTP",
      "<" + refusal->Address + "> refused: " + std::to_string(refusal->Code) + " " + refusal->Text,
      static_cast<std::uint16_t>(refusal->Code));
}

}  // namespace kestrin
