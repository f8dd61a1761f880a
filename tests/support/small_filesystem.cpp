#include "tests/support/small_filesystem.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace kestrin::testing {

namespace {

// Runs a command of the machine's own tools; raises when it fails.
void Run(const std::string& command) {
  if (std::system((command + " > /dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("small file system: " + command + " failed");
}

std::string FillFile(const std::string& mount) { return mount + "/fill"; }

}  // namespace

std::string SmallFileSystem::Missing() {
  if (geteuid() != 0) return "mounting a small file system needs root";
  if (std::system("command -v mkfs.ext4 > /dev/null 2>&1") != 0) return "mkfs.ext4 is missing";
  return {};
}

SmallFileSystem::SmallFileSystem(int kib) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "kestrin-small-fs-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
  folder_ = pattern;
  mount_ = folder_ + "/mount";
  const std::string image = folder_ + "/image";
  std::filesystem::create_directory(mount_);
  Run("truncate -s " + std::to_string(kib) + "K " + image);
  // -m 0: no blocks kept for root, so a fill by root leaves none at all.
  Run("mkfs.ext4 -q -F -b 1024 -m 0 " + image);
  Run("mount -o loop,errors=remount-ro " + image + " " + mount_);
  mounted_ = true;
}

SmallFileSystem::~SmallFileSystem() {
  // Lazily, so a descriptor a failed test left open does not keep the mount.
  if (mounted_) umount2(mount_.c_str(), MNT_DETACH);
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

void SmallFileSystem::Fill() {
  const int fd = open(FillFile(mount_).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + FillFile(mount_));
  // Large writes first, then ever smaller ones, until not a byte more fits.
  const std::vector<char> zeros(64 * 1024, 0);
  for (std::size_t size = zeros.size(); size > 0; size /= 2)
    while (write(fd, zeros.data(), size) == static_cast<ssize_t>(size)) {
    }
  fsync(fd);
  close(fd);
}

void SmallFileSystem::Free() { unlink(FillFile(mount_).c_str()); }

bool SmallFileSystem::BreakDown() {
  // The loop device's name, as /sys/fs/ext4 knows it, from the mount's device number.
  struct stat mounted {};
  if (stat(mount_.c_str(), &mounted) != 0) return false;
  std::error_code failed;
  const std::filesystem::path device =
      std::filesystem::read_symlink("/sys/dev/block/" + std::to_string(major(mounted.st_dev)) +
                                        ":" + std::to_string(minor(mounted.st_dev)),
                                    failed);
  if (failed) return false;
  const std::string trigger = "/sys/fs/ext4/" + device.filename().string() + "/trigger_fs_error";
  const int fd = open(trigger.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool told = write(fd, "test\n", 5) == 5;
  close(fd);
  return told;
}

}  // namespace kestrin::testing
