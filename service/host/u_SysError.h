// EWin32Error, the exception for a failed system call, and the runtime's default text for an
// error that escapes the program in console mode.
//
// EWin32Error(code, address, detail): message "Win32 Error.  Code: <code>." + LF + the system's
//   text for the code (which ends with its line end), or the failure's own detail with a line
//   end when it has one (platform::LastErrorDetail); "A Win32 API function failed" for code 0.
//   ErrorCode keeps the code, ExceptAddress the code address that raised it.
// RaiseLastWin32Error(): raises EWin32Error for the calling thread's last error code and its
//   detail, with the caller's address.
// DefaultErrorText(error): what the runtime prints for an escaping exception:
//   "Exception <class> in module <program file> at <8 hex digits>." + LF + the message with a
//   final "." (see FatalErrorText). The address is ExceptAddress for an EWin32Error and 0 for
//   any other exception, whose raising point is gone once it reached the top.
// Any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

namespace kestrin {

class EWin32Error : public std::runtime_error {
 public:
  EWin32Error(uint32_t code, const void* address, const std::string& detail = {});
  const uint32_t ErrorCode;
  const void* const ExceptAddress;
};

[[noreturn]] void RaiseLastWin32Error();

std::string DefaultErrorText(std::exception_ptr error);

}  // namespace kestrin
