// Where Kestrin keeps its files at run time.
//
// KestrinRoot(): the folder named by KESTRIN_ROOT; unset, /var/lib/kestrin for root and
//   ${XDG_STATE_HOME:-~/.local/state}/kestrin for anyone else. Read anew on every call, so a
//   test may point it at a fresh folder.
// EnsurePrivateDirectory(path): creates the folder and its missing parents; the last one is
//   made (or left) private to its owner, mode 0700. Raises std::system_error on failure.
// Safe on any thread.
#pragma once

#include <string>

namespace kestrin::platform {

std::string KestrinRoot();
void EnsurePrivateDirectory(const std::string& path);

}  // namespace kestrin::platform
