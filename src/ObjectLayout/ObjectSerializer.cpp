#include "ObjectLayout/ObjectSerializer.h"

#include <cstring>
#include <ostream>
#include <string>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/Buffers/Serialization.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "ObjectLayout/DescriptorSerializer.h"
#include "ObjectLayout/LayoutBytes.h"

namespace ObjectLayout {

namespace LayoutBytes {

size_t ReadVersion(const SerializationContext& context, ObjectLayoutVersion version, const MemRange& range,
                   size_t pos, Version* out) {
  const KeyStackVersion keyStack = GetKeyStackVersion(context.kelsumVersion, version);
  const uint16_t counterWidth = GetVersionCounterSize(keyStack);
  const uint16_t nodeWidth = GetNodeIdSize(keyStack);
  const MemRange rest = pos <= range.Size() ? MemRange(range.Data() + pos, range.Size() - pos) : MemRange();
  *out = Version::DeserializeInternal(rest, counterWidth, nodeWidth);
  return pos + counterWidth + nodeWidth;
}

}  // namespace LayoutBytes

namespace {

std::string DigestBytes(const uint8_t (&digest)[16]) {
  return std::string(reinterpret_cast<const char*>(digest), sizeof(digest));
}

}  // namespace

size_t ObjectSerializer::SerializeHeader(uint32_t descriptorCount, uint32_t descriptorBytes, MutableBuffer* buffer,
                                         size_t pos, size_t* md5Pos, ObjectLayoutVersion version) {
  if (descriptorCount == 0 || descriptorBytes == 0) {
    ORVIK_THROW(SerializationException("Cannot serialize physical layout without any descriptors"));
  }
  size_t p = LayoutBytes::Write<uint32_t>(buffer, pos, kSignature);
  p = LayoutBytes::Write<uint32_t>(buffer, p, descriptorBytes + static_cast<uint32_t>(kHeaderSize));
  p = LayoutBytes::Write<uint32_t>(buffer, p, static_cast<uint32_t>(version));
  *md5Pos = p;
  // The digest is written once the descriptors are; zeros hold its place.
  static const uint8_t kNoDigest[16] = {};
  buffer->Copy(MemRange(kNoDigest, sizeof(kNoDigest)), p, sizeof(kNoDigest));
  p += sizeof(kNoDigest);
  p = LayoutBytes::Write<uint32_t>(buffer, p, descriptorCount);
  return p;
}

size_t ObjectSerializer::SerializeLayout(const SerializationContext& context, const LayoutDescriptors& descriptors,
                                         MutableBuffer* buffer, size_t pos) {
  size_t descriptorBytes = 0;
  for (const Descriptor& descriptor : descriptors) {
    descriptorBytes += descriptor.GetSerializedSize();
  }
  size_t md5Pos = 0;
  size_t p = SerializeHeader(static_cast<uint32_t>(descriptors.size()), static_cast<uint32_t>(descriptorBytes),
                             buffer, pos, &md5Pos, context.layoutVersion);
  const size_t regionStart = p;
  for (const Descriptor& descriptor : descriptors) {
    p = DescriptorSerializer::Serialize(context, descriptor, buffer, p);
  }
  uint8_t digest[16];
  CalculateMD5(buffer->Data() + regionStart, p - regionStart, digest);
  buffer->Copy(MemRange(digest, sizeof(digest)), md5Pos, sizeof(digest));
  return p;
}

size_t ObjectSerializer::Serialize(const SerializationContext& context, const LayoutDescriptors& descriptors,
                                   const std::vector<MemRange>& blockBytes, MutableBuffer* buffer, size_t pos,
                                   uint32_t* dataOffset) {
  size_t descriptorBytes = 0;
  for (const Descriptor& descriptor : descriptors) {
    descriptorBytes += descriptor.GetSerializedSize();
  }
  size_t dataBytes = 0;
  for (const MemRange& bytes : blockBytes) {
    dataBytes += bytes.Size();
  }
  const size_t total = pos + kHeaderSize + descriptorBytes + dataBytes;
  if (buffer->Size() < total) {
    buffer->SetBufferSize(total);
  }
  size_t p = SerializeLayout(context, descriptors, buffer, pos);
  if (dataOffset != nullptr) {
    *dataOffset = static_cast<uint32_t>(p - pos);
  }
  for (const MemRange& bytes : blockBytes) {
    if (!bytes.IsEmpty()) {
      buffer->Copy(bytes, p, bytes.Size());
    }
    p += bytes.Size();
  }
  return p;
}

size_t ObjectSerializer::Deserialize(const MemRange& range, ObjectHeader* header, size_t pos) {
  if (range.Size() < pos || range.Size() - pos < kHeaderSize) {
    ORVIK_THROW(SerializationException("Deserializing buffer too small"), range.Size());
  }
  size_t p = ::Deserialize(range, &header->signature, pos);
  p = ::Deserialize(range, &header->dataOffset, p);
  p = ::Deserialize(range, &header->version, p);
  p = Deserialize(range, header->md5, p);
  p = ::Deserialize(range, &header->descriptorCount, p);
  ValidateSignature(header->signature);
  ValidateVersion(header->version);
  return p;
}

size_t ObjectSerializer::Deserialize(const MemRange& range, uint8_t (&digest)[16], size_t pos) {
  if (range.Size() < pos || range.Size() - pos < sizeof(digest)) {
    ORVIK_THROW(SerializationException("Serialization exception."), range.Size(), pos, sizeof(digest));
  }
  std::memcpy(digest, range.Data() + pos, sizeof(digest));
  return pos + sizeof(digest);
}

size_t ObjectSerializer::Deserialize(const SerializationContext& context, const MemRange& range,
                                     LayoutDescriptors* descriptors, size_t pos) {
  ObjectHeader header;
  size_t p = Deserialize(range, &header, pos);
  // A data offset inside the header would give the digest a negative length.
  if (header.dataOffset < kHeaderSize) {
    ORVIK_THROW(SerializationException("Invalid header length"), header.dataOffset, kHeaderSize);
  }
  if (range.Size() - pos < header.dataOffset) {
    ORVIK_THROW(SerializationException("Deserializing buffer too small"), range.Size());
  }
  ValidateMD5(header.md5, MemRange(range.Data() + p, header.dataOffset - kHeaderSize));
  if (header.descriptorCount > kMaxDescriptorCount) {
    ORVIK_THROW(SerializationException("Invalid count of descriptors"), kMaxDescriptorCount, header.descriptorCount);
  }
  descriptors->resize(header.descriptorCount);
  const auto version = static_cast<ObjectLayoutVersion>(header.version);
  for (Descriptor& descriptor : *descriptors) {
    p = DescriptorSerializer::Deserialize(context, version, range, &descriptor, p);
  }
  Version reference;
  bool allSame = true;
  for (const Descriptor& descriptor : *descriptors) {
    if (reference.IsNil()) {
      reference = descriptor.LogicalId();
    } else if (descriptor.LogicalId() != reference) {
      allSame = false;
    }
  }
  for (Descriptor& descriptor : *descriptors) {
    descriptor.SetFlag(Descriptor::SingleLogicalId, allSame);
  }
  ValidateDataOffset(header.dataOffset, static_cast<uint32_t>(p - pos));
  return p;
}

void ObjectSerializer::ValidateSignature(uint32_t signature) {
  if (signature != kSignature) {
    ORVIK_THROW(SerializationException("Invalid signature"), signature, kSignature);
  }
}

void ObjectSerializer::ValidateVersion(uint32_t version) {
  if (version < 1 || version > 3) {
    ORVIK_THROW(SerializationException("Invalid version"), version);
  }
}

void ObjectSerializer::ValidateMD5(const uint8_t (&stored)[16], const MemRange& range) {
  uint8_t computed[16];
  CalculateMD5(range.Data(), range.Size(), computed);
  if (std::memcmp(computed, stored, sizeof(computed)) != 0) {
    ORVIK_THROW(SerializationException("Invalid MD5"), DigestBytes(computed), DigestBytes(stored));
  }
}

void ObjectSerializer::ValidateDataOffset(uint32_t expected, uint32_t measured) {
  if (expected != measured) {
    ORVIK_THROW(SerializationException("Invalid header length"), expected, measured);
  }
}

std::ostream& operator<<(std::ostream& stream, const ObjectSerializer::LayoutDescriptors& descriptors) {
  stream << "[";
  for (size_t i = 0; i < descriptors.size(); ++i) {
    if (i != 0) {
      stream << ",";
    }
    stream << "[" << i << "]=" << descriptors[i];
  }
  return stream << "]";
}

}  // namespace ObjectLayout
