#include "ObjectLayout/DescriptorSerializer.h"

#include "Common/Buffers/MutableBuffer.h"
#include "Common/Buffers/Serialization.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "ObjectLayout/LayoutBytes.h"

namespace ObjectLayout {

size_t DescriptorSerializer::Serialize(const SerializationContext& /*context*/, const Descriptor& descriptor,
                                       MutableBuffer* buffer, size_t pos) {
  if (descriptor.IsEmpty()) {
    ORVIK_THROW(SerializationException("Cannot serialize empty layout descriptor"));
  }
  pos = descriptor.LogicalId().Serialize(buffer, pos);
  pos = LayoutBytes::Write<uint8_t>(buffer, pos, descriptor.Level());
  pos = LayoutBytes::Write<uint32_t>(buffer, pos, descriptor.StartBlockId());
  pos = LayoutBytes::Write<uint32_t>(buffer, pos, static_cast<uint32_t>(descriptor.PointerCount()));
  for (const Pointer& pointer : descriptor.Pointers()) {
    pos = ::Serialize(pointer.physId, buffer, pos);
    if (pointer.type == Pointer::Uninitialized) {
      continue;
    }
    pos = LayoutBytes::Write<uint32_t>(buffer, pos, pointer.data.offset);
    pos = LayoutBytes::Write<uint32_t>(buffer, pos, pointer.data.size);
    if (pointer.type == Pointer::Data) {
      pos = pointer.ver.Serialize(buffer, pos);
    }
  }
  return pos;
}

size_t DescriptorSerializer::Deserialize(const SerializationContext& context, ObjectLayoutVersion version,
                                         const MemRange& range, Descriptor* descriptor, size_t pos) {
  if (version != ObjectLayoutVersion::V2 && version != ObjectLayoutVersion::V3) {
    return 0;
  }
  pos = LayoutBytes::ReadVersion(context, version, range, pos, &descriptor->logicalId_);
  return DeserializeInternal(context, version, range, descriptor, pos);
}

size_t DescriptorSerializer::DeserializeInternal(const SerializationContext& context, ObjectLayoutVersion version,
                                                 const MemRange& range, Descriptor* descriptor, size_t pos) {
  uint8_t level = 0;
  pos = ::Deserialize(range, &level, pos);
  if (level == 0) {
    ORVIK_THROW(SerializationException("Invalid layout level"));
  }
  uint32_t startBlockId = 0;
  uint32_t count = 0;
  pos = ::Deserialize(range, &startBlockId, pos);
  pos = ::Deserialize(range, &count, pos);
  if (count == 0) {
    ORVIK_THROW(SerializationException("Layout pointer count cannot be zero"));
  }
  if (count > Descriptor::kMaxPointers) {
    ORVIK_THROW(SerializationException("Max number of layout pointers exceeded"));
  }
  descriptor->level_ = level;
  descriptor->startBlockId_ = startBlockId;
  descriptor->pointers_.resize(count);
  for (Pointer& pointer : descriptor->pointers_) {
    pointer = Pointer();
    pos = ::Deserialize(range, &pointer.physId, pos);
    if (pointer.physId.is_nil()) {
      continue;
    }
    pos = ::Deserialize(range, &pointer.data.offset, pos);
    pos = ::Deserialize(range, &pointer.data.size, pos);
    if (level > 1) {
      pointer.type = Pointer::Descriptor;
    } else {
      pointer.type = Pointer::Data;
      pos = LayoutBytes::ReadVersion(context, version, range, pos, &pointer.ver);
    }
  }
  descriptor->Init();
  return pos;
}

}  // namespace ObjectLayout
