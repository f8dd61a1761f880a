// The class name under which an exception is reported (event log, activity records, console):
// the demangled type name, with the program's own namespaces left out ("EProtocolError",
// "EWin32Error") and other names kept whole ("std::runtime_error", "int"). Any thread.
#pragma once

#include <string>
#include <typeinfo>

namespace kestrin::platform {

std::string ClassName(const std::type_info& type);

}  // namespace kestrin::platform
