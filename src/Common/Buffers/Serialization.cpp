#include "Common/Buffers/Serialization.h"

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/MemorySafety.h"

namespace CommonInternal {

void ThrowDeserializeTooShort(uint64_t sourceSize, uint64_t offset, uint64_t width) {
  ORVIK_THROW(SerializationException("Serialization exception."), sourceSize, offset, width);
}

}  // namespace CommonInternal

uint64_t Deserialize(const MemRange& source, boost::uuids::uuid* out, uint64_t offset) {
  constexpr uint64_t kWidth = 16;
  static_assert(sizeof(boost::uuids::uuid) == kWidth);
  if (source.Size() < offset || source.Size() - offset < kWidth) {
    CommonInternal::ThrowDeserializeTooShort(source.Size(), offset, kWidth);
  }
  SafeMemcpy(out->begin(), source.Data() + offset, kWidth);
  return offset + kWidth;
}

uint64_t Serialize(const boost::uuids::uuid& uuid, BasicMutableBuffer* target, uint64_t offset) {
  constexpr uint64_t kWidth = 16;
  target->Copy(MemRange(uuid.begin(), kWidth), offset, kWidth);
  return offset + kWidth;
}
