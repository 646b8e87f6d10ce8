// Temporary directories and small full-able file systems for the accessor
// tests.
#pragma once

#include "TempDir.h"

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include <boost/filesystem.hpp>

// A tmpfs of a few kibibytes (and optionally few inodes) mounted in a temp
// directory, or on a directory the test names, for real "No space left on
// device" and read-only errors. Needs the right to mount; Mounted() tells
// whether it worked, and tests skip where it did not.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const std::string& options = "size=64k") : dir_(std::in_place), path_(dir_->Path().string()) {
    Mount(options);
  }
  SmallTmpfs(const boost::filesystem::path& at, const std::string& options) : path_(at.string()) {
    boost::filesystem::create_directories(at);
    Mount(options);
  }
  ~SmallTmpfs() {
    if (mounted_) {
      ::umount2(path_.c_str(), MNT_DETACH);
    }
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool Mounted() const { return mounted_; }
  std::string File(const std::string& name) const { return (boost::filesystem::path(path_) / name).string(); }

  bool MakeReadOnly() { return ::mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0; }
  uint64_t FreeBytes() const {
    struct statvfs fs {};
    ::statvfs(path_.c_str(), &fs);
    return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  }
  // Writes a filler file until the disk is full.
  void Fill() const {
    std::ofstream filler(File("filler"), std::ios::binary);
    const std::string chunk(4096, 'f');
    while (filler.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) && filler.flush()) {
    }
  }

 private:
  // The disk's top folder is its owner's alone, as the daemon needs every
  // folder of its own to be (a tmpfs is otherwise open to all, 1777).
  void Mount(const std::string& options) {
    const std::string owned = options.find("mode=") == std::string::npos ? options + ",mode=0700" : options;
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, owned.c_str()) == 0;
  }

  std::optional<TempDir> dir_;
  std::string path_;
  bool mounted_ = false;
};
