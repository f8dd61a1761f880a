// The exceptions of the protocol clients: one family under ETcpIpError, so that the job can
// record any failure of a connection with one catch, and tell the kinds apart where it matters.
//
//   ETcpIpError       the base; also a host name that could not be resolved
//   ESocketError      the connection could not be made
//   EStopped          a wait given up for a stop request
//   EProtocolError    the server said no
//   ETimeoutError     a wait ran out
//   EIncompleteReply  a multi-line reply ended before its "." line
//   EConnectionEnded  a status line never came, or a send found the connection ended
//   ELimitExceeded    a line, a message or a session beyond its limit
//   EOutOfStep        an answer that cannot belong to its command
//   EUnsafeCommand    a command line a value would break: never sent
//   EOAuthError       a token endpoint that could not be reached or refused a grant
//   EConvertError     a reply code that is not a number
//
// ETlsError (tls.h) joins the family for TLS. Plain values: any thread may make and raise them.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kestrin {

class ETcpIpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The connection could not be made: "Could not connect to <host>:<port>: <the system's reason>".
class ESocketError : public ETcpIpError {
 public:
  ESocketError(std::uint16_t error_code, const std::string& server);
  // The same with a reason of our own words instead of the system's.
  ESocketError(std::uint16_t error_code, const std::string& server, const std::string& reason);
  std::uint16_t ErrorCode;
};

// A wait on a server given up because the thread using the connection was asked to stop (see
// StopRequest). The connection is ended; nothing failed.
class EStopped : public ETcpIpError {
 public:
  using ETcpIpError::ETcpIpError;
};

class EProtocolError : public ETcpIpError {
 public:
  EProtocolError(const std::string& protocol, const std::string& message, std::uint16_t code);
  std::uint16_t ErrorCode;
  std::string Protocol;
};

// A connect, receive or send that did not complete within its time limit.
class ETimeoutError : public ETcpIpError {
 public:
  using ETcpIpError::ETcpIpError;
};

// A multi-line reply cut off before its "." line; what arrived must not be taken as complete.
class EIncompleteReply : public ETcpIpError {
 public:
  using ETcpIpError::ETcpIpError;
};

// A status line that never came, or a command that could not go out: the connection had ended.
class EConnectionEnded : public ETcpIpError {
 public:
  using ETcpIpError::ETcpIpError;
};

// A line longer than its limit, a message larger than its limit, or a session that waited
// longer in all than it may: the connection is ended and nothing of it is taken.
class ELimitExceeded : public ETcpIpError {
 public:
  using ETcpIpError::ETcpIpError;
};

// An answer that cannot belong to the command it was read for: the server has lost its place
// among commands sent ahead of their answers. The connection is ended.
class EOutOfStep : public ETcpIpError {
 public:
  using ETcpIpError::ETcpIpError;
};

// A command line that holds CR, LF or NUL before its own line end, put there by a value it
// carries (a stored login, password, address): sent, it would end early and start another
// command, so nothing of it goes out. The text names the command and the stage, never the value.
class EUnsafeCommand : public ETcpIpError {
 public:
  using ETcpIpError::ETcpIpError;
};

// An access token that could not be had (service/oauth): the endpoint unreachable, its answer
// unusable, or the provider's refusal with its error code and description; never a token or a
// secret. InvalidGrant: the provider refused the refresh token itself (expired, revoked), which
// only a new sign-in mends; "sign in again" is then in the text.
class EOAuthError : public ETcpIpError {
 public:
  explicit EOAuthError(const std::string& message, bool invalid_grant = false);
  bool InvalidGrant;
};

// A reply code that is not a number (a closed connection's empty reply included): "'<text>' is
// not a valid integer value", the text being what stood where the code should.
class EConvertError : public ETcpIpError {
 public:
  explicit EConvertError(const std::string& text);
};

}  // namespace kestrin
