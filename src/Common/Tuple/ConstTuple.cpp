#include "Common/Tuple/ConstTuple.h"

#include <array>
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

// The offset of the element after the one at `offset`, or `size` (the end)
// when the current element has encoded size 0 or reaches the end. Offsets
// are kept in 64 bits, so an oversized length field of a malformed element
// ends the walk instead of wrapping around to an earlier position.
uint64_t NextOffset(const char* data, uint64_t size, uint64_t offset) {
  const uint64_t step = TupleElement::EncodedSize(ElementAt(data, offset));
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
  if (a.size_ == 0) {
    return b.size_ == 0 ? 0 : -1;
  }
  uint64_t offsetA = 0;
  uint64_t offsetB = 0;
  while (offsetA < a.size_) {
    if (offsetB >= b.size_) {
      return 1;
    }
    const int result = TupleElementProto::Compare(ElementAt(a.data_, offsetA),
                                                  ElementAt(b.data_, offsetB), caseSensitive);
    if (result != 0) {
      return result;
    }
    offsetA = NextOffset(a.data_, a.size_, offsetA);
    offsetB = NextOffset(b.data_, b.size_, offsetB);
  }
  return offsetB < b.size_ ? -1 : 0;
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
