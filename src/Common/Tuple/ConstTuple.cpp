#include "Common/Tuple/ConstTuple.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string_view>

#include "Common/Buffers/Buffer.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Utils/TextUtils.h"

namespace {

// More elements than this, nested ones included, make a tuple invalid.
constexpr uint64_t kMaxValidElements = 400;

const TupleElementProto* ElementAt(const char* data, uint64_t offset) {
  return TupleElementProto::At(data + offset);
}

// TupleElement::EncodedSize, with the sizes that need no look-up worked out
// in place: the walks of every comparison step over elements.
uint64_t ElementSize(const TupleElementProto* element) {
  const uint8_t* bytes = element->Bytes();
  uint64_t length = 0;
  uint64_t header = 0;
  switch (static_cast<TupleElementType>(bytes[0])) {
    case TupleElementType::UInt8:
      return 2;
    case TupleElementType::UInt32:
      return 5;
    case TupleElementType::UInt64:
      return 9;
    case TupleElementType::Uuid:
      return 17;
    case TupleElementType::Version:
      return uint64_t{Version::GetSerializedSize()} + 1;
    case TupleElementType::Any:
    case TupleElementType::Min:
    case TupleElementType::Max:
    case TupleElementType::Empty:
    case TupleElementType::AnySuffix:
      return 1;
    case TupleElementType::Tuple8:
    case TupleElementType::MemRange8:
      return 2 + uint64_t{bytes[1]};
    case TupleElementType::Tuple:
    case TupleElementType::MemRange:
      return 3 + (uint64_t{bytes[1]} | uint64_t{bytes[2]} << 8);
    case TupleElementType::String8:
      length = bytes[1];
      header = 2;
      break;
    case TupleElementType::String:
      length = uint64_t{bytes[1]} | uint64_t{bytes[2]} << 8;
      header = 3;
      break;
    default:
      return TupleElement::EncodedSize(element);
  }
  // A stored string length of 0 is measured to the NUL.
  return length != 0 ? header + length + 1 : TupleElement::EncodedSize(element);
}

// The offset of the element after the one at `offset`, or `size` (the end)
// when the current element has encoded size 0 or reaches the end. Offsets
// are kept in 64 bits, so an oversized length field of a malformed element
// ends the walk instead of wrapping around to an earlier position.
uint64_t NextOffset(const char* data, uint64_t size, uint64_t offset) {
  const uint64_t step = ElementSize(ElementAt(data, offset));
  if (step == 0 || step >= size - offset) {
    return size;
  }
  return offset + step;
}

// Steps over up to n elements from `offset`; stops early at the end.
uint64_t SkipElements(const char* data, uint64_t size, uint64_t offset, uint64_t n) {
  for (uint64_t i = 0; i < n && offset < size; ++i) {
    offset = NextOffset(data, size, offset);
  }
  return offset;
}

bool IsTagOf(uint8_t tag, TupleElementType type) { return tag == static_cast<uint8_t>(type); }

bool IsNestedTupleTag(uint8_t tag) {
  return IsTagOf(tag, TupleElementType::Tuple) || IsTagOf(tag, TupleElementType::Tuple8) ||
         IsTagOf(tag, TupleElementType::Tuple32);
}
bool IsStringTag(uint8_t tag) {
  return IsTagOf(tag, TupleElementType::String) || IsTagOf(tag, TupleElementType::String8) ||
         IsTagOf(tag, TupleElementType::String32);
}

// How IsValid sizes an element by its tag byte.
enum class TagKind : uint8_t { NotAnElement, Fixed, Version, String, Tuple, Bytes };

// Four bytes, so that a look-up is one load into a register.
struct alignas(4) TagLayout {
  TagKind kind = TagKind::NotAnElement;
  // Fixed: the whole encoded size; 0 for every other kind.
  uint8_t fixedSize = 0;
  // String, Tuple, Bytes: the width of the length field behind the tag.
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

constexpr std::array<TagLayout, 256> kTagLayouts = MakeTagLayouts();

// A little-endian length field of 1, 2 or 4 bytes.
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

// ---- Comparison ----------------------------------------------------------------
//
// Store keys that neighbour each other mostly share a long leading run of
// bytes (record kind, nested user key, most of its text), and the stores
// compare keys on every tree step. Elements whose encoded bytes are the same
// on both sides compare equal under either order, so the element-wise walk
// may start at the element that holds the first differing byte.

static_assert(std::endian::native == std::endian::little);

// The length of the common leading bytes of a and b, at most n.
uint64_t CommonPrefixLength(const char* a, const char* b, uint64_t n) {
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t wordA;
    uint64_t wordB;
    std::memcpy(&wordA, a + i, 8);
    std::memcpy(&wordB, b + i, 8);
    if (wordA != wordB) {
      return i + static_cast<uint64_t>(std::countr_zero(wordA ^ wordB)) / 8;
    }
  }
  while (i < n && a[i] == b[i]) {
    ++i;
  }
  return i;
}

// The header (tag and length field) of a string or nested tuple element,
// from the tag table: the comparison shortcut reads it on every call.
inline uint64_t LengthHeaderSize(const char* element) {
  return uint64_t{1} + kTagLayouts[static_cast<uint8_t>(element[0])].lengthWidth;
}

// The payload length of a string or nested tuple element.
inline uint64_t LengthFieldValue(const char* element) {
  return ReadLengthField(reinterpret_cast<const uint8_t*>(element) + 1,
                         kTagLayouts[static_cast<uint8_t>(element[0])].lengthWidth);
}

constexpr uint8_t kFirstNonElementTag = static_cast<uint8_t>(TupleElementType::MemRange32) + 1;

// The offset of the first element of data that does not lie wholly within the
// first `shared` bytes, or that the element-wise comparison must see for
// itself: a tag it refuses, a nested tuple (compared with its own shortcut),
// or a string without its NUL, whose comparison reads on past the element.
uint64_t SkipSharedElements(const char* data, uint64_t shared) {
  uint64_t offset = 0;
  while (offset < shared) {
    const TupleElementProto* element = ElementAt(data, offset);
    const uint8_t tag = element->Tag();
    if (tag >= kFirstNonElementTag || IsNestedTupleTag(tag)) {
      break;
    }
    const uint64_t step = ElementSize(element);
    if (step == 0 || step > shared - offset) {
      break;
    }
    if (IsStringTag(tag) && data[offset + step - 1] != 0) {
      break;
    }
    offset += step;
  }
  return offset;
}

bool HasNul(const char* bytes, uint64_t n) {
  constexpr uint64_t kLow = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x8080808080808080;
  for (; n >= 8; bytes += 8, n -= 8) {
    uint64_t word;
    std::memcpy(&word, bytes, 8);
    if (((word - kLow) & ~word & kHigh) != 0) {
      return true;
    }
  }
  for (; n > 0; ++bytes, --n) {
    if (*bytes == 0) {
      return true;
    }
  }
  return false;
}

// When the first differing byte, at `differs`, lies in the text of a string
// at `offset` whose header both sides share, the byte-wise string order is
// decided by that byte alone unless a NUL ends both texts before it.
// Returns 0 when it cannot tell.
int CompareDifferingText(const char* a, const char* b, uint64_t offset, uint64_t differs) {
  const uint64_t text = offset + LengthHeaderSize(a + offset);
  if (differs < text || HasNul(a + text, differs - text)) {
    return 0;
  }
  const auto byteA = static_cast<unsigned char>(a[differs]);
  const auto byteB = static_cast<unsigned char>(b[differs]);
  return byteA < byteB ? -1 : 1;
}

// The element-wise walk from the given offsets on.
int CompareElements(const char* a, uint64_t sizeA, uint64_t offsetA, const char* b, uint64_t sizeB, uint64_t offsetB,
                    bool caseSensitive) {
  while (offsetA < sizeA) {
    if (offsetB >= sizeB) {
      return 1;
    }
    const int result = TupleElementProto::Compare(ElementAt(a, offsetA), ElementAt(b, offsetB), caseSensitive);
    if (result != 0) {
      return result;
    }
    offsetA = NextOffset(a, sizeA, offsetA);
    offsetB = NextOffset(b, sizeB, offsetB);
  }
  return offsetB < sizeB ? -1 : 0;
}

// ConstTuple::Compare of two tuples whose first `shared` bytes are the same
// and, unless one ends there, differ in the next.
int CompareShared(const char* a, uint64_t sizeA, const char* b, uint64_t sizeB, uint64_t shared,
                  bool caseSensitive) {
  if (sizeA == 0) {
    return sizeB == 0 ? 0 : -1;
  }
  const uint64_t start = SkipSharedElements(a, shared);
  if (start < shared) {
    // The element at start begins alike on both sides.
    const TupleElementProto* element = ElementAt(a, start);
    const uint8_t tag = element->Tag();
    if (IsStringTag(tag) && caseSensitive && shared < std::min(sizeA, sizeB)) {
      if (const int result = CompareDifferingText(a, b, start, shared); result != 0) {
        return result;
      }
    } else if (IsNestedTupleTag(tag) && start + LengthHeaderSize(a + start) <= shared) {
      // Same header, so same payload length; the nested walk goes on from
      // the bytes already known to be shared.
      const uint64_t payload = start + LengthHeaderSize(a + start);
      const uint64_t length = LengthFieldValue(a + start);
      if (length <= sizeA - payload && length <= sizeB - payload) {
        const int result =
            CompareShared(a + payload, length, b + payload, length, std::min(shared - payload, length), caseSensitive);
        if (result != 0) {
          return result;
        }
        return CompareElements(a, sizeA, NextOffset(a, sizeA, start), b, sizeB, NextOffset(b, sizeB, start),
                               caseSensitive);
      }
    }
  }
  return CompareElements(a, sizeA, start, b, sizeB, start, caseSensitive);
}

}  // namespace

