#include "console/hh.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/helpviewer/helpviewer.h"
#include "platform/helpviewer/registration.h"
#include "platform/scm/unique_fd.h"

namespace kestrin {

namespace {

struct LibraryCloser {
  void operator()(void* library) const { dlclose(library); }
};

struct THtmlHelpViewer {
  std::unique_ptr<void, LibraryCloser> library;
  platform::THtmlHelpA entry = nullptr;
  std::string refusal;
};

THtmlHelpViewer& Viewer() {
  static THtmlHelpViewer viewer;
  return viewer;
}

bool FileExists(const std::string& name) { return access(name.c_str(), F_OK) == 0; }

// Why a file or folder could have been placed or changed by someone other than root and the user
// running the window; empty when it could not.
std::string OthersCouldChange(const struct stat& st, const std::string& what) {
  if (st.st_uid != 0 && st.st_uid != geteuid())
    return what + " belongs to user " + std::to_string(st.st_uid) + ", neither root nor you";
  if (st.st_mode & S_IWOTH) return what + " can be changed by every user";
  if (st.st_mode & S_IWGRP) return what + " can be changed by its group";
  return {};
}

}  // namespace

std::string HelpEngineBeside(const std::string& program_folder) {
  const std::string folder = program_folder.empty() ? "." : program_folder;
  for (const std::string& engine :
       {folder + "/" + platform::kHelpViewerLibraryName,
        folder + "/../platform/helpviewer/" + platform::kHelpViewerLibraryName})
    if (FileExists(engine)) return engine;
  return {};
}

TTrustedFile OpenTrustedLibrary(const std::string& name) {
  TTrustedFile result;
  const std::string engine = "the help engine " + name;
  // The name may be a link: what it leads to is checked, in the folder that holds it.
  char resolved[PATH_MAX];
  if (!realpath(name.c_str(), resolved)) {
    result.refusal = engine + " cannot be found: " + std::strerror(errno);
    return result;
  }
  const std::string path = resolved;
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  const std::string file = path.substr(slash + 1);
  // The checks are made on what was opened, never on a name that could be swapped meanwhile.
  const platform::UniqueFd folder_fd(
      open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!folder_fd || fstat(folder_fd.get(), &st) != 0) {
    result.refusal =
        "the folder " + folder + " of the help engine cannot be opened: " + std::strerror(errno);
    return result;
  }
  result.refusal = OthersCouldChange(st, "the folder " + folder + " of the help engine");
  if (!result.refusal.empty()) return result;
  // O_NONBLOCK: a named pipe put there must not hold the window; it is refused below.
  platform::UniqueFd file_fd(
      openat(folder_fd.get(), file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file_fd || fstat(file_fd.get(), &st) != 0) {
    result.refusal = "the help engine " + path + " cannot be opened: " + std::strerror(errno);
    return result;
  }
  if (!S_ISREG(st.st_mode)) {
    result.refusal = "the help engine " + path + " is not a regular file";
    return result;
  }
  result.refusal = OthersCouldChange(st, "the help engine " + path);
  if (result.refusal.empty()) result.file = std::move(file_fd);
  return result;
}

void LoadHtmlHelp(const std::string& engine) {
  THtmlHelpViewer& viewer = Viewer();
  if (viewer.library) return;
  viewer.refusal.clear();
  const std::string& name = engine;
  if (name.empty()) return;
  const TTrustedFile trusted = OpenTrustedLibrary(name);
  if (!trusted.file) {
    viewer.refusal = trusted.refusal;
    return;
  }
  // Loaded through the descriptor that was checked: the very file, whatever its name now leads to.
  // The loader knows a library by the name it was opened under, and one that cannot be unloaded
  // keeps it: so each load uses a descriptor number no load in this process used before.
  static int next_number = 3;
  const platform::UniqueFd numbered(fcntl(trusted.file.get(), F_DUPFD_CLOEXEC, next_number));
  if (!numbered) {
    viewer.refusal = "the help engine " + name + " cannot be opened: " + std::strerror(errno);
    return;
  }
  next_number = numbered.get() + 1;
  const std::string opened = "/proc/self/fd/" + std::to_string(numbered.get());
  viewer.library.reset(dlopen(opened.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!viewer.library) return;
  viewer.entry = reinterpret_cast<platform::THtmlHelpA>(
      dlsym(viewer.library.get(), platform::kHtmlHelpEntryName));
}

void UnloadHtmlHelp() {
  THtmlHelpViewer& viewer = Viewer();
  viewer.entry = nullptr;
  viewer.library.reset();
  viewer.refusal.clear();
}

bool HtmlHelpLoaded() { return Viewer().entry != nullptr; }

const std::string& HtmlHelpRefusal() { return Viewer().refusal; }

void* HtmlHelp(void* caller, const std::string& address, uint32_t command, uintptr_t data) {
  const platform::THtmlHelpA entry = Viewer().entry;
  if (!entry) return nullptr;
  return entry(caller, address.c_str(), command, data);
}

}  // namespace kestrin
