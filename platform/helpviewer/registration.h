// Registering the help viewer, so that programs looking for it find our library.
//
// RegisterHelpViewer(library): writes the library's file name as the unnamed value of
//   kHtmlHelpControlKey under HKEY_CLASSES_ROOT, creating the key. Raises ERegistryException
//   when the store refuses.
// UnregisterHelpViewer(): removes that key; false when it was not there.
// DefaultHelpViewerLibrary(program): the viewer library installed beside a program's file.
// Any thread.
#pragma once

#include <string>

namespace kestrin::platform {

inline constexpr char kHelpViewerLibraryName[] = "libkestrin_helpviewer.so";

void RegisterHelpViewer(const std::string& library);
bool UnregisterHelpViewer();
std::string DefaultHelpViewerLibrary(const std::string& program);

}  // namespace kestrin::platform
