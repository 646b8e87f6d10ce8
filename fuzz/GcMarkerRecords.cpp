// fuzz-links: MetadataKvHelpers
// Feeds outside bytes to the reader of GC marker records, which arrive from
// other clients through the hub. The first byte gives the key's length (modulo
// the bytes that follow); the key comes next, the value after it. A malformed
// record may only be refused with KeyValueParseException; nothing may crash or
// read outside the input. A marker that reads is a marker key, and written
// again from what was read it reads the same.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Tuple/ConstTuple.h"
#include "Metadata/KvHelpers/LayoutKvHelper.h"
#include "FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const size_t rest = size - 1;
  const size_t keySize = rest == 0 ? 0 : data[0] % (rest + 1);
  // Copies of exactly their sizes, so ASan catches a read behind either.
  const std::vector<char> key(reinterpret_cast<const char*>(data) + 1,
                              reinterpret_cast<const char*>(data) + 1 + keySize);
  const std::vector<char> value(reinterpret_cast<const char*>(data) + 1 + keySize,
                                reinterpret_cast<const char*>(data) + size);
  const ConstTuple keyTuple(key.data(), key.size());
  const ConstTuple valueTuple(value.data(), value.size());
  const bool isMarker = ObjectLayout::LayoutKvHelperBase::IsGcMarkerKey(keyTuple);
  ObjectLayout::GcMarker marker;
  try {
    marker = ObjectLayout::LayoutKvHelperBase::ParseGcMarker(keyTuple, valueTuple);
  } catch (const KeyValueParseException&) {
    return 0;
  }
  Check(isMarker);
  static const ObjectLayout::LayoutKvHelper helper(NodeKvHelper::Create(KelsumVersion::V11));
  const Tuple writtenKey = helper.MakeGcMarkerKey(marker.file, marker.pointer);
  const Tuple writtenValue = value.empty() ? Tuple() : helper.MakeGcMarkerValue(marker.pointer);
  const ObjectLayout::GcMarker again = ObjectLayout::LayoutKvHelperBase::ParseGcMarker(writtenKey, writtenValue);
  Check(again.file == marker.file);
  Check(again.pointer == marker.pointer);
  return 0;
}
