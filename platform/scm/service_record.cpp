#include "platform/scm/service_record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/paths.h"

namespace kestrin::platform {

namespace {

constexpr const char* kStatusFile = "/status";
constexpr const char* kArgumentsFile = "/arguments";
constexpr const char* kLockFile = "/lock";
// Beside the folder, so that how the last process ended outlives the service's removal.
constexpr const char* kExitFile = ".exit";
// Tags the record's layout, so a record of another layout is taken as malformed, never misread.
constexpr const char* kRecordTag = "kestrin-service-record-1";
// The longest record or argument file we read: far more than either ever needs.
constexpr std::size_t kMaxFileSize = 1 << 20;
// The bits that let the group and others read; nothing else is ever granted to them.
constexpr mode_t kReaderBits = S_IRGRP | S_IROTH;
// How often a waiting lock looks again.
constexpr auto kLockPollStep = std::chrono::milliseconds(10);

[[noreturn]] void Raise(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Reads a small private file whole; nothing when it is missing.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    Raise("cannot open " + path);
  }
  std::string data;
  char buffer[4096];
  for (;;) {
    const ssize_t count = read(fd.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      Raise("cannot read " + path);
    }
    if (count == 0) break;
    data.append(buffer, static_cast<std::size_t>(count));
    if (data.size() > kMaxFileSize) {
      errno = EFBIG;
      Raise("file too large: " + path);
    }
  }
  return data;
}

// Writes a file of the given mode under a temporary name and renames it over `path`, so a
// reader sees either the old or the new content, never a part.
void ReplaceFile(const std::string& path, const std::string& data, mode_t mode) {
  static std::atomic<unsigned> sequence{0};
  const std::string temp =
      path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(sequence++);
  {
    UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) Raise("cannot create " + temp);
    // Set after the open, which made it private first, so the umask cannot narrow it.
    if (mode != 0600 && fchmod(fd.get(), mode) != 0) {
      const int saved = errno;
      unlink(temp.c_str());
      errno = saved;
      Raise("cannot set the mode of " + temp);
    }
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t count = write(fd.get(), data.data() + done, data.size() - done);
      if (count < 0) {
        if (errno == EINTR) continue;
        const int saved = errno;
        unlink(temp.c_str());
        errno = saved;
        Raise("cannot write " + temp);
      }
      done += static_cast<std::size_t>(count);
    }
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    unlink(temp.c_str());
    errno = saved;
    Raise("cannot replace " + path);
  }
}

}  // namespace

std::string RunFolder(const std::string& root, const std::string& name) {
  return root + "/run/" + name;
}

void EnsureRunFolder(const std::string& root, const std::string& name, mode_t readers) {
  readers &= kReaderBits;
  // Reading a folder's entries by name needs search on it as well.
  const mode_t mode = 0700 | readers | (readers >> 2);
  for (const std::string& folder : {root + "/run", RunFolder(root, name)}) {
    EnsurePrivateDirectory(folder);
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0) Raise("cannot look at " + folder);
    if ((st.st_mode & 07777) != mode && chmod(folder.c_str(), mode) != 0)
      Raise("cannot set the mode of " + folder);
  }
}

std::string ControlSocketPath(const std::string& folder) { return folder + "/control"; }

std::optional<ServiceRecord> ReadServiceRecord(const std::string& folder) {
  const std::optional<std::string> text = ReadSmallFile(folder + kStatusFile);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string tag;
  ServiceRecord record;
  ServiceStatus& s = record.status;
  if (!(in >> tag >> s.service_type >> s.current_state >> s.controls_accepted >>
        s.win32_exit_code >> s.service_specific_exit_code >> s.check_point >> s.wait_hint >>
        record.pid >> record.start_time) ||
      tag != kRecordTag)
    return std::nullopt;
  return record;
}

void WriteServiceRecord(const std::string& folder, const ServiceRecord& record) {
  const ServiceStatus& s = record.status;
  std::ostringstream out;
  out << kRecordTag << ' ' << s.service_type << ' ' << s.current_state << ' ' << s.controls_accepted
      << ' ' << s.win32_exit_code << ' ' << s.service_specific_exit_code << ' ' << s.check_point
      << ' ' << s.wait_hint << ' ' << record.pid << ' ' << record.start_time << '\n';
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0) Raise("cannot look at " + folder);
  ReplaceFile(folder + kStatusFile, out.str(), 0600 | (st.st_mode & kReaderBits));
}

uint64_t ProcessStartTime(int pid) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  // The command name in parentheses may hold spaces and parentheses; the fields follow the last
  // ')'. After it: state (field 3) ... start time (field 22).
  const std::string::size_type close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 1));
  std::string state;
  fields >> state;
  if (state == "Z" || state == "X" || state == "x") return 0;
  std::string skipped;
  for (int field = 4; field < 22; ++field) fields >> skipped;
  uint64_t start_time = 0;
  if (!(fields >> start_time)) return 0;
  return start_time;
}

bool IsProcessAlive(const ServiceRecord& record) {
  return record.pid > 0 && record.start_time != 0 &&
         ProcessStartTime(record.pid) == record.start_time;
}

bool IsServiceActive(const std::optional<ServiceRecord>& record) {
  return record && record->status.current_state != SERVICE_STOPPED && IsProcessAlive(*record);
}

ServiceStatus ReadStatus(const std::optional<ServiceRecord>& record, uint32_t service_type) {
  ServiceStatus stopped;
  stopped.service_type = service_type;
  stopped.current_state = SERVICE_STOPPED;
  if (!record) return stopped;
  if (record->status.current_state == SERVICE_STOPPED) {
    ServiceStatus status = record->status;
    status.controls_accepted = 0;
    return status;
  }
  if (IsProcessAlive(*record)) return record->status;
  stopped.win32_exit_code = ERROR_PROCESS_ABORTED;
  return stopped;
}

std::string ExitStatusFile(const std::string& folder) { return folder + kExitFile; }

std::optional<int> ReadExitStatus(const std::string& exit_file, int pid) {
  const std::optional<std::string> text = ReadSmallFile(exit_file);
  if (!text) return std::nullopt;
  std::istringstream fields(*text);
  long ended = 0;
  int status = 0;
  if (!(fields >> ended >> status) || ended != pid) return std::nullopt;
  return status;
}

void WriteStartArguments(const std::string& folder, const std::vector<std::string>& args) {
  std::string data;
  for (const std::string& arg : args) {
    data += arg;
    data += '\0';
  }
  ReplaceFile(folder + kArgumentsFile, data, 0600);
}

std::vector<std::string> TakeStartArguments(const std::string& folder) {
  const std::string path = folder + kArgumentsFile;
  const std::optional<std::string> data = ReadSmallFile(path);
  std::vector<std::string> args;
  if (!data) return args;
  unlink(path.c_str());
  std::string::size_type start = 0;
  while (start < data->size()) {
    const std::string::size_type end = data->find('\0', start);
    if (end == std::string::npos) break;
    args.push_back(data->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

bool RunFolderLock::Acquire(const std::string& folder) {
  const std::string path = folder + kLockFile;
  fd_ = UniqueFd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd_) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      errno = EWOULDBLOCK;
      return false;
    }
    std::this_thread::sleep_for(kLockPollStep);
  }
  return true;
}

}  // namespace kestrin::platform
