// The event ids of the service's entries and the fatal-error hook.
//
// FatalErrorText(className, module, address, message): the text of a fatal-error entry,
//   "Exception <class> in module <file> at <8 hex digits>." + LF + the message with a final "."
//   (added unless the message is empty or has one), cut to kMaxFatalErrorText characters.
// FatalErrorHook(error, address): writes that text for the exception (none: std::terminate was
//   called without one) and the failing code address as an error entry with event id 0 through
//   the service handed to InstallFatalErrorHook (no entry before one was), then ends the process
//   at once with exit code 1. Never returns; nothing it meets on the way stops it from ending the
//   process. The address is that of the code that threw or called std::terminate, looked up below
//   the C++ runtime's frames; code of the runtime library itself counts as runtime, so a throw
//   inside it is reported at its caller.
// InstallFatalErrorHook(service): makes every exception that escapes a thread, and every call of
//   std::terminate, end in FatalErrorHook. The service must live until the process ends.
// Any thread may reach the hook; the process ends with the first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "service/host/u_EventSink.h"
#include "service/host/u_Service.h"

namespace kestrin {

// The longest fatal-error text; a longer one is cut.
inline constexpr std::size_t kMaxFatalErrorText = 1024;

std::string FatalErrorText(const std::string& className, const std::string& module,
                           const void* address, const std::string& message);

[[noreturn]] void FatalErrorHook(std::exception_ptr error, const void* address) noexcept;

void InstallFatalErrorHook(const TService& service);

}  // namespace kestrin
