#include "Common/Kelsum/VersionVector.h"

#include <cstring>

#include "Common/Buffers/MutableBuffer.h"

void VersionVector::Serialize(BasicMutableBuffer* buffer) const {
  const uint64_t count = entries_.size();
  const uint64_t versionSize = Version::GetSerializedSize();
  buffer->SetBufferSize(8 + count * versionSize);
  unsigned char countBytes[8];
  for (int i = 0; i < 8; ++i) {
    countBytes[i] = static_cast<unsigned char>(count >> (8 * i));
  }
  std::memcpy(buffer->Data(), countBytes, sizeof(countBytes));
  uint64_t position = 8;
  for (const Version& entry : entries_) {
    position = entry.Serialize(buffer, position);
  }
}

VersionVector VersionVector::Deserialize(MemRange bytes) {
  bytes.VerifySize<uint64_t>();
  const auto* raw = reinterpret_cast<const unsigned char*>(bytes.Data());
  uint64_t count = 0;
  for (int i = 0; i < 8; ++i) {
    count |= static_cast<uint64_t>(raw[i]) << (8 * i);
  }
  const uint64_t versionSize = Version::GetSerializedSize();
  // The count comes from outside: it must fit the bytes before anything is
  // reserved for it.
  if (count > (bytes.Size() - 8) / versionSize) {
    ORVIK_THROW(SerializationException("Unable to deserialize Version"), bytes.Size(), count);
  }
  VersionVector result;
  result.entries_.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t offset = 8 + i * versionSize;
    const Version version = Version::Deserialize(MemRange(bytes.Data() + offset, bytes.Size() - offset));
    // Every lookup is a binary search by node id.
    if (!result.entries_.empty() && result.entries_.back().GetNodeId() >= version.GetNodeId()) {
      ORVIK_THROW(SerializationException("Invalid version vector: node ids out of order"));
    }
    result.entries_.push_back(version);
  }
  return result;
}
