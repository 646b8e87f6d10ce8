// fuzz-links: KeyRangeLocking
// Feeds outside bytes to the decoders of client locks: stored client-lock
// records as the metadata store hands them back at start (the first byte
// splits the rest into key and value), and the same bytes as procedure
// arguments and interval keys, in both id layouts. Malformed bytes must end
// in the decoders' own errors, never in a read past the input; a record that
// decodes must encode to a record that decodes the same.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "KeyRangeLocking/ClientLock.h"
#include "FuzzCheck.h"

namespace {

bool SameRecord(const ClientLockRecord& a, const ClientLockRecord& b) {
  return a.lock == b.lock && a.owner == b.owner && a.lockType == b.lockType && a.lockTime == b.lockTime;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const size_t split = std::min<size_t>(data[0], size - 1);
  // Exact-size copies, so any read past the input is caught.
  const std::vector<char> key(data + 1, data + 1 + split);
  const std::vector<char> value(data + 1 + split, data + size);
  const std::vector<char> whole(data + 1, data + size);
  for (KeyStackVersion layout : {KeyStackUnknown, KeyStackV3}) {
    CurrentKeyStackVersion() = layout;
    const ConstTuple keyTuple(key.data(), key.size());
    const ConstTuple valueTuple(value.data(), value.size());
    const ConstTuple wholeTuple(whole.data(), whole.size());
    try {
      const ClientLockRecord record = DeserializeClientLockRecord(keyTuple, valueTuple);
      const auto [newKey, newValue] = SerializeClientLockRecord(record);
      Check(SameRecord(DeserializeClientLockRecord(newKey, newValue), record));
    } catch (const std::runtime_error&) {
    }
    try {
      const ClientLock lock = SerializableClientLock::Deserialize(wholeTuple);
      Check(SerializableClientLock::Deserialize(SerializableClientLock::Serialize(lock)) == lock);
    } catch (const std::runtime_error&) {
    }
    try {
      (void)SerializableClientLock2::Deserialize(wholeTuple);
    } catch (const std::out_of_range&) {
    } catch (const std::runtime_error&) {
    }
    try {
      (void)ClientLockFromIntervalKeys(keyTuple, valueTuple);
    } catch (const std::out_of_range&) {
    } catch (const std::runtime_error&) {
    }
  }
  return 0;
}
