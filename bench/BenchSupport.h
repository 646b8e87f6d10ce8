// What the benchmarks share: a scratch directory for their stores and the
// check of raw LMDB calls made by the baselines.
#pragma once

#include <lmdb.h>

#include <stdexcept>
#include <string>

#include <boost/filesystem.hpp>

namespace bench_support {

/// A fresh directory under the system's temporary directory, removed with
/// everything in it when the benchmark is done with it.
class ScratchDir {
 public:
  ScratchDir()
      : path_(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("orvik-bench-%%%%-%%%%")) {}
  ~ScratchDir() {
    boost::system::error_code ignored;
    boost::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  boost::filesystem::path Sub(const std::string& name) const { return path_ / name; }

 private:
  boost::filesystem::path path_;
};

/// Throws on a failed LMDB call: a baseline that fails must not be timed.
inline void CheckLmdb(int rc) {
  if (rc != 0) {
    throw std::runtime_error(mdb_strerror(rc));
  }
}

}  // namespace bench_support
