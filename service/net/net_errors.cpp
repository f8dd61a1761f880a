#include "service/net/net_errors.h"

#include "platform/errors/errors.h"

namespace kestrin {

namespace {

// The system's reason for a failed connect, in the wording of the error texts.
std::string ReasonText(int error) {
  std::string text = platform::SystemErrorText(platform::SocketErrorFromErrno(error));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
    text.pop_back();
  return text;
}

}  // namespace

ESocketError::ESocketError(std::uint16_t error_code, const std::string& server)
    : ETcpIpError("Could not connect to " + server + ": " + ReasonText(error_code)),
      ErrorCode(error_code) {}

ESocketError::ESocketError(std::uint16_t error_code, const std::string& server,
                           const std::string& reason)
    : ETcpIpError("Could not connect to " + server + ": " + reason), ErrorCode(error_code) {}

EProtocolError::EProtocolError(const std::string& protocol, const std::string& message,
                               std::uint16_t code)
    : ETcpIpError(message), ErrorCode(code), Protocol(protocol) {}

EOAuthError::EOAuthError(const std::string& message, bool invalid_grant)
    : ETcpIpError(message), InvalidGrant(invalid_grant) {}

EConvertError::EConvertError(const std::string& text)
    : ETcpIpError("'" + text + "' is not a valid integer value") {}

}  // namespace kestrin
