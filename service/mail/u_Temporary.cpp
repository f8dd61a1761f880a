#include "service/mail/u_Temporary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/paths.h"

namespace kestrin {

namespace {

[[noreturn]] void RaiseFileError(const char* what, const std::string& path) {
  throw EMessageFileError(errno, std::generic_category(),
                          std::string(what) + " the message file " + path);
}

}  // namespace

std::string GetTempDirectory() {
  const std::string directory = platform::KestrinRoot() + "/temp";
  platform::EnsurePrivateDirectory(directory);
  return directory + "/";
}

TMessageFile::TMessageFile(std::string path) : FPath(std::move(path)) {
  if (::unlink(FPath.c_str()) != 0 && errno != ENOENT) RaiseFileError("cannot replace", FPath);
  FDescriptor =
      ::open(FPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_APPEND, 0600);
  if (FDescriptor < 0) RaiseFileError("cannot create", FPath);
  FBlock.reserve(kBlockSize);
}

TMessageFile::~TMessageFile() { Remove(); }

void TMessageFile::Add(const char* bytes, std::size_t size) {
  FSize += static_cast<std::int64_t>(size);
  if (FBlock.size() + size <= kBlockSize) {
    FBlock.append(bytes, size);
    return;
  }
  Flush();
  if (size < kBlockSize)
    FBlock.append(bytes, size);
  else
    Write(bytes, size);
}

void TMessageFile::Finish() {
  // A message of one block needs no file: it goes to the SMTP server from memory.
  if (FWritten == 0 && FDescriptor >= 0) {
    FHeld = true;
    return;
  }
  Flush();
}

void TMessageFile::Flush() {
  Write(FBlock.data(), FBlock.size());
  FBlock.clear();
}

void TMessageFile::Clear() {
  FBlock.clear();
  FSize = 0;
  FHeld = false;
  if (FDescriptor < 0) {
    errno = ENOENT;
    RaiseFileError("cannot empty", FPath);
  }
  if (FWritten == 0) return;
  // The file is opened for appending, so the next bytes go to its start.
  if (::ftruncate(FDescriptor, 0) != 0) RaiseFileError("cannot empty", FPath);
  FWritten = 0;
}

void TMessageFile::Write(const char* bytes, std::size_t size) {
  if (FDescriptor < 0) {
    errno = ENOENT;
    RaiseFileError("cannot write", FPath);
  }
  std::size_t done = 0;
  while (done < size) {
    const ssize_t written = ::write(FDescriptor, bytes + done, size - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      RaiseFileError("cannot write", FPath);
    }
    done += static_cast<std::size_t>(written);
  }
  FWritten += static_cast<std::int64_t>(size);
}

void TMessageFile::Remove() noexcept {
  if (FDescriptor < 0) return;
  ::unlink(FPath.c_str());
  ::close(FDescriptor);
  FDescriptor = -1;
}

}  // namespace kestrin
