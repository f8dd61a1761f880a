#include "platform/class_name.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace kestrin::platform {

std::string ClassName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> text(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  std::string name = status == 0 && text ? text.get() : type.name();
  if (name.rfind("kestrin::", 0) == 0) {
    const std::size_t scope = name.rfind("::");
    name.erase(0, scope + 2);
  }
  return name;
}

}  // namespace kestrin::platform
