// The byte form of a layout object, the unit the block log store puts into
// object storage. Integers are little-endian, nothing is padded:
//   0 .. 31                 header:
//     0  4   signature 0x5EBADEC0 (bytes C0 DE BA 5E)
//     4  4   dataOffset: 32 + the size of the descriptor region
//     8  4   layout version (1, 2 or 3)
//     12 16  MD5 of the descriptor region (bytes 32 .. dataOffset - 1)
//     28 4   descriptor count
//   32 .. dataOffset - 1    the descriptors back to back (DescriptorSerializer)
//   dataOffset .. end       each block's stored bytes (aux area, then data),
//                           back to back in the writer's order
// Objects are immutable once stored: readers verify the header, the digest
// and the descriptor region's length, and a damaged object is refused with a
// SerializationException, never read past.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Common/Buffers/MemRange.h"
#include "ObjectLayout/Descriptor.h"
#include "ObjectLayout/ObjectLayoutSupport.h"

class MutableBuffer;

namespace ObjectLayout {

class ObjectSerializer {
 public:
  static constexpr uint32_t kSignature = 0x5EBADEC0;
  static constexpr size_t kHeaderSize = 32;
  static constexpr uint32_t kMaxDescriptorCount = 4096;

  /// The five header fields in their stored order.
  struct ObjectHeader {
    uint32_t signature = 0;
    uint32_t dataOffset = 0;
    uint32_t version = 0;
    uint8_t md5[16] = {};
    uint32_t descriptorCount = 0;
  };

  /// One object's descriptors in region order: element i is index i.
  using LayoutDescriptors = std::vector<Descriptor>;

  /// Writes the header but its digest, whose position (pos + 12) goes to
  /// *md5Pos. SerializationException "Cannot serialize physical layout
  /// without any descriptors" when either count is 0.
  static size_t SerializeHeader(uint32_t descriptorCount, uint32_t descriptorBytes, MutableBuffer* buffer,
                                size_t pos, size_t* md5Pos, ObjectLayoutVersion version);
  /// Header, descriptors, digest; returns the end of the descriptors.
  static size_t SerializeLayout(const SerializationContext& context, const LayoutDescriptors& descriptors,
                                MutableBuffer* buffer, size_t pos);
  /// The whole object with the given stored block bytes, in one buffer grown
  /// once to its final size. *dataOffset (when not null) receives the data
  /// offset. Returns the end of the object.
  static size_t Serialize(const SerializationContext& context, const LayoutDescriptors& descriptors,
                          const std::vector<MemRange>& blockBytes, MutableBuffer* buffer, size_t pos,
                          uint32_t* dataOffset);
  /// The same for blocks (anything with `buffer.GetRawBuffer()`, such as
  /// BlockStore::Block): each block's raw buffer, aux area and data.
  template <typename Blocks>
  requires requires(const Blocks& blocks) { blocks.begin()->buffer.GetRawBuffer().GetRange(); }
  static size_t Serialize(const SerializationContext& context, const LayoutDescriptors& descriptors,
                          const Blocks& blocks, MutableBuffer* buffer, size_t pos, uint32_t* dataOffset) {
    std::vector<MemRange> bytes;
    bytes.reserve(blocks.size());
    for (const auto& block : blocks) {
      bytes.push_back(block.buffer.GetRawBuffer().GetRange());
    }
    return Serialize(context, descriptors, bytes, buffer, pos, dataOffset);
  }

  /// Reads the header at pos and checks signature and version only.
  /// SerializationException "Deserializing buffer too small", "Invalid
  /// signature", "Invalid version".
  static size_t Deserialize(const MemRange& range, ObjectHeader* header, size_t pos);
  /// Reads 16 raw bytes.
  static size_t Deserialize(const MemRange& range, uint8_t (&digest)[16], size_t pos);
  /// Reads and checks the header, the digest and every descriptor of the
  /// object at pos into *descriptors (expected empty); returns pos +
  /// dataOffset. SerializationException for every damage: "Deserializing
  /// buffer too small", "Invalid header length" (also for a dataOffset below
  /// 32), "Invalid MD5", "Invalid count of descriptors", and the descriptor
  /// reader's errors. On failure *descriptors is to be discarded.
  static size_t Deserialize(const SerializationContext& context, const MemRange& range,
                            LayoutDescriptors* descriptors, size_t pos);

  static void ValidateSignature(uint32_t signature);
  static void ValidateVersion(uint32_t version);
  /// `range` is the descriptor region.
  static void ValidateMD5(const uint8_t (&stored)[16], const MemRange& range);
  static void ValidateDataOffset(uint32_t expected, uint32_t measured);
};

/// "[[0]=Descriptor(...),[1]=Descriptor(...)]".
std::ostream& operator<<(std::ostream& stream, const ObjectSerializer::LayoutDescriptors& descriptors);

}  // namespace ObjectLayout
