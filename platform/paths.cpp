#include "paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace kestrin::platform {

namespace {

// The system folder; only root may make it or change what is in it.
constexpr char kSystemRoot[] = "/var/lib/kestrin";

// The variable's value when it is an absolute path, else empty.
std::string AbsoluteFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value && value[0] == '/' ? value : "";
}

// HOME, or the user's home folder from the user database; empty when neither is known.
std::string HomeFolder() {
  if (std::string home = AbsoluteFromEnvironment("HOME"); !home.empty()) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir || found->pw_dir[0] != '/')
    return "";
  return found->pw_dir;
}

std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

[[noreturn]] void Refuse(const std::string& what) {
  throw std::system_error(EPERM, std::generic_category(), what);
}

}  // namespace

std::string KestrinRoot() {
  if (const char* root = std::getenv("KESTRIN_ROOT"); root && *root) return root;
  if (geteuid() == 0) return kSystemRoot;
  if (std::string state = AbsoluteFromEnvironment("XDG_STATE_HOME"); !state.empty())
    return state + "/kestrin";
  const std::string home = HomeFolder();
  return home.empty() ? kSystemRoot : home + "/.local/state/kestrin";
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
  if (st.st_uid != geteuid())
    Refuse("the folder " + path + " belongs to another user (uid " + std::to_string(st.st_uid) +
           ", this is uid " + std::to_string(geteuid()) +
           "); Kestrin keeps its private files only in a folder of its own user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    Refuse("the folder " + path + " may be changed by other users (mode " + Octal(st.st_mode) +
           "); make it private with chmod 0700 (0755 lets readers in)");
}

}  // namespace kestrin::platform
