// Text from outside (a server's replies, stored entries of any age) made safe to show: every
// control byte becomes a visible escape, so that a terminal, a log viewer or a window shows it as
// text and never acts on it.
//
// EscapeControls(text): each byte 0x00-0x08, 0x0b-0x1f (C0 but tab and line feed), 0x7f (DEL)
//   and 0x80-0x9f (C1: texts are bytes in a single-byte code page) as "\x" and two lower-case hex
//   digits, e.g. ESC as "\x1b"; every other byte as it is, so a text without such bytes comes back
//   unchanged, and an escaped text comes back unchanged when escaped again. Tab and line feed
//   stay: entries of several lines are written on purpose, and every reader shows a line feed as
//   the start of a line of the same entry. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace kestrin::platform {

bool IsControlByte(unsigned char byte);
std::string EscapeControls(std::string_view text);

}  // namespace kestrin::platform
