#include "paths.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kestrin::platform {

std::string KestrinRoot() {
  if (const char* root = std::getenv("KESTRIN_ROOT"); root && *root) return root;
  if (geteuid() == 0) return "/var/lib/kestrin";
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state)
    return std::string(state) + "/kestrin";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.local/state/kestrin";
}

void EnsurePrivateDirectory(const std::string& path) {
  for (std::string::size_type pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string part = path.substr(0, pos);
    const bool last = pos == path.size();
    if (mkdir(part.c_str(), last ? 0700 : 0755) != 0 && errno != EEXIST)
      throw std::system_error(errno, std::generic_category(), "cannot create folder " + part);
  }
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw std::system_error(ENOTDIR, std::generic_category(), "not a folder: " + path);
}

}  // namespace kestrin::platform
