// fuzz-links: FileSystemLocking
// Feeds outside bytes to the readers of the file-locking procedures' tuples:
// the answers a node gets back from the hub ("LockFiles" flags, the
// contended files of "RenewFileLocks", the listed-lock records of
// "ListFileLocks", the statistics of "GetLockingPerf") and the walkability
// checks the procedures run on their arguments. The first byte splits the
// rest into key and value for the listed records. Malformed bytes must end in
// the readers' own errors, never in a read past the input; statistics that
// decode must encode to statistics that decode the same.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "FileSystem/Locking/FileLockingProcCalls.h"
#include "FileSystem/Locking/FileLockingRecords.h"
#include "FileSystem/Locking/FileLockingService.h"
#include "FileSystem/Locking/FileLockingTuples.h"
#include "FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const size_t split = std::min<size_t>(data[0], size - 1);
  // Exact-size copies, so any read past the input is caught.
  const std::vector<char> key(data + 1, data + 1 + split);
  const std::vector<char> value(data + 1 + split, data + size);
  const std::vector<char> whole(data + 1, data + size);
  const ConstTuple keyTuple(key.data(), key.size());
  const ConstTuple valueTuple(value.data(), value.size());
  const ConstTuple wholeTuple(whole.data(), whole.size());

  if (FileSystemLockingInternal::IsWalkable(wholeTuple)) {
    for (uint64_t i = 0; i < wholeTuple.Size(); ++i) {
      (void)FileSystemLockingInternal::IsNestedTuple(wholeTuple.Get(i));
    }
  }
  try {
    const Tuple result(wholeTuple);
    try {
      const FileLockingProcCalls::LockFilesAnswer answer = FileLockingProcCalls::ParseLockFiles(result);
      Check(answer.prelocks.size() <= whole.size());
    } catch (const std::runtime_error&) {
    }
    const std::vector<FileId> files = FileLockingProcCalls::ParseRenewFileLocks(result);
    Check(files.size() <= whole.size());
  } catch (const std::out_of_range&) {
  } catch (const std::runtime_error&) {
  }
  try {
    (void)FileLockEntryFromListRecord(keyTuple, valueTuple);
  } catch (const std::out_of_range&) {
  } catch (const std::runtime_error&) {
  }
  try {
    const LockingPerf perf = DeserializeLockingPerf(wholeTuple);
    const Tuple again = SerializeLockingPerf(perf);
    const LockingPerf reread = DeserializeLockingPerf(ConstTuple(again.GetRange()));
    Check(reread.lockFiles == perf.lockFiles && reread.fetch == perf.fetch && reread.renew == perf.renew &&
          reread.lockFilesInFlight == perf.lockFilesInFlight && reread.lockedFiles == perf.lockedFiles &&
          reread.lockCounts == perf.lockCounts);
  } catch (const std::out_of_range&) {
  } catch (const std::runtime_error&) {
  }
  return 0;
}
