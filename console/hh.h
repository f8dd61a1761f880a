// Finding and loading the HTML help viewer at run time.
//
// HelpEngineBeside(program folder): the help engine (platform::kHelpViewerLibraryName) where
//   the program is installed (beside it, in the package's private folder) or built (the build's
//   platform/helpviewer/ beside the program's console/); empty when neither holds it. Never a
//   path the store names: the store is writable by the user the network-facing service runs
//   as, and what it names must not choose the code the window runs.
// OpenTrustedLibrary(name): opens the file a name leads to (links resolved) when nobody but root
//   and the user running the window could have placed or changed it: a regular file owned by root
//   or that user, writable by neither its group nor others, in a folder of the same kind. The
//   file is opened without following a link and checked through its descriptor (fstat), so the
//   name cannot be swapped between check and use. Gives the open file, or the refusal's reason.
// LoadHtmlHelp(engine): loads that file (HelpEngineBeside's) as a library through the checked
//   descriptor and looks up its "HtmlHelpA" entry; does nothing when the viewer is already
//   loaded. Without an engine (empty), or when the library does not load, the viewer stays
//   absent, silently; a file refused by OpenTrustedLibrary is not loaded, and its reason kept.
// UnloadHtmlHelp(): releases the library and forgets its entry and any reason.
// HtmlHelpLoaded(): the "HtmlHelpA" entry is present.
// HtmlHelpRefusal(): why the engine was not loaded; empty when it was, or when there is none.
// HtmlHelp(caller, address, command, data): calls the entry when present; null otherwise.
// Program-wide state: called on the window thread only, at program start and end.
#pragma once

#include <cstdint>
#include <string>

#include "platform/scm/unique_fd.h"

namespace kestrin {

struct TTrustedFile {
  platform::UniqueFd file;  // open for reading when the file passed
  std::string
      refusal;  // otherwise why not, e.g. "the help engine /x.so can be changed by its group"
};

std::string HelpEngineBeside(const std::string& program_folder);
TTrustedFile OpenTrustedLibrary(const std::string& name);
void LoadHtmlHelp(const std::string& engine);
void UnloadHtmlHelp();
bool HtmlHelpLoaded();
const std::string& HtmlHelpRefusal();
void* HtmlHelp(void* caller, const std::string& address, uint32_t command, uintptr_t data);

}  // namespace kestrin
