// Finding and loading the HTML help viewer at run time.
//
// FindHtmlHelpControl(): the file name registered as the viewer control (the unnamed value of
//   kHtmlHelpControlKey under HKEY_CLASSES_ROOT); empty when the key cannot be opened, or when it
//   names a file that does not exist.
// LoadHtmlHelp(): loads that file as a library and looks up its "HtmlHelpA" entry; does nothing
//   when the viewer is already loaded. Without a viewer, or when the library does not load, the
//   viewer stays absent, silently.
// UnloadHtmlHelp(): releases the library and forgets its entry.
// HtmlHelpLoaded(): the "HtmlHelpA" entry is present.
// HtmlHelp(caller, address, command, data): calls the entry when present; null otherwise.
// Program-wide state: called on the window thread only, at program start and end.
#pragma once

#include <cstdint>
#include <string>

namespace kestrin {

std::string FindHtmlHelpControl();
void LoadHtmlHelp();
void UnloadHtmlHelp();
bool HtmlHelpLoaded();
void* HtmlHelp(void* caller, const std::string& address, uint32_t command, uintptr_t data);

}  // namespace kestrin
