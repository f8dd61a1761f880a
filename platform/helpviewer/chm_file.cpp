#include "platform/helpviewer/chm_file.h"

#include <chm_lib.h>

namespace kestrin::platform {

namespace {
// The largest topic or picture we read into memory: help pages are small, and a damaged length
// field must not make us allocate gigabytes.
constexpr LONGUINT64 kMaxObjectSize = 16 * 1024 * 1024;
}  // namespace

void TChmFile::Closer::operator()(chmFile* file) const { chm_close(file); }

std::unique_ptr<TChmFile> TChmFile::Open(const std::string& file) {
  chmFile* handle = chm_open(file.c_str());
  if (!handle) return nullptr;
  return std::unique_ptr<TChmFile>(new TChmFile(handle));
}

std::optional<QByteArray> TChmFile::Read(const std::string& path) {
  chmUnitInfo unit{};
  if (chm_resolve_object(file_.get(), path.c_str(), &unit) != CHM_RESOLVE_SUCCESS) return {};
  if (unit.length > kMaxObjectSize) return {};
  QByteArray data(static_cast<qsizetype>(unit.length), Qt::Uninitialized);
  LONGINT64 got =
      chm_retrieve_object(file_.get(), &unit, reinterpret_cast<unsigned char*>(data.data()), 0,
                          static_cast<LONGINT64>(unit.length));
  if (got != static_cast<LONGINT64>(unit.length)) return {};
  return data;
}

}  // namespace kestrin::platform