ConstTuple::ConstTuple(const BufferBase& buffer) : ConstTuple(buffer.GetRange()) {}

ConstTuple::ConstTuple(const TupleElement& element) noexcept {
  if (element.GetType() == TupleElementType::Tuple) {
    const MemRange bytes = element.GetMemRange();
    data_ = bytes.Data();
    size_ = bytes.Size();
  }
}

uint64_t ConstTuple::Size() const {
  if (count_ >= 0) {
    return static_cast<uint64_t>(count_);
  }
  int64_t count = 0;
  for (uint64_t offset = 0; offset < size_; offset = NextOffset(data_, size_, offset)) {
    ++count;
  }
  count_ = count;
  return static_cast<uint64_t>(count);
}

TupleElement ConstTuple::Get(uint64_t index) const {
  uint64_t offset = 0;
  for (uint64_t i = 0; i < index && offset < size_; ++i) {
    offset = NextOffset(data_, size_, offset);
  }
  if (offset >= size_) {
    ORVIK_THROW(std::out_of_range("elementIndex too big"), index, "elementCount:", Size(),
                "hexRepr:", ToHexUpper(std::string_view(data_, size_)));
  }
  return TupleElement::Decode(ElementAt(data_, offset));
}

ConstTuple ConstTuple::SubTuple(uint64_t pos) const {
  const uint64_t count = Size();
  if (count < pos) {
    ORVIK_THROW(std::out_of_range("ConstTuple::Subtuple 'pos' param out of range"), pos, count);
  }
  const uint64_t start = SkipElements(data_, size_, 0, pos);
  return ConstTuple(data_ + start, size_ - start);
}

