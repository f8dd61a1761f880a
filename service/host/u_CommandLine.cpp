#include "service/host/u_CommandLine.h"

#include <limits.h>
#include <unistd.h>

namespace kestrin {

namespace {

std::vector<std::string>& Arguments() {
  static std::vector<std::string> arguments;
  return arguments;
}

std::string ExecutablePath() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

}  // namespace

void SetCommandLine(int argc, const char* const* argv) {
  std::vector<std::string>& arguments = Arguments();
  arguments.clear();
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i] ? argv[i] : "");
}

int ParamCount() { return static_cast<int>(Arguments().size()); }

std::string ParamStr(int index) {
  if (index == 0) return ExecutablePath();
  if (index < 0 || index > ParamCount()) return std::string();
  return Arguments()[static_cast<size_t>(index - 1)];
}

}  // namespace kestrin
