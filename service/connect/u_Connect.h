// A protocol client set up from an account, the same way for the service's job and for the
// window's Test: the one place where an account's stored values become a client's fields.
//
// TServerLogin: what a client needs of an account (server, port, security, fingerprint, login,
//   password, and for an OAuth 2.0 account the access token) and the Timeout setting;
//   ServerLogin(account, login, password, timeout) makes one without the access token, which
//   the caller sets from AccessTokenFor (u_AccessToken.h), as it costs a request to the provider;
//   for a destination it holds its Protocol too (SMTP for any other account).
// ConnectionSecurity(security): the client's security for an account's stored "Security"
//   number; a number that names no mode raises ETcpIpError (such an account is disabled, and is
//   never connected to).
// Prepare(pop3, login), Prepare(smtp, login): host (or the path of a local socket), port,
//   security, fingerprint, the SMTP client's protocol (SMTP or LMTP), the login, the password or
//   access token (the client logs in with the token when it is not empty), and
//   the reply Timeout (kDefTimeout when the one given is not positive). The caller then opens
//   the client (T_Pop3::Open logs in; T_SMTP::OpenSession, or the first Execute, greets and
//   logs in) and sets what is its own (a stop request, a message size limit).
//
//   An access token is never handed to a client that would send it in the clear: with Security
//   None, only to a loopback server (IsLoopbackHost).
//
// Raises ETcpIpError (an unknown Security number, an access token without TLS off loopback) and
// nothing else. Any thread.
#pragma once

#include <cstdint>
#include <string>

#include "common/u_Accounts.h"
#include "service/net/pop3.h"
#include "service/net/smtp.h"

namespace kestrin {

struct TServerLogin {
  std::string Server;
  int32_t Port = 0;
  TSecurity Security = TSecurity::None;
  std::string Fingerprint;
  std::string Login;
  std::string Password;
  std::string AccessToken;
  int32_t Timeout = 0;  // seconds a reply may take
  TDeliveryProtocol Protocol = TDeliveryProtocol::Smtp;
};

// The account's server, security and fingerprint with the login, password and timeout given.
TServerLogin ServerLogin(const TMailAccount& account, const std::string& login,
                         const std::string& password, int32_t timeout);
TServerLogin ServerLogin(const TSMTPAccount& destination, const std::string& login,
                         const std::string& password, int32_t timeout);

TConnectionSecurity ConnectionSecurity(TSecurity security);
// The SMTP client's protocol for a destination's stored "Protocol"; ETcpIpError for a number that
// names none (such an account is disabled).
TMailProtocol MailProtocol(TDeliveryProtocol protocol);

void Prepare(T_Pop3& pop3, const TServerLogin& login);
void Prepare(T_SMTP& smtp, const TServerLogin& login);

}  // namespace kestrin
