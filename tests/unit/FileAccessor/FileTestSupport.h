// Temporary directories and small full-able file systems for the accessor
// tests.
#pragma once

#include <sys/mount.h>

#include <fstream>
#include <string>

#include <boost/filesystem.hpp>

// A fresh directory under the system's temp directory, removed with its
// contents at the end.
class TempDir {
 public:
  TempDir()
      : path_(boost::filesystem::temp_directory_path() /
              boost::filesystem::unique_path("file-accessor-test-%%%%-%%%%-%%%%")) {
    boost::filesystem::create_directories(path_);
  }
  ~TempDir() {
    boost::system::error_code ignored;
    boost::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const boost::filesystem::path& Path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

  // Writes `content` into the file `name` and returns its path.
  std::string WriteFile(const std::string& name, const std::string& content) const {
    const std::string file = File(name);
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }

 private:
  boost::filesystem::path path_;
};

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
