// Where Kestrin keeps its files at run time.
//
// KestrinRoot(): the folder named by KESTRIN_ROOT; unset, /var/lib/kestrin for root and
//   ${XDG_STATE_HOME:-~/.local/state}/kestrin for anyone else. Read anew on every call, so a
//   test may point it at a fresh folder.
// EnsurePrivateDirectory(path): creates the folder and its missing parents; the last one is
//   created private to its owner, mode 0700. A folder that exists keeps its mode: an
//   administrator may open it to readers on purpose, and the files in it carry their own
//   private modes. Raises std::system_error on failure.
// Safe on any thread.
#pragma once

#include <string>

namespace kestrin::platform {

std::string KestrinRoot();
void EnsurePrivateDirectory(const std::string& path);

}  // namespace kestrin::platform
