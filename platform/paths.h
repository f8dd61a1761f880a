// Where Kestrin keeps its files at run time.
//
// KestrinRoot(): the folder named by KESTRIN_ROOT; unset, /var/lib/kestrin for root and
//   ${XDG_STATE_HOME:-~/.local/state}/kestrin for anyone else, the home folder taken from the
//   user database when HOME is unset (never a shared folder such as /tmp). A user without a
//   home folder gets /var/lib/kestrin, which only root may make. Values that are not absolute
//   paths count as unset. Read anew on every call, so a test may point it at a fresh folder.
// EnsurePrivateDirectory(path): creates the folder and its missing parents; the last one is
//   created private to its owner, mode 0700. A folder that exists keeps its mode, so an
//   administrator may open it to readers on purpose (0755), but it must belong to this
//   process's user and be writable by nobody else: another user could otherwise have made it
//   beforehand, or could change what is kept in it. Raises std::system_error on failure, with
//   a text that names the folder and what is wrong with it.
// Safe on any thread.
#pragma once

#include <string>

namespace kestrin::platform {

std::string KestrinRoot();
void EnsurePrivateDirectory(const std::string& path);

}  // namespace kestrin::platform
