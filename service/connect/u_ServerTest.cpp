#include "service/connect/u_ServerTest.h"

#include <cstdio>

#include "platform/control_text.h"
#include "platform/errors/errors.h"
#include "service/connect/u_AccessToken.h"
#include "service/net/pop3.h"
#include "service/net/smtp.h"
#include "service/net/tls.h"

namespace kestrin {

using platform::SocketErrorFromErrno;
using platform::SystemErrorText;

namespace {

constexpr int64_t kKilobyte = 1024;
constexpr char kLoggedIn[] = "Logged in";
constexpr char kConnected[] = "Connected";

std::string Connected(const char* what, bool secured) {
  return std::string(what) + (secured ? " over TLS: " : ": ");
}

// A text that may quote the server, its control bytes made visible.
std::string ServerText(const std::string& text) { return platform::EscapeControls(text); }

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}

// Where a Test notes the certificate it refused.
void NoteRefused(const std::exception& error, std::string* refused) {
  if (const auto* tls = dynamic_cast<const ETlsError*>(&error); tls && refused)
    *refused = tls->RefusedFingerprint;
}

std::string POP3Session(const TServerLogin& login, std::string* refused) {
  try {
    T_Pop3 pop3;
    Prepare(pop3, login);
    pop3.Open();
    int64_t bytes = 0;
    for (const t_reply& entry : pop3.MessageList()) bytes += entry.Size;
    const std::string summary =
        MailboxSummaryText(pop3.MessageList().size(), bytes, pop3.Secured());
    pop3.Close();
    return summary;
  } catch (const std::exception& error) {
    NoteRefused(error, refused);
    return TestFailureSentence(error, ServerNameText(login));
  }
}

std::string SMTPSession(const TServerLogin& login, std::string* refused) {
  try {
    T_SMTP smtp;
    Prepare(smtp, login);
    // The greeting, HELO or EHLO, STARTTLS and the login, as the first message of a run has them.
    smtp.OpenSession();
    if (smtp.GreetingCode() >= 400) {
      smtp.Quit();
      throw EProtocolError("SMTP", std::to_string(smtp.GreetingCode()) + " " + smtp.GreetingText(),
                           static_cast<std::uint16_t>(smtp.GreetingCode()));
    }
    std::string text = Connected(kConnected, smtp.Secured()) + std::to_string(smtp.GreetingCode()) +
                       " " + ServerText(smtp.GreetingText());
    if (!login.Login.empty()) text += ", logged in as " + login.Login + ".";
    smtp.Quit();
    return text;
  } catch (const std::exception& error) {
    NoteRefused(error, refused);
    return TestFailureSentence(error, ServerNameText(login));
  }
}

// The Test's note for a pin that the test, like the service, could not check.
std::string PinNote(const TServerLogin& login) {
  if (login.Fingerprint.empty() || login.Security != TSecurity::None) return {};
  return " (the stored fingerprint was not checked: a pin needs TLS)";
}

}  // namespace

std::string ServerNameText(const TServerLogin& login) {
  if (IsSocketPath(login.Server)) return login.Server;
  return login.Server + ":" + std::to_string(login.Port);
}

std::string ByteSizeText(int64_t bytes) {
  if (bytes < kKilobyte) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double size = static_cast<double>(bytes) / kKilobyte;
  std::size_t unit = 0;
  while (size >= kKilobyte && unit + 1 < std::size(kUnits)) {
    size /= kKilobyte;
    ++unit;
  }
  // A point whatever the user's locale, as the rest of the program writes numbers.
  char number[32];
  std::snprintf(number, sizeof number, "%.1f", size);
  std::string text(number);
  for (char& c : text)
    if (c == ',') c = '.';
  return text + ' ' + kUnits[unit];
}

std::string MailboxSummaryText(std::size_t messages, int64_t bytes, bool secured) {
  return Connected(kLoggedIn, secured) + std::to_string(messages) +
         (messages == 1 ? " message, " : " messages, ") + ByteSizeText(bytes);
}

std::string TestFailureSentence(const std::exception& error, const std::string& server) {
  if (const auto* socket = dynamic_cast<const ESocketError*>(&error))
    return "Could not connect to " + server + ": " +
           Trimmed(SystemErrorText(SocketErrorFromErrno(socket->ErrorCode)));
  // Code 0: the client found the server unusable (it offers no login this client speaks, say)
  // without the server refusing anything; the text names the server and what it lacks.
  if (const auto* protocol = dynamic_cast<const EProtocolError*>(&error))
    return protocol->ErrorCode == 0 ? ServerText(error.what())
                                    : "The server refused: " + ServerText(error.what());
  if (dynamic_cast<const EConvertError*>(&error))
    return server + " does not answer as a mail server: " + ServerText(error.what());
  // The texts of timeouts, TLS failures and cut connections name the server and the stage.
  return ServerText(error.what());
}

std::string POP3TestText(const TServerLogin& login, std::string* refused) {
  return POP3Session(login, refused) + PinNote(login);
}

std::string SMTPTestText(const TServerLogin& login, std::string* refused) {
  return SMTPSession(login, refused) + PinNote(login);
}

std::string AccessTokenTestText(TMailAccount& account, TServerLogin& login) {
  if (account.Authentication != TAuthentication::OAuth2) return {};
  if (account.OAuthRefreshToken.empty()) return "Not signed in: Sign in first, then test.";
  try {
    // Each Test asks the provider afresh: an access token an earlier Test left held may have been
    // refused by the server since (the service renews such a token at once), and what a Test is
    // to show is whether the sign-in holds now.
    ForgetAccessToken(account);
    login.AccessToken = AccessTokenFor(account, login.Login, login.Timeout);
    return {};
  } catch (const std::exception& error) {
    // The token client's texts name the provider's error, never a token or secret.
    return ServerText(error.what());
  }
}

bool TestSucceeded(const std::string& text) {
  return text.starts_with(kLoggedIn) || text.starts_with(kConnected);
}

}  // namespace kestrin
