// fuzz-links: Common lmdb::lmdb
// fuzz-sources: src/KeyStore/LMDBStore/LMDBStructureCheck.cpp
// Feeds an outside LMDB data file ("data.mdb" of the local metadata
// database, which a damaged disk or another program may have changed) to
// the structure walk that runs before the store maps it. The walk reads it
// in a child process: whatever the bytes, this process gets a verdict and
// goes on; the same bytes always get the same verdict.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "KeyStore/LMDBStore/LMDBStructureCheck.h"
#include "FuzzCheck.h"

namespace {

const std::string& RootFolder() {
  static const std::string* root = [] {
    char pattern[] = "/tmp/fuzz_LmdbDataFile.XXXXXX";
    const char* made = ::mkdtemp(pattern);
    Check(made != nullptr);
    std::atexit([] { boost::filesystem::remove_all(RootFolder()); });
    return new std::string(made);
  }();
  return *root;
}

}  // namespace

// The walk's child is meant to die of a damaged file, and the walk hands its
// faults back to the default action; the sanitizer must let it, or the
// child's expected fault is reported as this process's crash.
extern "C" const char* __asan_default_options() { return "allow_user_segv_handler=1"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string file = RootFolder() + "/data.mdb";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const std::optional<std::string> first = FindLmdbStructureDamage(file, nullptr);
  const std::optional<std::string> second = FindLmdbStructureDamage(file, nullptr);
  Check(first == second);
  return 0;
}
