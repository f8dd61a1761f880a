// The SASL messages the mail clients log in with, base64-encoded as POP3 and SMTP AUTH carry
// them, and the rules both clients follow around them.
//
//   Base64(bytes)                                  the base64 form, as AUTH carries messages
//   OAuthBearerResponse(login, host, port, token)  OAUTHBEARER's first client message
//   XOAuth2Response(login, token)                  XOAUTH2's first client message
//   OAuthLogin(bearer, login, host, port, token)   the mechanism a client takes and its first
//                                                  message
//   OAuthErrorAnswer(mechanism)                    the answer to a server's error challenge
//   TOAuthExchange                                 the client's side of an OAuth AUTH exchange,
//                                                  for POP3 and SMTP alike: the AUTH line, then
//                                                  what each challenge is answered with
//
// None of these raise; plain functions, any thread (a TOAuthExchange: one exchange, one thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin {

// The OAuth 2.0 mechanisms, as servers name them in their offers.
inline constexpr char kOAuthBearer[] = "OAUTHBEARER";
inline constexpr char kXOAuth2[] = "XOAUTH2";

std::string Base64(std::string_view bytes);

// "n,a=<login>,^Ahost=<host>^Aport=<port>^Aauth=Bearer <token>^A^A" encoded; "," and "=" in the
// login are escaped as "=2C" and "=3D", as the message's header requires.
std::string OAuthBearerResponse(const std::string& login, const std::string& host,
                                std::uint16_t port, const std::string& token);
// "user=<login>^Aauth=Bearer <token>^A^A" encoded.
std::string XOAuth2Response(const std::string& login, const std::string& token);

// OAUTHBEARER when the server offers it (`bearer`), else XOAUTH2, with its first message.
struct TOAuthLogin {
  std::string Mechanism;
  std::string Response;
};
TOAuthLogin OAuthLogin(bool bearer, const std::string& login, const std::string& host,
                       std::uint16_t port, const std::string& token);

// A server that refuses a token may first send a challenge holding the reason; the client must
// answer it before the refusal comes: OAUTHBEARER with a lone ^A ("AQ=="), XOAUTH2 with an empty
// line.
std::string OAuthErrorAnswer(std::string_view mechanism);

// The client's side of an AUTH exchange with an OAuth 2.0 token. The first client message goes
// on the AUTH line when the line stays within `max_command_line` octets (its CR LF included),
// else after the server's first, empty challenge. A server that refuses the token may then send
// a challenge with its reason, answered as the mechanism asks (OAuthErrorAnswer) before its
// refusal comes; a challenge after that is one too many.
class TOAuthExchange {
 public:
  TOAuthExchange(TOAuthLogin login, std::size_t max_command_line);

  // A line to send, as traces show it; `secret`: it carries the token or an answer, and goes
  // only where a secret may.
  struct TLine {
    std::string Text;
    std::string Shown;
    bool Secret = true;
  };
  // "AUTH <mechanism>", with the first message when it fits.
  TLine Command() const;
  // The answer to the server's next challenge; none once the error challenge was answered:
  // the server went on challenging.
  std::optional<TLine> Answer();
  // "AUTH <mechanism>", as error texts name the command.
  std::string CommandName() const { return "AUTH " + FLogin.Mechanism; }
  // The first client message, which holds the token.
  const std::string& Response() const { return FLogin.Response; }

 private:
  const TOAuthLogin FLogin;
  bool FResponded;
  bool FAnsweredError = false;
};

}  // namespace kestrin
