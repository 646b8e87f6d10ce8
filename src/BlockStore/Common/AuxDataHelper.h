// The byte form of a block's attribute map in the 1024-byte aux area, which
// the lower stages store with the block. Integers are little-endian; the
// elements are those of the tuple encoding (u32: tag 3 and 4 bytes; string:
// tag 1, a u16 length, the bytes, one zero byte):
//   0   4  signature C0 DE BA 5E
//   4   5  HeaderLen: u32, the bytes from offset 4 to the end of the entries
//   9   5  version: u32 1
//   14  5  buffer size: u32, the raw view's size when written (informational)
//   19  5  entry count N: u32
//   24     N entries in key order, each a key string and a value string
//   then zero bytes to offset 1024
// An empty map is no bytes at all: an area without the signature reads as
// an empty map.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "BlockStore/Common/BlockBuffer.h"
#include "Common/Buffers/MemRange.h"
#include "Common/Buffers/MutableBuffer.h"

class Tuple;
class TupleElementIterator;

namespace BlockStore {

/// Static and stateless; any thread.
class AuxDataHelper {
 public:
  static constexpr uint32_t kSignature = 0x5EBADEC0;
  static constexpr uint32_t kVersion = 1;

  /// The bytes from offset 0 to the end of the last entry; empty for an
  /// empty map. boost::numeric::positive_overflow for sizes past 32 bits.
  static MutableBuffer Serialize(const AuxData& attributes, uint64_t bufferSize);
  /// The map of an area (empty area, or no signature: empty map); the buffer
  /// size written with it goes to *bufferSize when not null. Throws
  /// std::bad_cast (wrapped) for an area of 1 to 3 bytes,
  /// ObjectLayout::ObjectSerializerParseException ("HeaderLen": 0, or a
  /// header length that does not cover well-formed elements inside the area;
  /// "Unknown version for deserialization") and std::out_of_range
  /// "TupleElementIterator past last element on key: ..." for fewer entries
  /// than the count announces. Never reads outside the area.
  static AuxData Deserialize(MemRange area, uint32_t* bufferSize);
  /// The value Deserialize's map holds under `name` (empty text when none),
  /// with the same checks and errors, without building the map: the data
  /// cache checks one attribute of every block it serves. The text lies in
  /// the area, so nothing is copied (the tag of a sealed block is longer
  /// than a string holds without allocating).
  static std::string_view FindAttribute(MemRange area, std::string_view name);

  static void WriteSignature(MutableBuffer* buffer);
  /// Appends the placeholder and returns its element position.
  static uint64_t ReserveHeaderLen(Tuple* tuple);
  static void WriteHeaderDescriptor(Tuple* tuple, uint64_t bufferSize);
  static void WriteEntries(Tuple* tuple, const AuxData& attributes);
  static void WriteHeaderLen(Tuple* tuple, uint64_t position);

  /// False (an empty map) when the area does not start with the signature.
  static bool ReadSignature(MemRange area);
  static uint32_t ReadHeaderLen(TupleElementIterator* elements);
  /// Returns the buffer size.
  static uint32_t ReadHeaderDescriptor(TupleElementIterator* elements, AuxData* attributes);
  static void ReadEntries(TupleElementIterator* elements, AuxData* attributes);
  static void ReadEntry(TupleElementIterator* elements, AuxData* attributes);
};

}  // namespace BlockStore
