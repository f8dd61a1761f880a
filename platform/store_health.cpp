#include "platform/store_health.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <sstream>

#include "platform/scm/control_channel.h"
#include "platform/scm/service_record.h"

namespace kestrin::platform {

namespace {

constexpr char kHealthFile[] = "/store";
constexpr char kWritable[] = "writable";
constexpr char kUnwritable[] = "unwritable";

// The service's open health file and what it says now, and the word it holds, which has a lock
// of its own so that a query is never held up by a write to the file.
struct THealth {
  std::mutex lock;
  int fd = -1;
  std::string written;
  std::mutex word_lock;
  std::string word;
};

THealth& Health() {
  static THealth health;
  return health;
}

std::string Record(const std::string& problem) {
  std::string text = problem.empty() ? std::string(kWritable) + "\n"
                                     : std::string(kUnwritable) + "\n" + problem + "\n";
  text.resize(kStoreHealthSize, ' ');
  text.back() = '\n';
  return text;
}

// What any process sees of the store's file system: read-only, or short of the margin.
std::string FileSystemProblem(const std::string& root) {
  struct statvfs disk {};
  if (statvfs(root.c_str(), &disk) != 0)
    return std::string("its folder cannot be looked at: ") + std::strerror(errno);
  if (disk.f_flag & ST_RDONLY) return "its file system is read-only";
  const std::uint64_t free = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
  if (free < kStoreMinFree)
    return "only " + std::to_string(free / 1024) +
           " KiB are free on its file system, less than the " +
           std::to_string(kStoreMinFree / 1024) + " KiB kept free";
  return {};
}

}  // namespace

std::string StoreWriteProblem(const std::string& root) {
  if (std::string problem = FileSystemProblem(root); !problem.empty()) return problem;
  // A file system may refuse writes while it still counts as writable (ext4 after an error of
  // its own, with errors=remount-ro): the service's health file, rewritten in place, tells.
  {
    // The probe writes back the bytes the file holds, so that it never changes the word: only a
    // finding that differs from the last one written does.
    THealth& health = Health();
    std::lock_guard guard(health.lock);
    std::string record(kStoreHealthSize, ' ');
    if (health.fd >= 0 &&
        pread(health.fd, record.data(), record.size(), 0) != static_cast<ssize_t>(record.size()))
      record = Record(health.written);
    if (health.fd >= 0 &&
        pwrite(health.fd, record.data(), record.size(), 0) != static_cast<ssize_t>(record.size()))
      return std::string("its file system refuses writes: ") + std::strerror(errno);
  }
  const std::string store = root + "/registry.db";
  if (faccessat(AT_FDCWD, store.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT)
    return store + " cannot be written: " + std::strerror(errno);
  return {};
}

bool OpenStoreHealth(const std::string& folder) {
  THealth& health = Health();
  std::lock_guard guard(health.lock);
  if (health.fd >= 0) return true;
  const std::string path = folder + kHealthFile;
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // Readable by those who may read the folder's status record.
  struct stat folder_mode {};
  if (stat(folder.c_str(), &folder_mode) == 0) fchmod(fd, 0600 | (folder_mode.st_mode & 044));
  // Its blocks are taken now, while there is room, so that a full disk cannot refuse the word.
  const std::string record = Record({});
  if (posix_fallocate(fd, 0, kStoreHealthSize) != 0 ||
      pwrite(fd, record.data(), record.size(), 0) != static_cast<ssize_t>(record.size())) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return false;
  }
  health.fd = fd;
  health.written.clear();
  return true;
}

void ReportStoreHealth(const std::string& problem) noexcept {
  THealth& health = Health();
  try {
    std::lock_guard guard(health.word_lock);
    health.word = problem;
  } catch (const std::bad_alloc&) {
    // The file below may still take it.
  }
  std::lock_guard guard(health.lock);
  if (health.fd < 0 || problem == health.written) return;
  const std::string record = Record(problem);
  // In place: a short write leaves the record for the next report to mend.
  if (pwrite(health.fd, record.data(), record.size(), 0) == static_cast<ssize_t>(record.size()))
    health.written = problem;
}

std::string HeldStoreWord() {
  THealth& health = Health();
  std::lock_guard guard(health.word_lock);
  return health.word;
}

std::string CheckStoreHealth(const std::string& root) {
  const std::string problem = StoreWriteProblem(root);
  const std::string refusal = problem.empty() ? problem
                                              : "Cannot write the store " + root + ": " + problem +
                                                    "; no message is sent until it can be written";
  ReportStoreHealth(refusal);
  return refusal;
}

std::string StoreHealth(const std::string& root, const std::string& folder) {
  if (std::string held;
      QueryStoreWord(ControlSocketPath(folder), held) == ERROR_SUCCESS && !held.empty())
    return held;
  std::ifstream in(folder + kHealthFile);
  std::string state;
  std::string problem;
  if (std::getline(in, state) && state == kUnwritable && std::getline(in, problem)) {
    problem.erase(problem.find_last_not_of(' ') + 1);
    if (!problem.empty()) return problem;
  }
  // Whether this reader may write the store file says nothing of the service.
  return FileSystemProblem(root);
}

std::string StoreUnwritableText(const std::string& root, const std::string& service) {
  const std::string problem = StoreHealth(root, RunFolder(root, service));
  return problem.empty() ? problem : "The service cannot write its store: " + problem;
}

}  // namespace kestrin::platform
