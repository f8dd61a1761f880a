#include "service/host/u_SysError.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "platform/class_name.h"
#include "platform/errors/errors.h"
#include "service/host/u_CommandLine.h"
#include "service/host/u_events.h"

namespace kestrin {

namespace {

std::string Win32ErrorMessage(uint32_t code, const std::string& detail) {
  if (code == 0) return "A Win32 API function failed";
  return "Win32 Error.  Code: " + std::to_string(code) + ".\n" +
         (detail.empty() ? platform::SystemErrorText(code) : detail + "\n");
}

std::string ProgramFileName() {
  const std::string path = ParamStr(0);
  return path.substr(path.find_last_of('/') + 1);
}

}  // namespace

EWin32Error::EWin32Error(uint32_t code, const void* address, const std::string& detail)
    : std::runtime_error(Win32ErrorMessage(code, detail)),
      ErrorCode(code),
      ExceptAddress(address) {}

__attribute__((noinline)) void RaiseLastWin32Error() {
  throw EWin32Error(platform::GetLastError(), __builtin_return_address(0),
                    platform::LastErrorDetail());
}

std::string DefaultErrorText(std::exception_ptr error) {
  std::string className = "unknown";
  std::string message;
  const void* address = nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const EWin32Error& e) {
    className = platform::ClassName(typeid(e));
    message = e.what();
    address = e.ExceptAddress;
  } catch (const std::exception& e) {
    className = platform::ClassName(typeid(e));
    message = e.what();
  } catch (...) {
    if (const std::type_info* type = abi::__cxa_current_exception_type())
      className = platform::ClassName(*type);
  }
  return FatalErrorText(className, ProgramFileName(), address, message);
}

}  // namespace kestrin
