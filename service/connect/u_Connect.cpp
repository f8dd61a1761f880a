#include "service/connect/u_Connect.h"

#include "common/u_SetupKeys.h"

namespace kestrin {

// A client made without an account (a test's, a benchmark's) waits as long as the service's
// default setting lets one made from an account wait.
static_assert(kDefaultTimeout == kDefTimeout);

namespace {

template <typename Client>
void PrepareConnection(Client& client, const TServerLogin& login) {
  if (!login.AccessToken.empty() && login.Security == TSecurity::None &&
      !IsLoopbackHost(login.Server))
    throw ETcpIpError("An OAuth 2.0 access token is sent to " + login.Server + ":" +
                      std::to_string(login.Port) +
                      " only over TLS: choose STARTTLS or TLS for this account");
  client.Configure({.Hostname = login.Server,
                    .Port = static_cast<std::uint16_t>(login.Port),
                    .Timeout = login.Timeout > 0 ? login.Timeout : kDefTimeout,
                    .Security = ConnectionSecurity(login.Security),
                    .Fingerprint = login.Fingerprint,
                    .CaFile = std::string()});
  client.SetAccessToken(login.AccessToken);
}

}  // namespace

TServerLogin ServerLogin(const TMailAccount& account, const std::string& login,
                         const std::string& password, int32_t timeout) {
  return {.Server = account.Server,
          .Port = account.Port,
          .Security = account.Security,
          .Fingerprint = account.Fingerprint,
          .Login = login,
          .Password = password,
          .AccessToken = std::string(),
          .Timeout = timeout};
}

TServerLogin ServerLogin(const TSMTPAccount& destination, const std::string& login,
                         const std::string& password, int32_t timeout) {
  TServerLogin made =
      ServerLogin(static_cast<const TMailAccount&>(destination), login, password, timeout);
  made.Protocol = destination.Protocol;
  return made;
}

TMailProtocol MailProtocol(TDeliveryProtocol protocol) {
  switch (protocol) {
    case TDeliveryProtocol::Smtp:
      return TMailProtocol::Smtp;
    case TDeliveryProtocol::Lmtp:
      return TMailProtocol::Lmtp;
  }
  throw ETcpIpError("Protocol " + std::to_string(static_cast<int32_t>(protocol)) +
                    " names no protocol a destination speaks");
}

TConnectionSecurity ConnectionSecurity(TSecurity security) {
  switch (security) {
    case TSecurity::None:
      return TConnectionSecurity::None;
    case TSecurity::StartTls:
      return TConnectionSecurity::StartTls;
    case TSecurity::Tls:
      return TConnectionSecurity::Tls;
  }
  throw ETcpIpError("Security " + std::to_string(static_cast<int32_t>(security)) +
                    " names no way of reaching a server");
}

void Prepare(T_Pop3& pop3, const TServerLogin& login) {
  PrepareConnection(pop3, login);
  pop3.SetLogin(login.Login, login.Password);
}

void Prepare(T_SMTP& smtp, const TServerLogin& login) {
  PrepareConnection(smtp, login);
  smtp.SetProtocol(MailProtocol(login.Protocol));
  smtp.SetLogin(login.Login, login.Password);
}

}  // namespace kestrin
