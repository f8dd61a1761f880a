#include "platform/sqlite_vfs.h"

#include <sqlite3.h>
#include <sys/mman.h>

#include <cerrno>
#include <mutex>

namespace kestrin::platform {

namespace {

sqlite3_vfs* base_vfs = nullptr;

// A file of this layer: the base layer's file lives right behind it.
struct StoreFile {
  sqlite3_file file;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<StoreFile*>(f)->real(); }
const sqlite3_io_methods& Base(sqlite3_file* f) { return *Real(f)->pMethods; }

// Gives every page of a freshly mapped region its blocks on disk. False when the disk has no
// room for them (the store would have been a SIGBUS).
bool MakeWritable(volatile void* region, int size) {
  // The map starts on a page boundary: SQLite maps whole regions, each a multiple of the page.
  if (madvise(const_cast<void*>(region), static_cast<size_t>(size), MADV_POPULATE_WRITE) == 0)
    return true;
  // EINVAL: a mapping for reading only, which no store reaches.
  return errno == EINVAL;
}

int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  const int rc = Base(f).xShmMap(Real(f), region, size, extend, out);
  if (rc != SQLITE_OK || *out == nullptr || MakeWritable(*out, size)) return rc;
  // SQLite keeps what it is handed even on an error: it must not keep this region, so that the
  // next attempt maps and checks it again.
  *out = nullptr;
  return SQLITE_FULL;
}

int Close(sqlite3_file* f) { return Base(f).xClose(Real(f)); }
int Read(sqlite3_file* f, void* out, int n, sqlite3_int64 at) {
  return Base(f).xRead(Real(f), out, n, at);
}
int Write(sqlite3_file* f, const void* in, int n, sqlite3_int64 at) {
  return Base(f).xWrite(Real(f), in, n, at);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) { return Base(f).xTruncate(Real(f), size); }
int Sync(sqlite3_file* f, int flags) { return Base(f).xSync(Real(f), flags); }
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return Base(f).xFileSize(Real(f), size); }
int Lock(sqlite3_file* f, int level) { return Base(f).xLock(Real(f), level); }
int Unlock(sqlite3_file* f, int level) { return Base(f).xUnlock(Real(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) {
  return Base(f).xCheckReservedLock(Real(f), out);
}
int FileControl(sqlite3_file* f, int op, void* arg) {
  return Base(f).xFileControl(Real(f), op, arg);
}
int SectorSize(sqlite3_file* f) { return Base(f).xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return Base(f).xDeviceCharacteristics(Real(f)); }
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return Base(f).xShmLock(Real(f), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) { Base(f).xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int remove) { return Base(f).xShmUnmap(Real(f), remove); }
int Fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
  return Base(f).xFetch(Real(f), at, n, out);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 at, void* page) {
  return Base(f).xUnfetch(Real(f), at, page);
}

const sqlite3_io_methods kStoreMethods = {
    3,
    Close,
    Read,
    Write,
    Truncate,
    Sync,
    FileSize,
    Lock,
    Unlock,
    CheckReservedLock,
    FileControl,
    SectorSize,
    DeviceCharacteristics,
    ShmMap,
    ShmLock,
    ShmBarrier,
    ShmUnmap,
    Fetch,
    Unfetch,
};

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* wrapped = reinterpret_cast<StoreFile*>(file);
  wrapped->file.pMethods = nullptr;
  const int rc = base_vfs->xOpen(base_vfs, name, wrapped->real(), flags, out_flags);
  // A file the base layer did not open is not closed either.
  if (wrapped->real()->pMethods) wrapped->file.pMethods = &kStoreMethods;
  return rc;
}
int Delete(sqlite3_vfs*, const char* name, int sync_dir) {
  return base_vfs->xDelete(base_vfs, name, sync_dir);
}
int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return base_vfs->xAccess(base_vfs, name, flags, out);
}
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return base_vfs->xFullPathname(base_vfs, name, n, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return base_vfs->xDlOpen(base_vfs, name); }
void DlError(sqlite3_vfs*, int n, char* out) { base_vfs->xDlError(base_vfs, n, out); }
void (*DlSym(sqlite3_vfs*, void* library, const char* symbol))(void) {
  return base_vfs->xDlSym(base_vfs, library, symbol);
}
void DlClose(sqlite3_vfs*, void* library) { base_vfs->xDlClose(base_vfs, library); }
int Randomness(sqlite3_vfs*, int n, char* out) { return base_vfs->xRandomness(base_vfs, n, out); }
int Sleep(sqlite3_vfs*, int microseconds) { return base_vfs->xSleep(base_vfs, microseconds); }
int CurrentTime(sqlite3_vfs*, double* out) { return base_vfs->xCurrentTime(base_vfs, out); }
int GetLastError(sqlite3_vfs*, int n, char* out) {
  return base_vfs->xGetLastError(base_vfs, n, out);
}
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return base_vfs->xCurrentTimeInt64(base_vfs, out);
}

// Installed when the library is loaded, before any test can put a layer of its own over the
// default.
[[maybe_unused]] const bool installed_at_load = (InstallStoreVfs(), true);

}  // namespace

void InstallStoreVfs() {
  static std::once_flag once;
  std::call_once(once, [] {
    static sqlite3_vfs vfs{};
    base_vfs = sqlite3_vfs_find("unix");
    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(sizeof(StoreFile)) + base_vfs->szOsFile;
    vfs.mxPathname = base_vfs->mxPathname;
    vfs.zName = "kestrin-store";
    vfs.xOpen = Open;
    vfs.xDelete = Delete;
    vfs.xAccess = Access;
    vfs.xFullPathname = FullPathname;
    vfs.xDlOpen = DlOpen;
    vfs.xDlError = DlError;
    vfs.xDlSym = DlSym;
    vfs.xDlClose = DlClose;
    vfs.xRandomness = Randomness;
    vfs.xSleep = Sleep;
    vfs.xCurrentTime = CurrentTime;
    vfs.xGetLastError = GetLastError;
    vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    sqlite3_vfs_register(&vfs, 1);
  });
}

}  // namespace kestrin::platform
