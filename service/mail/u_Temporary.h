// Where the transfer job keeps a downloaded message between the POP3 and the SMTP side.
//
// GetTempDirectory() -> "$KESTRIN_ROOT/temp/": the service's own folder, private to its owner
//   (0700), created when missing. Not the shared system folder: the files hold private mail.
//   Raises std::system_error when the folder cannot be made.
// TMessageFile(path, lines): writes the lines, each followed by CR LF, to a new file created
//   exclusively with mode 0600, never through a symbolic link. A file left at that name by an
//   earlier run that was killed is removed first (only the folder's owner can have put it
//   there). ReadLines(spare) gives the lines back without their line ends, in a list with room
//   for `spare` more lines, so that adding them moves nothing. The destructor removes
//   the file, so it disappears on every path; Remove() does it at once.
//   Both raise std::system_error naming the file when it cannot be written or read.
// One object belongs to one thread; different jobs use different file names.
#pragma once

#include <string>
#include <vector>

namespace kestrin {

std::string GetTempDirectory();

class TMessageFile {
 public:
  TMessageFile(std::string path, const std::vector<std::string>& lines);
  ~TMessageFile();
  TMessageFile(const TMessageFile&) = delete;
  TMessageFile& operator=(const TMessageFile&) = delete;

  std::vector<std::string> ReadLines(std::size_t spare = 0) const;
  void Remove() noexcept;
  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
  bool FExists = false;
};

}  // namespace kestrin
