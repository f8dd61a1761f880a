// A small file system for one test: ext4 with 1 KiB blocks (smaller than a memory page, as the
// store's shared-memory index meets on such disks) in an image file, mounted through a loop
// device in a private temporary folder, unmounted and removed with the object. Mounting needs
// root: Missing() says why it cannot be made here (empty when it can).
//
// SmallFileSystem(kib): the file system of that size, mounted at path(); raises
//   std::runtime_error when it cannot be made.
// Fill(): writes a file until the disk has not one block left (no blocks are kept for root).
// Free(): removes that file again.
// BreakDown(): an error of the file system's own (ext4's trigger_fs_error), after which it takes
//   no more writes while it still counts as writable, as ext4 mounted with errors=remount-ro
//   does whatever files are open; false when the kernel cannot be told.
// Test thread only.
#pragma once

#include <string>

namespace kestrin::testing {

class SmallFileSystem {
 public:
  static std::string Missing();

  explicit SmallFileSystem(int kib);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  const std::string& path() const { return mount_; }
  void Fill();
  void Free();
  bool BreakDown();

 private:
  std::string folder_;
  std::string mount_;
  bool mounted_ = false;
};

}  // namespace kestrin::testing
