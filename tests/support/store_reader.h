// A user who may read the registry store but not change it, for the tests of read-only access.
//
// OpenStoreToReaders(root): opens the root folder (0755) and the store with its -wal and -shm
//   files (0644) to everyone, as an administrator would on purpose.
// RunAsStoreReader(body): runs body in a child process switched to the user "nobody" (group
//   "nogroup", no supplementary groups) and returns what body returned: an empty text when all
//   was as expected, otherwise what was wrong. The child gets its own store connection.
// CanSwitchUser(): only root can switch; tests skip otherwise.
// Test thread only; the process must not hold threads that the child would need.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace kestrin::testing {

inline bool CanSwitchUser() { return geteuid() == 0; }

inline void OpenStoreToReaders(const std::string& root) {
  if (chmod(root.c_str(), 0755) != 0) throw std::runtime_error("cannot open " + root);
  const std::string store = root + "/registry.db";
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = store + suffix;
    if (chmod(file.c_str(), 0644) != 0) throw std::runtime_error("cannot open " + file);
  }
}

inline std::string RunAsStoreReader(const std::function<std::string()>& body) {
  const passwd* nobody = getpwnam("nobody");
  const group* nogroup = getgrnam("nogroup");
  if (!nobody || !nogroup) return "the user nobody or the group nogroup is missing";
  int report[2];
  if (pipe(report) != 0) return "cannot make a pipe";
  const pid_t child = fork();
  if (child < 0) return "cannot fork";
  if (child == 0) {
    close(report[0]);
    std::string result;
    if (setgroups(0, nullptr) != 0 || setgid(nogroup->gr_gid) != 0 || setuid(nobody->pw_uid) != 0)
      result = "cannot switch to nobody";
    else
      result = body();
    std::size_t done = 0;
    while (done < result.size()) {
      const ssize_t count = write(report[1], result.data() + done, result.size() - done);
      if (count <= 0) break;
      done += static_cast<std::size_t>(count);
    }
    _exit(0);
  }
  close(report[1]);
  std::string result;
  char buffer[1024];
  ssize_t count;
  while ((count = read(report[0], buffer, sizeof buffer)) > 0)
    result.append(buffer, static_cast<std::size_t>(count));
  close(report[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) result += "the reader process failed";
  return result;
}

}  // namespace kestrin::testing
