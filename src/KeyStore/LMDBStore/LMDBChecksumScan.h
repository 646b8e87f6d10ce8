// A checksum over one key range of an LMDB store as it stood at a moment,
// computed while this process goes on writing to the store. The scan runs
// in a forked child that opens the environment as a reader of its own: the
// lock file then keeps every writer, of any process, off the pages of the
// child's snapshot, and this process's map may grow or move meanwhile
// without the child noticing. A damaged page that LMDB trips over ends the
// child, not this process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include <boost/filesystem/path.hpp>

#include "Common/Utils/Md5Digest.h"
#include "KeyStore/LMDBStore/LMDBStructureCheck.h"

/// What a scan found in its snapshot.
struct LmdbChecksumScanResult {
  /// XOR over the entries of the range of MD5(key) XOR MD5(value), the
  /// bytes as stored, the record's left out; zero for an empty range.
  Digest checksum{};
  uint64_t entries = 0;  ///< the entries folded in
  /// The value stored under the record key, when there is one.
  std::optional<std::string> record;
};

/// One scan of the environment in `directory`, which this process has open
/// (its lock file is set up). The keys from `first` to `last`, both
/// included, under `order` (null: LMDB's byte order), are folded in, but
/// for `recordKey`, whose value is read from the same snapshot instead. An
/// empty `first` or `last` is the database's first or last key.
///
/// Threads: Wait runs on one thread; Cancel may run on any other meanwhile.
/// The destructor cancels and waits, so no child outlives the scan.
class LmdbChecksumScan {
 public:
  /// Starts the child and returns once its snapshot is taken, so that what
  /// this process writes afterwards is not in it. A failure to start the
  /// child, or a child that could not open the environment, throws
  /// SystemException.
  LmdbChecksumScan(const boost::filesystem::path& directory, LmdbKeyOrder order, std::string first, std::string last,
                   std::string recordKey);
  ~LmdbChecksumScan();
  LmdbChecksumScan(const LmdbChecksumScan&) = delete;
  LmdbChecksumScan& operator=(const LmdbChecksumScan&) = delete;

  /// Blocks until the child has ended; then the result, or nothing when the
  /// scan was cancelled. A child that could not read its snapshot, a key
  /// the order could not compare or a crash of the child throws
  /// DataCorruptedException with what the child met. Once only.
  std::optional<LmdbChecksumScanResult> Wait();
  /// Asks the child to stop; Wait then returns nothing unless the child had
  /// finished already.
  void Cancel();

 private:
  pid_t child_ = -1;
  int results_ = -1;
  int stop_ = -1;
  int stopReader_ = -1;
  bool waited_ = false;
};
