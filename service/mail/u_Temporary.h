// Where the transfer job keeps a downloaded message between the POP3 and the SMTP side.
//
// GetTempDirectory() -> "$KESTRIN_ROOT/temp/": the service's own folder, private to its owner
//   (0700), created when missing. Not the shared system folder: the files hold private mail.
//   Raises what the platform raises when the folder cannot be made.
// TMessageFile(path): a new, empty file created exclusively with mode 0600, never through a
//   symbolic link. A file left at that name by an earlier run that was killed is removed first
//   (only the folder's owner can have put it there). Add writes the message's bytes as they come
//   (whole lines, each ended by CR LF), gathered into blocks, so that memory stays one block
//   whatever the message's size; Finish writes the last block, unless the whole message fits in
//   one block: then Held() is true, Bytes() gives it and the file stays empty. Otherwise
//   Descriptor() reads the file (from any offset, with pread). Size() counts the message's bytes
//   either way. Clear empties the file and the block for the next message. The destructor removes
//   the file, so it disappears on every path; Remove() does it at once. Every step raises
//   EMessageFileError naming the file when it cannot be done.
// One object belongs to one thread; different jobs use different file names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrin {

// The job's message file could not be made, written or read; the message stays in its mailbox.
class EMessageFileError : public std::system_error {
 public:
  using std::system_error::system_error;
};

std::string GetTempDirectory();

class TMessageFile {
 public:
  // Lines are gathered into writes of this size instead of one call per line; a message up to
  // this size is held.
  static constexpr std::size_t kBlockSize = 64 * 1024;

  explicit TMessageFile(std::string path);
  ~TMessageFile();
  TMessageFile(const TMessageFile&) = delete;
  TMessageFile& operator=(const TMessageFile&) = delete;

  void Add(const char* bytes, std::size_t size);
  void Finish();
  void Clear();
  bool Held() const { return FHeld; }
  std::string_view Bytes() const { return FBlock; }
  int Descriptor() const { return FDescriptor; }
  std::int64_t Size() const { return FSize; }
  void Remove() noexcept;
  const std::string& Path() const { return FPath; }

 private:
  // Writes the block and empties it.
  void Flush();
  void Write(const char* bytes, std::size_t size);

  std::string FPath;
  int FDescriptor = -1;
  std::string FBlock;
  std::int64_t FSize = 0;
  // Bytes of the current message in the file.
  std::int64_t FWritten = 0;
  bool FHeld = false;
};

}  // namespace kestrin
