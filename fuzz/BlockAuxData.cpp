// fuzz-links: MetadataKvHelpers
// fuzz-sources: src/BlockStore/Common/AuxDataHelper.cpp src/BlockStore/Common/BlockBuffer.cpp
// Feeds outside bytes, as the aux area of a stored block, to the reader of
// block attribute maps. A malformed area must end in one of the reader's own
// exceptions, never in a crash or a read past the area; a map that reads is
// written back and reads the same.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "BlockStore/Common/AuxDataHelper.h"
#include "Common/Exceptions.h"
#include "FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the area's size, so ASan catches a read behind it.
  const std::vector<char> area(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size);
  BlockStore::AuxData attributes;
  uint32_t bufferSize = 0;
  try {
    attributes = BlockStore::AuxDataHelper::Deserialize(MemRange(area.data(), area.size()), &bufferSize);
  } catch (const ObjectLayout::ObjectSerializerParseException&) {
    return 0;
  } catch (const std::out_of_range&) {
    return 0;
  } catch (const std::bad_cast&) {
    Check(size < 4);
    return 0;
  }
  if (attributes.empty()) {
    return 0;
  }
  const MutableBuffer written = BlockStore::AuxDataHelper::Serialize(attributes, bufferSize);
  uint32_t readBack = 0;
  Check(BlockStore::AuxDataHelper::Deserialize(written.GetRange(), &readBack) == attributes);
  Check(readBack == bufferSize);
  return 0;
}
