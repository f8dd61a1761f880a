// kestrin-helpviewer-register [--remove | LIBRARY]: registers the help viewer library in the
// registry store of $KESTRIN_ROOT (the library beside this tool when none is named), or removes
// the registration. Exit code 0 on success, 1 on failure with the reason on standard error.
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "platform/helpviewer/registration.h"
#include "platform/registry/registry.h"

namespace {

std::string OwnProgram() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : self.string();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrin::platform;
  const std::string argument = argc > 1 ? argv[1] : "";
  if (argc > 2 || argument == "-h" || argument == "--help") {
    std::cerr << "Usage: kestrin-helpviewer-register [--remove | LIBRARY]\n";
    return 1;
  }
  try {
    if (argument == "--remove") {
      if (!UnregisterHelpViewer()) std::cout << "The help viewer was not registered.\n";
      return 0;
    }
    const std::string library =
        std::filesystem::absolute(argument.empty() ? DefaultHelpViewerLibrary(OwnProgram())
                                                   : argument)
            .string();
    if (access(library.c_str(), R_OK) != 0) {
      std::cerr << "kestrin-helpviewer-register: cannot read " << library << "\n";
      return 1;
    }
    RegisterHelpViewer(library);
    std::cout << "Help viewer registered: " << library << "\n";
    return 0;
  } catch (const ERegistryException& error) {
    std::cerr << "kestrin-helpviewer-register: " << error.what() << ": " << error.cause() << "\n";
    return 1;
  }
}
