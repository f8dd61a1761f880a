// Counts the syncs SQLite makes in this process, to show what a step costs the disk.
//
//   SyncCounter counter;   while it lives, connections opened from now on go through a VFS that
//                          hands every call to the one that was the default and counts xSync
//   counter.syncs()        the syncs counted so far, of every file of those connections
//
// Connections opened before it keep their VFS; a test counts the work of a thread it starts
// afterwards (each thread has its own connection to the store). One counter at a time;
// connections opened through it go on working after it is gone, uncounted.
#pragma once

namespace kestrin::testing {

class SyncCounter {
 public:
  SyncCounter();
  ~SyncCounter();
  SyncCounter(const SyncCounter&) = delete;
  SyncCounter& operator=(const SyncCounter&) = delete;

  int syncs() const;
};

}  // namespace kestrin::testing
