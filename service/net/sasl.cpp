#include "service/net/sasl.h"

#include <openssl/evp.h>

#include <utility>

namespace kestrin {

namespace {

// Separates the parts of the OAuth messages.
constexpr char kPartEnd = '\x01';

// The login as the OAUTHBEARER header takes it: its "," and "=" would end or confuse the field.
std::string HeaderName(const std::string& login) {
  std::string escaped;
  for (char c : login) {
    if (c == ',')
      escaped += "=2C";
    else if (c == '=')
      escaped += "=3D";
    else
      escaped += c;
  }
  return escaped;
}

}  // namespace

std::string Base64(std::string_view bytes) {
  std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  encoded.resize(static_cast<std::size_t>(length));
  return encoded;
}

std::string OAuthBearerResponse(const std::string& login, const std::string& host,
                                std::uint16_t port, const std::string& token) {
  return Base64("n,a=" + HeaderName(login) + "," + kPartEnd + "host=" + host + kPartEnd + "port=" +
                std::to_string(port) + kPartEnd + "auth=Bearer " + token + kPartEnd + kPartEnd);
}

std::string XOAuth2Response(const std::string& login, const std::string& token) {
  return Base64("user=" + login + kPartEnd + "auth=Bearer " + token + kPartEnd + kPartEnd);
}

std::string OAuthErrorAnswer(std::string_view mechanism) {
  return mechanism == kOAuthBearer ? Base64(std::string(1, kPartEnd)) : std::string();
}

TOAuthLogin OAuthLogin(bool bearer, const std::string& login, const std::string& host,
                       std::uint16_t port, const std::string& token) {
  if (bearer) return {kOAuthBearer, OAuthBearerResponse(login, host, port, token)};
  return {kXOAuth2, XOAuth2Response(login, token)};
}

TOAuthExchange::TOAuthExchange(TOAuthLogin login, std::size_t max_command_line)
    : FLogin(std::move(login)),
      FResponded(CommandName().size() + 1 + FLogin.Response.size() + 2 <= max_command_line) {}

TOAuthExchange::TLine TOAuthExchange::Command() const {
  const std::string command = CommandName();
  if (FResponded) return {command + " " + FLogin.Response, command + " *****", true};
  return {command, command, false};
}

std::optional<TOAuthExchange::TLine> TOAuthExchange::Answer() {
  if (!FResponded) {
    FResponded = true;
    return TLine{FLogin.Response, "*****", true};
  }
  if (FAnsweredError) return std::nullopt;
  // The challenge holds the reason the token was refused; the refusal follows the answer.
  FAnsweredError = true;
  const std::string answer = OAuthErrorAnswer(FLogin.Mechanism);
  return TLine{answer, answer, true};
}

}  // namespace kestrin
