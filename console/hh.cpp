#include "console/hh.h"

#include <dlfcn.h>
#include <unistd.h>

#include <memory>

#include "common/u_Registry.h"
#include "platform/helpviewer/helpviewer.h"

namespace kestrin {

namespace {

struct LibraryCloser {
  void operator()(void* library) const { dlclose(library); }
};

struct THtmlHelpViewer {
  std::unique_ptr<void, LibraryCloser> library;
  platform::THtmlHelpA entry = nullptr;
};

THtmlHelpViewer& Viewer() {
  static THtmlHelpViewer viewer;
  return viewer;
}

bool FileExists(const std::string& name) { return access(name.c_str(), F_OK) == 0; }

}  // namespace

std::string FindHtmlHelpControl() {
  TSafeRegistry registry(platform::RegRoot::ClassesRoot);
  if (!registry.OpenKeyReadOnly(platform::kHtmlHelpControlKey)) return {};
  std::string name = registry.ReadStringDef("", "");
  registry.CloseKey();
  if (!name.empty() && !FileExists(name)) return {};
  return name;
}

void LoadHtmlHelp() {
  THtmlHelpViewer& viewer = Viewer();
  if (viewer.library) return;
  const std::string name = FindHtmlHelpControl();
  if (name.empty() || !FileExists(name)) return;
  viewer.library.reset(dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!viewer.library) return;
  viewer.entry = reinterpret_cast<platform::THtmlHelpA>(
      dlsym(viewer.library.get(), platform::kHtmlHelpEntryName));
}

void UnloadHtmlHelp() {
  THtmlHelpViewer& viewer = Viewer();
  viewer.entry = nullptr;
  viewer.library.reset();
}

bool HtmlHelpLoaded() { return Viewer().entry != nullptr; }

void* HtmlHelp(void* caller, const std::string& address, uint32_t command, uintptr_t data) {
  const platform::THtmlHelpA entry = Viewer().entry;
  if (!entry) return nullptr;
  return entry(caller, address.c_str(), command, data);
}

}  // namespace kestrin
