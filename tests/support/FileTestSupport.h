// Temporary directories and small full-able file systems for the accessor
// tests.
#pragma once

#include "TempDir.h"

#include <sys/mount.h>

#include <fstream>
#include <string>

#include <boost/filesystem.hpp>

// A tmpfs of a few kibibytes (and optionally few inodes) mounted in a temp
// directory, for real "No space left on device" errors. Needs the right to
// mount; Mounted() tells whether it worked.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const std::string& options = "size=64k") {
    mounted_ = ::mount("tmpfs", dir_.Path().c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) {
      ::umount2(dir_.Path().c_str(), MNT_DETACH);
    }
  }
  bool Mounted() const { return mounted_; }
  std::string File(const std::string& name) const { return dir_.File(name); }

 private:
  TempDir dir_;
  bool mounted_ = false;
};
