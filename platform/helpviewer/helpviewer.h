// The help viewer: a shared library of ours that shows one topic of a compiled help (CHM) file
// in a window of its own, with back and forward. Programs find it through the registry store
// (kHtmlHelpControlKey under HKEY_CLASSES_ROOT names the library file) and load it at run time.
//
// HtmlHelpA(caller, address, command, data): with HH_DISPLAY_TOPIC and an address
//   "<file>::/<topic path>" opens the viewer window of that file (one per file, reused) and shows
//   the topic; returns the window (a QWidget*), or null when the file cannot be read, the topic is
//   not in it, or the command is another one. caller and data are not used. Never raises.
// Needs a QApplication in the calling process; the window thread only. Windows still open when
// the library is released are closed first.
#pragma once

#include <cstdint>

namespace kestrin::platform {

// The class id under which the viewer control is registered; its unnamed value is the library.
inline constexpr char kHtmlHelpControlKey[] =
    "CLSID\\{adb880a6-d8ff-11cf-9377-00aa003b7a11}\\InprocServer32";
inline constexpr char kHtmlHelpEntryName[] = "HtmlHelpA";
inline constexpr uint32_t HH_DISPLAY_TOPIC = 0;

using THtmlHelpA = void* (*)(void* caller, const char* address, uint32_t command, uintptr_t data);

}  // namespace kestrin::platform

extern "C" void* HtmlHelpA(void* caller, const char* address, uint32_t command, uintptr_t data);
