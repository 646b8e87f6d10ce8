// The encoded layout of each kind of element by its tag byte (the table of
// TupleElement.h): what sizing, walking, validation and comparison of tuples
// all read, so that the sizes are written down once.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "Common/BasicTypes/Version.h"
#include "Common/Tuple/TupleElement.h"

namespace CommonInternal {

/// How an element is sized by its tag byte.
enum class TagKind : uint8_t { NotAnElement, Fixed, Version, String, Tuple, Bytes };

/// Four bytes, so that a look-up is one load into a register.
struct alignas(4) TagLayout {
  TagKind kind = TagKind::NotAnElement;
  /// Fixed: the whole encoded size; 0 for every other kind.
  uint8_t fixedSize = 0;
  /// String, Tuple, Bytes: the width of the length field behind the tag.
  uint8_t lengthWidth = 0;
};

constexpr std::array<TagLayout, 256> MakeTagLayouts() {
  std::array<TagLayout, 256> layouts{};
  auto set = [&layouts](TupleElementType type, TagKind kind, uint8_t fixedSize, uint8_t lengthWidth) {
    layouts[static_cast<uint8_t>(type)] = TagLayout{kind, fixedSize, lengthWidth};
  };
  set(TupleElementType::String, TagKind::String, 0, 2);
  set(TupleElementType::String8, TagKind::String, 0, 1);
  set(TupleElementType::String32, TagKind::String, 0, 4);
  set(TupleElementType::Tuple, TagKind::Tuple, 0, 2);
  set(TupleElementType::Tuple8, TagKind::Tuple, 0, 1);
  set(TupleElementType::Tuple32, TagKind::Tuple, 0, 4);
  set(TupleElementType::MemRange, TagKind::Bytes, 0, 2);
  set(TupleElementType::MemRange8, TagKind::Bytes, 0, 1);
  set(TupleElementType::MemRange32, TagKind::Bytes, 0, 4);
  set(TupleElementType::UInt8, TagKind::Fixed, 2, 0);
  set(TupleElementType::UInt32, TagKind::Fixed, 5, 0);
  set(TupleElementType::UInt64, TagKind::Fixed, 9, 0);
  set(TupleElementType::Uuid, TagKind::Fixed, 17, 0);
  set(TupleElementType::Version, TagKind::Version, 0, 0);
  set(TupleElementType::Any, TagKind::Fixed, 1, 0);
  set(TupleElementType::Min, TagKind::Fixed, 1, 0);
  set(TupleElementType::Max, TagKind::Fixed, 1, 0);
  set(TupleElementType::Empty, TagKind::Fixed, 1, 0);
  set(TupleElementType::AnySuffix, TagKind::Fixed, 1, 0);
  return layouts;
}

inline constexpr std::array<TagLayout, 256> kTagLayouts = MakeTagLayouts();

/// A little-endian length field of 1, 2 or 4 bytes.
inline uint64_t ReadLengthField(const uint8_t* field, uint8_t width) {
  switch (width) {
    case 1:
      return field[0];
    case 2: {
      uint16_t value = 0;
      std::memcpy(&value, field, sizeof(value));
      return value;
    }
    default: {
      uint32_t value = 0;
      std::memcpy(&value, field, sizeof(value));
      return value;
    }
  }
}

/// The tag and length field: 1 for the kinds without a length field, 0 for
/// a tag that is not an element.
inline uint64_t HeaderSizeOf(TagLayout layout) {
  return layout.kind == TagKind::NotAnElement ? 0 : uint64_t{1} + layout.lengthWidth;
}

/// The encoded size of the element at `bytes` (its tag byte); a stored
/// string length of 0 is measured to the NUL. 0 when the tag is not an
/// element.
inline uint64_t EncodedSizeAt(const uint8_t* bytes) {
  const TagLayout layout = kTagLayouts[bytes[0]];
  switch (layout.kind) {
    case TagKind::Fixed:
      return layout.fixedSize;
    case TagKind::Version:
      return uint64_t{Version::GetSerializedSize()} + 1;
    case TagKind::NotAnElement:
      return 0;
    case TagKind::String: {
      const uint64_t header = uint64_t{1} + layout.lengthWidth;
      uint64_t length = ReadLengthField(bytes + 1, layout.lengthWidth);
      if (length == 0) {
        length = std::strlen(reinterpret_cast<const char*>(bytes + header));
      }
      return header + length + 1;
    }
    case TagKind::Tuple:
    case TagKind::Bytes:
      break;
  }
  return uint64_t{1} + layout.lengthWidth + ReadLengthField(bytes + 1, layout.lengthWidth);
}

/// EncodedSizeWithin: the element runs past the bytes it was given.
inline constexpr uint64_t kDoesNotFit = UINT64_MAX;

/// The encoded size of the element at `bytes` when all of it lies within
/// the `available` bytes from its tag, reading none behind them (a stored
/// string length of 0 is measured to the first NUL there), as EncodedSizeAt
/// sizes it. kDoesNotFit when it does not fit; 0 when the tag is not an
/// element. Walks over stored bytes use this, so that a damaged length field
/// ends in an error, not in a read outside the tuple.
inline uint64_t EncodedSizeWithin(const uint8_t* bytes, uint64_t available) {
  if (available == 0) {
    return kDoesNotFit;
  }
  const TagLayout layout = kTagLayouts[bytes[0]];
  uint64_t size = 0;
  switch (layout.kind) {
    case TagKind::NotAnElement:
      return 0;
    case TagKind::Fixed:
      size = layout.fixedSize;
      break;
    case TagKind::Version:
      size = uint64_t{Version::GetSerializedSize()} + 1;
      break;
    case TagKind::String:
    case TagKind::Tuple:
    case TagKind::Bytes: {
      const uint64_t header = uint64_t{1} + layout.lengthWidth;
      if (header > available) {
        return kDoesNotFit;
      }
      const uint64_t length = ReadLengthField(bytes + 1, layout.lengthWidth);
      if (layout.kind != TagKind::String) {
        size = header + length;
        break;
      }
      if (length == 0) {
        const void* nul = std::memchr(bytes + header, 0, available - header);
        return nul == nullptr ? kDoesNotFit : static_cast<uint64_t>(static_cast<const uint8_t*>(nul) - bytes) + 1;
      }
      // The length field holds at most 32 bits: no overflow.
      size = header + length + 1;
      break;
    }
  }
  return size <= available ? size : kDoesNotFit;
}

}  // namespace CommonInternal
