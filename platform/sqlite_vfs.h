// The file layer under every SQLite connection of the programs: the system's own ("unix") with
// one change, for the shared-memory index (-shm) of a database in WAL mode.
//
// SQLite maps that index into memory and grows it by writing one byte per 4 KiB page. On a file
// system whose blocks are smaller than a page (ext4 with 1 KiB blocks), the rest of each page is
// a hole, and the first store into a hole on a full disk is a SIGBUS that kills the process. So
// each region is made writable for real (its blocks allocated or reserved, madvise
// MADV_POPULATE_WRITE) as soon as it is mapped, before SQLite touches it; a region that cannot
// be, for want of space, is refused with SQLITE_FULL, so the statement fails with "database or
// disk is full" and the process lives on. A read-only mapping is left as it is (nothing stores
// into it).
//
// InstallStoreVfs(): makes that layer SQLite's default; idempotent, any thread. The programs'
// SQLite code (sqlite_db.h) calls it before it opens a connection, and once when the platform
// library is loaded, so that a layer a test puts over the default (a sync counter) sits over
// this one.
#pragma once

namespace kestrin::platform {

void InstallStoreVfs();

}  // namespace kestrin::platform
