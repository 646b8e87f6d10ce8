// Feeds outside bytes to the hub's version record as the "GetVersion" answer
// brings it, in both id layouts. Malformed bytes must read as the unknown
// record or end in the record's own out-of-range or element-type error, never
// in a read past the input.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "Common/Kelsum/HubVersionRecord.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so any read past the input is caught.
  const std::vector<char> bytes(data, data + size);
  for (KeyStackVersion layout : {KeyStackUnknown, KeyStackV3}) {
    CurrentKeyStackVersion() = layout;
    const ConstTuple tuple(bytes.data(), bytes.size());
    try {
      const ServerVersionInfo info = ServerVersionInfo::FromTuple(tuple);
      // Whatever reads back writes a record that reads back the same.
      Check(ServerVersionInfo::FromTuple(info.ToTuple()) == info);
    } catch (const std::out_of_range&) {
    } catch (const std::runtime_error&) {
    }
    try {
      (void)ExecutableVersion::SemVerFromTuple(tuple);
    } catch (const std::out_of_range&) {
    } catch (const std::runtime_error&) {
    }
  }
  return 0;
}
