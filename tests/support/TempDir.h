// A fresh directory under the system's temp directory for one test, removed
// with its contents at the end by the process that made it: a forked child
// that exits through the static destructors leaves its parent's directory be.
#pragma once

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/filesystem.hpp>

class TempDir {
 public:
  TempDir()
      : path_(boost::filesystem::temp_directory_path() /
              boost::filesystem::unique_path("orvik-test-%%%%-%%%%-%%%%")) {
    boost::filesystem::create_directories(path_);
  }
  ~TempDir() {
    if (!OwnedByThisProcess()) {
      return;
    }
    boost::system::error_code ignored;
    boost::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const boost::filesystem::path& Path() const { return path_; }
  /// False in a child forked after the directory was made.
  bool OwnedByThisProcess() const { return ::getpid() == owner_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

  // The names of the entries of the directory, sorted.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : boost::filesystem::directory_iterator(path_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Writes `content` into the file `name` and returns its path.
  std::string WriteFile(const std::string& name, const std::string& content) const {
    const std::string file = File(name);
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }

 private:
  boost::filesystem::path path_;
  pid_t owner_ = ::getpid();
};
