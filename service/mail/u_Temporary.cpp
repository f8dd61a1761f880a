#include "service/mail/u_Temporary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/paths.h"

namespace kestrin {

namespace {

// Lines are gathered into writes and reads of this size instead of one call per line.
constexpr std::size_t kIoBlockSize = 64 * 1024;

// Owns one descriptor and closes it.
class TFileHandle {
 public:
  explicit TFileHandle(int fd) : fd_(fd) {}
  ~TFileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  TFileHandle(const TFileHandle&) = delete;
  TFileHandle& operator=(const TFileHandle&) = delete;
  int get() const { return fd_; }
  // Closes now, so that a failure of the final write-back is seen.
  int Close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

[[noreturn]] void RaiseFileError(const char* what, const std::string& path) {
  throw std::system_error(errno, std::generic_category(),
                          std::string(what) + " the message file " + path);
}

void WriteAll(int fd, const std::string& data, const std::string& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t written = ::write(fd, data.data() + done, data.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      RaiseFileError("cannot write", path);
    }
    done += static_cast<std::size_t>(written);
  }
}

// Each line followed by CR LF, gathered into blocks.
void WriteLines(int fd, const std::vector<std::string>& lines, const std::string& path) {
  std::string block;
  block.reserve(kIoBlockSize);
  for (const std::string& line : lines) {
    if (block.size() + line.size() + 2 > kIoBlockSize && !block.empty()) {
      WriteAll(fd, block, path);
      block.clear();
    }
    block += line;
    block += "\r\n";
  }
  WriteAll(fd, block, path);
}

// The number of lines in the file, an unfinished last one included; leaves the file at its start.
std::size_t CountLines(int fd, std::string& block, const std::string& path) {
  std::size_t count = 0;
  bool unfinished = false;
  for (;;) {
    const ssize_t read = ::read(fd, block.data(), block.size());
    if (read < 0) {
      if (errno == EINTR) continue;
      RaiseFileError("cannot read", path);
    }
    if (read == 0) break;
    const auto end = block.begin() + read;
    count += static_cast<std::size_t>(std::count(block.begin(), end, '\n'));
    unfinished = *(end - 1) != '\n';
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) RaiseFileError("cannot read", path);
  return count + (unfinished ? 1 : 0);
}

}  // namespace

std::string GetTempDirectory() {
  const std::string directory = platform::KestrinRoot() + "/temp";
  platform::EnsurePrivateDirectory(directory);
  return directory + "/";
}

TMessageFile::TMessageFile(std::string path, const std::vector<std::string>& lines)
    : FPath(std::move(path)) {
  if (::unlink(FPath.c_str()) != 0 && errno != ENOENT) RaiseFileError("cannot replace", FPath);
  TFileHandle file(
      ::open(FPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) RaiseFileError("cannot create", FPath);
  FExists = true;
  try {
    WriteLines(file.get(), lines, FPath);
    if (file.Close() != 0) RaiseFileError("cannot write", FPath);
  } catch (...) {
    // The destructor does not run for an object that was never made: remove the file here.
    Remove();
    throw;
  }
}

TMessageFile::~TMessageFile() { Remove(); }

void TMessageFile::Remove() noexcept {
  if (FExists) ::unlink(FPath.c_str());
  FExists = false;
}

std::vector<std::string> TMessageFile::ReadLines(std::size_t spare) const {
  TFileHandle file(::open(FPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) RaiseFileError("cannot open", FPath);
  std::string block(kIoBlockSize, '\0');
  // The list is made its final size at once: growing it step by step would hold the old and
  // the new array together, half again the list's size for a large message.
  std::vector<std::string> lines;
  lines.reserve(CountLines(file.get(), block, FPath) + spare);
  std::string current;
  for (;;) {
    const ssize_t count = ::read(file.get(), block.data(), block.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      RaiseFileError("cannot read", FPath);
    }
    if (count == 0) break;
    std::size_t start = 0;
    const auto end = static_cast<std::size_t>(count);
    for (std::size_t pos = 0; pos < end; ++pos) {
      if (block[pos] != '\n') continue;
      current.append(block, start, pos - start);
      if (!current.empty() && current.back() == '\r') current.pop_back();
      lines.push_back(std::move(current));
      current.clear();
      start = pos + 1;
    }
    current.append(block, start, end - start);
  }
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

}  // namespace kestrin