ConstTuple ConstTuple::SubTuple(uint64_t pos, uint64_t n) const {
  const uint64_t count = Size();
  if (count < pos || count - pos < n) {
    ORVIK_THROW(std::out_of_range("ConstTuple::Subtuple param out of range"), pos, n, count);
  }
  const uint64_t start = SkipElements(data_, size_, 0, pos);
  const uint64_t end = SkipElements(data_, size_, start, n);
  return ConstTuple(data_ + start, end - start);
}

int ConstTuple::Compare(const ConstTuple& a, const ConstTuple& b, bool caseSensitive) {
  const uint64_t shared = CommonPrefixLength(a.data_, b.data_, std::min(a.size_, b.size_));
  // Store keys of different kinds (a record against an index entry) differ
  // first in the value of a leading small number, which is its only byte.
  if (shared == 1 && std::min(a.size_, b.size_) >= 2 &&
      IsTagOf(static_cast<uint8_t>(a.data_[0]), TupleElementType::UInt8)) {
    return static_cast<uint8_t>(a.data_[1]) < static_cast<uint8_t>(b.data_[1]) ? -1 : 1;
  }
  return CompareShared(a.data_, a.size_, b.data_, b.size_, shared, caseSensitive);
}

bool ConstTuple::IsValid() const noexcept {
  // Every stored key and value passes here before it is read, so this is one
  // forward pass over the bytes: a nested tuple's elements are walked where
  // they lie, right behind its header, with the end of each enclosing tuple
  // kept to resume at. Each nesting level is an element, so the element limit
  // bounds the levels too; a plain array, so it costs nothing until used.
  const uint8_t* enclosingEnds[kMaxValidElements];
  uint64_t depth = 0;
  const uint8_t* position = reinterpret_cast<const uint8_t*>(data_);
  const uint8_t* end = position + size_;
  uint64_t elements = 0;
  // Read on first use: the Version width is a process-wide setting.
  uint64_t versionSize = 0;

  for (;;) {
    while (position == end) {
      if (depth == 0) {
        return true;
      }
      end = enclosingEnds[--depth];
    }
    const uint64_t left = static_cast<uint64_t>(end - position);
    const TagLayout layout = kTagLayouts[position[0]];
    // Most elements have a fixed size, so they take the shortest path.
    uint64_t size = layout.fixedSize;
    uint64_t header = 0;
    if (size == 0) {
      if (layout.kind == TagKind::NotAnElement) {
        return false;
      }
      if (layout.kind == TagKind::Version) {
        if (versionSize == 0) {
          versionSize = uint64_t{Version::GetSerializedSize()} + 1;
        }
        size = versionSize;
      } else {
        header = uint64_t{1} + layout.lengthWidth;
        if (header > left) {
          return false;
        }
        const uint64_t length = ReadLengthField(position + 1, layout.lengthWidth);
        if (layout.kind == TagKind::String) {
          // A stored length of 0 means "up to the NUL", which must then be
          // the byte right behind the header (the empty string); any other
          // string's content is followed by its NUL as the element's last
          // byte.
          size = header + length + 1;
          if (size > left || position[size - 1] != 0) {
            return false;
          }
        } else {
          size = header + length;
        }
      }
    }
    if (size > left || ++elements > kMaxValidElements) {
      return false;
    }
    if (layout.kind == TagKind::Tuple) {
      // Into the nested tuple: its elements must end exactly where it does.
      enclosingEnds[depth++] = end;
      end = position + size;
      position += header;
    } else {
      position += size;
    }
  }
}

std::string ConstTuple::ToString() const {
  std::string text = "(";
  for (uint64_t offset = 0; offset < size_; offset = NextOffset(data_, size_, offset)) {
    if (offset != 0) {
      text += ", ";
    }
    const TupleElement element = TupleElement::Decode(ElementAt(data_, offset));
    text += element.ToString();
    if (element.GetType() == TupleElementType::Invalid) {
      break;
    }
  }
  text += ")";
  return text;
}

std::ostream& operator<<(std::ostream& stream, const ConstTuple& tuple) {
  return stream << tuple.ToString();
}
