#include "platform/helpviewer/registration.h"

#include <filesystem>

#include "platform/helpviewer/helpviewer.h"
#include "platform/registry/registry.h"

namespace kestrin::platform {

void RegisterHelpViewer(const std::string& library) {
  Registry registry(RegRoot::ClassesRoot);
  registry.SetLazyWrite(false);
  if (!registry.OpenKey(kHtmlHelpControlKey, true))
    throw ERegistryException("Failed to create key " + std::string(kHtmlHelpControlKey),
                             registry.LastError());
  registry.WriteString("", library);
}

bool UnregisterHelpViewer() {
  Registry registry(RegRoot::ClassesRoot);
  return registry.DeleteKey(kHtmlHelpControlKey);
}

std::string DefaultHelpViewerLibrary(const std::string& program) {
  const std::filesystem::path folder =
      std::filesystem::absolute(std::filesystem::path(program)).parent_path();
  return (folder / kHelpViewerLibraryName).string();
}

}  // namespace kestrin::platform
