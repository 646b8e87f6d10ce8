// fuzz-links: KeyRangeLocking
// Feeds outside bytes to the decoder of the older format's file-lock
// records, which arrive from other clients through the metadata store.
// Malformed bytes must end in the decoder's own errors, never in a read past
// the input; a record that decodes must encode to one that decodes the same.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "Common/Tuple/ConstTuple.h"
#include "KeyRangeLocking/FileLockingManager.h"
#include "FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so any read past the input is caught.
  const std::vector<char> bytes(data, data + size);
  try {
    const FileLockRecords::ParsedFileLock parsed =
        FileLockRecords::ParseFileLockRecord(ConstTuple(bytes.data(), bytes.size()));
    const auto record = FileLockRecords::MakeFileLockRecord(parsed.interval, parsed.type);
    const FileLockRecords::ParsedFileLock again = FileLockRecords::ParseFileLockRecord(record.first);
    Check(again.interval == parsed.interval && again.interval.SameRange(parsed.interval) &&
          again.type == parsed.type);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
