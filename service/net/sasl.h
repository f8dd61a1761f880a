// The SASL messages the mail clients log in with, base64-encoded as POP3 and SMTP AUTH carry
// them, and the rules both clients follow around them.
//
//   Base64(bytes)                                  the base64 form, as AUTH carries messages
//   OAuthBearerResponse(login, host, port, token)  OAUTHBEARER's first client message
//   XOAuth2Response(login, token)                  XOAUTH2's first client message
//   OAuthLogin(bearer, login, host, port, token)   the mechanism a client takes and its first
//                                                  message
//   OAuthErrorAnswer(mechanism)                    the answer to a server's error challenge
//
// None of these raise; plain functions, any thread.
#pragma once

#include <cstdint>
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

}  // namespace kestrin
