// Read access to a compiled help (CHM) file through chmlib.
//
// TChmFile::Open(file): the open file, or null when it cannot be opened as a CHM file.
// Read(path): the whole object at an absolute path inside the file ("/topic.html"); nothing when
//   it is not there or cannot be read.
// One object belongs to one thread.
#pragma once

#include <QByteArray>
#include <memory>
#include <optional>
#include <string>

struct chmFile;

namespace kestrin::platform {

class TChmFile {
 public:
  static std::unique_ptr<TChmFile> Open(const std::string& file);
  std::optional<QByteArray> Read(const std::string& path);

 private:
  struct Closer {
    void operator()(chmFile* file) const;
  };
  explicit TChmFile(chmFile* file) : file_(file) {}
  std::unique_ptr<chmFile, Closer> file_;
};

}  // namespace kestrin::platform
