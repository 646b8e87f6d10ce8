#include "Common/Tuple/ConstTuple.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <emmintrin.h>
#include <ostream>
#include <stdexcept>
#include <string_view>

#include "Common/BasicTypes/Version.h"
#include "Common/Buffers/Buffer.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Tuple/Internal/TupleTagLayout.h"
#include "Common/Tuple/TupleValidation.h"
#include "Common/Unicode/CaseInsensitiveOrder.h"
#include "Common/Utils/TextUtils.h"

namespace {

constexpr uint64_t kMaxValidElements = kMaxValidTupleElements;

const TupleElementProto* ElementAt(const char* data, uint64_t offset) {
  return TupleElementProto::At(data + offset);
}

// The encoded size of the element at `offset` when it lies inside the tuple,
// else CommonInternal::kDoesNotFit; reads only inside the tuple.
uint64_t FittingSize(const char* data, uint64_t size, uint64_t offset) {
  return CommonInternal::EncodedSizeWithin(reinterpret_cast<const uint8_t*>(data + offset), size - offset);
}

// The offset of the element after the one at `offset`, or `size` (the end)
// when the current element has encoded size 0, reaches the end or does not
// fit, so that a malformed element ends the walk.
uint64_t NextOffset(const char* data, uint64_t size, uint64_t offset) {
  const uint64_t step = FittingSize(data, size, offset);
  if (step == 0 || step >= size - offset) {
    return size;
  }
  return offset + step;
}

// Stored bytes reach the decoders unchecked when a store is damaged; an
// element that runs past its tuple is refused before any of it is read.
[[noreturn]] void ThrowMalformed(const char* data, uint64_t size, uint64_t offset) {
  ORVIK_THROW(InvalidArgumentException("Malformed tuple: an element runs past its end"), "offset:", offset,
              "hexRepr:", ToHexUpper(std::string_view(data, size)));
}

TupleElement DecodeFitting(const char* data, uint64_t size, uint64_t offset) {
  if (FittingSize(data, size, offset) == CommonInternal::kDoesNotFit) {
    ThrowMalformed(data, size, offset);
  }
  return TupleElement::Decode(ElementAt(data, offset));
}

// Steps over up to n elements from `offset`; stops early at the end.
uint64_t SkipElements(const char* data, uint64_t size, uint64_t offset, uint64_t n) {
  for (uint64_t i = 0; i < n && offset < size; ++i) {
    offset = NextOffset(data, size, offset);
  }
  return offset;
}

using CommonInternal::kTagLayouts;
using CommonInternal::ReadLengthField;
using CommonInternal::TagKind;
using CommonInternal::TagLayout;

// ---- Comparison ----------------------------------------------------------------
//
// Store keys that neighbour each other mostly share a long leading run of
// bytes (record kind, nested user key, most of its text), and the stores
// compare keys on every tree step. Elements whose encoded bytes are the same
// on both sides compare equal under either order, so the comparison walks
// the element structure to the element that holds the first differing byte
// and, for the common kinds of element, decides from that byte or that
// element alone. Whatever the walk cannot decide exactly (a tag it does not
// know or that the element order refuses, differing tags, a text measured to
// its NUL or without one, an element that does not fit, a text compared
// ignoring case with a non-ASCII byte before the difference) goes to the
// element-wise walk, from the first top-level element that is not the same
// on both sides.

static_assert(std::endian::native == std::endian::little);

// The length of the common leading bytes of a and b, at most n. Sixteen
// bytes at a time; a remainder is tested with the block that ends at the last
// byte, which overlaps bytes already found alike, so nothing is read past n.
[[gnu::always_inline]] inline uint64_t CommonPrefixLength(const char* a, const char* b, uint64_t n) {
  const auto differing = [a, b](uint64_t at) {
    const __m128i blockA = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + at));
    const __m128i blockB = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at));
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(blockA, blockB))) ^ 0xFFFFu;
  };
  if (n >= 16) {
    for (uint64_t i = 0; i + 16 <= n; i += 16) {
      if (const uint32_t mask = differing(i); mask != 0) {
        return i + static_cast<uint64_t>(std::countr_zero(mask));
      }
    }
    const uint32_t mask = differing(n - 16);
    return mask != 0 ? n - 16 + static_cast<uint64_t>(std::countr_zero(mask)) : n;
  }
  if (n >= 8) {
    // Two words, the second ending at the last byte.
    uint64_t wordA;
    uint64_t wordB;
    std::memcpy(&wordA, a, 8);
    std::memcpy(&wordB, b, 8);
    if (wordA != wordB) {
      return static_cast<uint64_t>(std::countr_zero(wordA ^ wordB)) / 8;
    }
    std::memcpy(&wordA, a + n - 8, 8);
    std::memcpy(&wordB, b + n - 8, 8);
    return wordA != wordB ? n - 8 + static_cast<uint64_t>(std::countr_zero(wordA ^ wordB)) / 8 : n;
  }
  uint64_t i = 0;
  while (i < n && a[i] == b[i]) {
    ++i;
  }
  return i;
}

// Whether n bytes of a text hold a byte that ends a walk over it: a NUL,
// which ends the text under either order, or, when `nonAscii` is set, a byte
// of 0x80 or above, where comparing ignoring case leaves ASCII. Blocks of
// sixteen as above.
bool HasTextStop(const char* bytes, uint64_t n, bool nonAscii) {
  const int signMask = nonAscii ? 0xFFFF : 0;
  const auto stops = [bytes, signMask](uint64_t at) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
    return (_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_setzero_si128())) | (_mm_movemask_epi8(block) & signMask)) !=
           0;
  };
  if (n >= 16) {
    for (uint64_t i = 0; i + 16 <= n; i += 16) {
      if (stops(i)) {
        return true;
      }
    }
    return stops(n - 16);
  }
  if (n >= 8) {
    constexpr uint64_t kLow = 0x0101010101010101;
    constexpr uint64_t kHigh = 0x8080808080808080;
    const uint64_t highBits = nonAscii ? kHigh : 0;
    uint64_t first;
    uint64_t last;
    std::memcpy(&first, bytes, 8);
    std::memcpy(&last, bytes + n - 8, 8);
    return ((((first - kLow) & ~first) | ((last - kLow) & ~last)) & kHigh) != 0 || ((first | last) & highBits) != 0;
  }
  for (uint64_t i = 0; i < n; ++i) {
    if (bytes[i] == 0 || (nonAscii && static_cast<unsigned char>(bytes[i]) >= 0x80)) {
      return true;
    }
  }
  return false;
}

int ByteOrder(char a, char b) { return static_cast<unsigned char>(a) < static_cast<unsigned char>(b) ? -1 : 1; }

template <typename T>
T LoadNumber(const char* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

template <typename T>
int NumberOrder(T a, T b) {
  return (a > b) - (a < b);
}

constexpr int kUndecided = 2;

// Nested tuples deeper than this go to the element-wise walk.
constexpr int kMaxWalkDepth = 8;

// How the comparison walk steps over an element, by its tag byte. The size
// of a Version element depends on the id layout, read only when the walk
// meets one.
enum class WalkKind : uint8_t { Refused, Fixed, Version, String, Bytes, Tuple };

struct alignas(4) WalkStep {
  WalkKind kind = WalkKind::Refused;
  // Fixed: the whole encoded size; String, Bytes, Tuple: the tag and length
  // field; Version: 0.
  uint8_t size = 0;
  uint8_t lengthWidth = 0;
};

// Tags the element order refuses (AnySuffix and those that are not
// elements) stop the walk.
constexpr std::array<WalkStep, 256> MakeWalkSteps() {
  std::array<WalkStep, 256> steps{};
  for (size_t tag = 0; tag < steps.size(); ++tag) {
    const TagLayout layout = kTagLayouts[tag];
    const auto header = static_cast<uint8_t>(1 + layout.lengthWidth);
    switch (layout.kind) {
      case TagKind::Fixed:
        steps[tag] = WalkStep{WalkKind::Fixed, layout.fixedSize, 0};
        break;
      case TagKind::Version:
        steps[tag] = WalkStep{WalkKind::Version, 0, 0};
        break;
      case TagKind::String:
        steps[tag] = WalkStep{WalkKind::String, header, layout.lengthWidth};
        break;
      case TagKind::Bytes:
        steps[tag] = WalkStep{WalkKind::Bytes, header, layout.lengthWidth};
        break;
      case TagKind::Tuple:
        steps[tag] = WalkStep{WalkKind::Tuple, header, layout.lengthWidth};
        break;
      case TagKind::NotAnElement:
        break;
    }
  }
  steps[static_cast<uint8_t>(TupleElementType::AnySuffix)] = WalkStep{};
  return steps;
}

constexpr std::array<WalkStep, 256> kWalkSteps = MakeWalkSteps();

// Narrow layout: a 6-byte counter and a 2-byte node id; wide: 8 and 4.
constexpr uint8_t kNarrowVersionSize = 9;

// The order of two elements of one fixed-size tag whose value bytes differ,
// first at `differs` (relative to the tag). Versions order by node, then
// counter: in the narrow layout the eight little-endian bytes read as one
// number are node << 48 | counter.
int FixedOrder(uint8_t tag, uint8_t size, const char* a, const char* b, uint64_t differs) {
  switch (static_cast<TupleElementType>(tag)) {
    case TupleElementType::UInt32:
      return NumberOrder(LoadNumber<uint32_t>(a + 1), LoadNumber<uint32_t>(b + 1));
    case TupleElementType::UInt64:
      return NumberOrder(LoadNumber<uint64_t>(a + 1), LoadNumber<uint64_t>(b + 1));
    case TupleElementType::Version:
      if (size == kNarrowVersionSize) {
        return NumberOrder(LoadNumber<uint64_t>(a + 1), LoadNumber<uint64_t>(b + 1));
      }
      if (const uint32_t nodeA = LoadNumber<uint32_t>(a + 9), nodeB = LoadNumber<uint32_t>(b + 9); nodeA != nodeB) {
        return NumberOrder(nodeA, nodeB);
      }
      return NumberOrder(LoadNumber<uint64_t>(a + 1), LoadNumber<uint64_t>(b + 1));
    default:
      // UInt8 and Uuid order byte-wise.
      return ByteOrder(a[differs], b[differs]);
  }
}

inline uint64_t LengthAt(const char* element, uint8_t width) {
  return ReadLengthField(reinterpret_cast<const uint8_t*>(element + 1), width);
}

// Strings order as their texts up to the first NUL, whatever the stored
// lengths. Texts that end in a NUL where their stored length says, inside
// their tuple (a stored 0 is then the empty text), differ first at the first
// differing text byte, which decides unless a NUL comes before it. Ignoring
// case, the comparison of the texts may start there instead when the alike
// bytes before it are ASCII: it would have found each of them equal to
// itself; when they are not, at the code point that holds the difference,
// if the bytes before it tell where that starts. `shared` is the first
// differing byte at or behind the element's tag.
int StringOrder(const char* a, uint64_t endA, const char* b, uint64_t endB, uint64_t offset, WalkStep step,
                uint64_t shared, bool caseSensitive) {
  const uint64_t text = offset + step.size;
  const uint64_t lengthA = LengthAt(a + offset, step.lengthWidth);
  const uint64_t lengthB = LengthAt(b + offset, step.lengthWidth);
  if (lengthA >= endA - text || lengthB >= endB - text || a[text + lengthA] != 0 || b[text + lengthB] != 0) {
    return kUndecided;
  }
  // With equal lengths the texts differ first at `shared`; otherwise
  // somewhere up to the shorter one's NUL, or not at all, when that NUL is
  // alike too and the check below finds it.
  uint64_t differs = shared;
  if (shared < text) {
    differs = text + CommonPrefixLength(a + text, b + text, std::min(lengthA, lengthB) + 1);
  }
  uint64_t resume = differs;
  if (HasTextStop(a + text, differs - text, !caseSensitive)) {
    if (caseSensitive) {
      return kUndecided;
    }
    const uint64_t point = CaseInsensitiveOrder::ResumePoint(a + text, differs - text);
    if (point == CaseInsensitiveOrder::kNoResumePoint) {
      return kUndecided;
    }
    resume = text + point;
  }
  if (caseSensitive) {
    return ByteOrder(a[differs], b[differs]);
  }
  // Texts alike but for case leave the order to the elements behind them.
  const int order = CaseInsensitiveOrder::Compare(a + resume, b + resume);
  return order != 0 ? order : kUndecided;
}

// Byte ranges order by their common bytes, then by length.
int BytesOrder(const char* a, uint64_t endA, const char* b, uint64_t endB, uint64_t offset, WalkStep step,
               uint64_t shared) {
  const uint64_t payload = offset + step.size;
  const uint64_t lengthA = LengthAt(a + offset, step.lengthWidth);
  const uint64_t lengthB = LengthAt(b + offset, step.lengthWidth);
  if (lengthA > endA - payload || lengthB > endB - payload) {
    return kUndecided;
  }
  if (shared >= payload) {
    return ByteOrder(a[shared], b[shared]);
  }
  const uint64_t common = std::min(lengthA, lengthB);
  const uint64_t alike = CommonPrefixLength(a + payload, b + payload, common);
  if (alike < common) {
    return ByteOrder(a[payload + alike], b[payload + alike]);
  }
  return lengthA < lengthB ? -1 : 1;
}

// The order of two tuples, or kUndecided with *resume at the first top-level
// element that is not alike on both sides. The two are walked at one offset
// while their bytes are alike; each keeps its own end, since the length
// fields of the nested tuple being walked may differ.
int WalkToDifference(const char* a, uint64_t sizeA, const char* b, uint64_t sizeB, bool caseSensitive,
                     uint64_t* resume) {
  uint64_t shared = CommonPrefixLength(a, b, std::min(sizeA, sizeB));
  // Store keys of different kinds (a record against an index entry) differ
  // first in the value of a leading small number, which is its only byte.
  if (shared == 1 && static_cast<uint8_t>(a[0]) == static_cast<uint8_t>(TupleElementType::UInt8) &&
      std::min(sizeA, sizeB) >= 2) {
    return ByteOrder(a[1], b[1]);
  }
  uint8_t versionSize = 0;
  uint64_t endA = sizeA;
  uint64_t endB = sizeB;
  // Elements that end by here are alike and inside the tuples being walked.
  uint64_t stop = shared;
  uint64_t offset = 0;
  // The top-level element the walk is in, once it is inside a nested tuple.
  uint64_t top = 0;
  int depth = 0;
  struct Ends {
    uint64_t a;
    uint64_t b;
  } enclosing[kMaxWalkDepth];
  const auto undecided = [&] {
    *resume = depth == 0 ? offset : top;
    return kUndecided;
  };

  for (;;) {
    if (offset == stop) {
      if (offset == endA || offset == endB) {
        // A tuple whose elements so far are alike and that ends first orders
        // first; when both end here, the walk goes on in the enclosing one.
        if (offset != endB) {
          return -1;
        }
        if (offset != endA) {
          return 1;
        }
        if (depth == 0) {
          return 0;
        }
        --depth;
        endA = enclosing[depth].a;
        endB = enclosing[depth].b;
        stop = std::min({shared, endA, endB});
        continue;
      }
      return undecided();  // the tags differ
    }
    const uint8_t tag = static_cast<uint8_t>(a[offset]);
    WalkStep step = kWalkSteps[tag];
    if (step.kind == WalkKind::Version) {
      if (versionSize == 0) {
        versionSize = static_cast<uint8_t>(Version::GetSerializedSize() + 1);
      }
      step = WalkStep{WalkKind::Fixed, versionSize, 0};
    }
    if (step.kind == WalkKind::Fixed) {
      const uint64_t next = offset + step.size;
      if (next <= stop) {
        offset = next;
        continue;
      }
      if (next > std::min(endA, endB)) {
        return undecided();
      }
      return FixedOrder(tag, step.size, a + offset, b + offset, shared - offset);
    }
    const uint64_t payload = offset + step.size;
    if (step.kind == WalkKind::Refused || payload > std::min(endA, endB)) {
      return undecided();
    }
    if (step.kind == WalkKind::Tuple) {
      // Into the nested tuple; behind length fields that differ, the bytes
      // are compared afresh.
      const uint64_t lengthA = LengthAt(a + offset, step.lengthWidth);
      const uint64_t lengthB = LengthAt(b + offset, step.lengthWidth);
      if (lengthA > endA - payload || lengthB > endB - payload || depth == kMaxWalkDepth) {
        return undecided();
      }
      if (depth == 0) {
        top = offset;
      }
      enclosing[depth++] = Ends{endA, endB};
      endA = payload + lengthA;
      endB = payload + lengthB;
      if (shared < payload) {
        shared = payload + CommonPrefixLength(a + payload, b + payload, std::min(endA, endB) - payload);
      }
      stop = std::min({shared, endA, endB});
      offset = payload;
      continue;
    }
    // A string or byte range wholly alike has one length on both sides.
    const uint64_t length = LengthAt(a + offset, step.lengthWidth);
    const uint64_t next = payload + length + (step.kind == WalkKind::String ? 1 : 0);
    if (next <= stop && (step.kind == WalkKind::Bytes || a[next - 1] == 0)) {
      offset = next;
      continue;
    }
    const int result = step.kind == WalkKind::String
                           ? StringOrder(a, endA, b, endB, offset, step, shared, caseSensitive)
                           : BytesOrder(a, endA, b, endB, offset, step, shared);
    return result == kUndecided ? undecided() : result;
  }
}

// Whether the element decoders may read the element at `element`, with
// `room` bytes up to the end of the key the comparison was given: it lies
// inside them, and a text, which they read to its first NUL (over the
// element's end, and over that of a nested tuple, when its own NUL is
// missing), has a NUL there.
bool DecodersStayInside(const char* element, uint64_t room) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(element);
  if (CommonInternal::EncodedSizeWithin(bytes, room) == CommonInternal::kDoesNotFit) {
    return false;
  }
  const TagLayout layout = kTagLayouts[bytes[0]];
  if (layout.kind != TagKind::String) {
    return true;
  }
  const uint64_t header = CommonInternal::HeaderSizeOf(layout);
  return std::memchr(element + header, 0, room - header) != nullptr;
}

// The bytes left from the offsets on, then their lengths: the order of a
// damaged key against any other, with no read past either.
int RemainderOrder(const char* a, uint64_t restA, const char* b, uint64_t restB) {
  const uint64_t common = std::min(restA, restB);
  if (common != 0) {
    if (const int result = std::memcmp(a, b, common); result != 0) {
      return result < 0 ? -1 : 1;
    }
  }
  return (restA > restB) - (restA < restB);
}

int CompareWithin(const char* a, uint64_t sizeA, const char* limitA, const char* b, uint64_t sizeB,
                  const char* limitB, bool caseSensitive);

// The element-wise walk from the given offsets on. A damaged store hands
// its keys to the comparison unchecked: from an element on that the
// decoders would read past the end of its key (`limit`), the rest orders by
// its bytes. Nested tuples are compared here too, so that they keep the
// bound of the whole key.
int CompareElements(const char* a, uint64_t sizeA, uint64_t offsetA, const char* limitA, const char* b,
                    uint64_t sizeB, uint64_t offsetB, const char* limitB, bool caseSensitive) {
  while (offsetA < sizeA) {
    if (offsetB >= sizeB) {
      return 1;
    }
    const char* elementA = a + offsetA;
    const char* elementB = b + offsetB;
    if (!DecodersStayInside(elementA, static_cast<uint64_t>(limitA - elementA)) ||
        !DecodersStayInside(elementB, static_cast<uint64_t>(limitB - elementB))) {
      return RemainderOrder(elementA, sizeA - offsetA, elementB, sizeB - offsetB);
    }
    const TupleElementProto* protoA = ElementAt(a, offsetA);
    const TupleElementProto* protoB = ElementAt(b, offsetB);
    int result = 0;
    if (kTagLayouts[protoA->Tag()].kind == TagKind::Tuple && kTagLayouts[protoB->Tag()].kind == TagKind::Tuple) {
      const MemRange nestedA = protoA->GetPayload();
      const MemRange nestedB = protoB->GetPayload();
      result = CompareWithin(nestedA.Data(), nestedA.Size(), limitA, nestedB.Data(), nestedB.Size(), limitB,
                             caseSensitive);
    } else {
      result = TupleElementProto::Compare(protoA, protoB, caseSensitive);
    }
    if (result != 0) {
      return result;
    }
    offsetA = NextOffset(a, sizeA, offsetA);
    offsetB = NextOffset(b, sizeB, offsetB);
  }
  return offsetB < sizeB ? -1 : 0;
}

// The order of two tuples that lie inside keys ending at the limits.
int CompareWithin(const char* a, uint64_t sizeA, const char* limitA, const char* b, uint64_t sizeB,
                  const char* limitB, bool caseSensitive) {
  uint64_t resume = 0;
  if (const int result = WalkToDifference(a, sizeA, b, sizeB, caseSensitive, &resume); result != kUndecided) {
    return result;
  }
  return CompareElements(a, sizeA, resume, limitA, b, sizeB, resume, limitB, caseSensitive);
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
  return DecodeFitting(data_, size_, offset);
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

int ConstTuple::Compare(MemRange a, MemRange b, bool caseSensitive) {
  return CompareWithin(a.Data(), a.Size(), a.Data() + a.Size(), b.Data(), b.Size(), b.Data() + b.Size(),
                       caseSensitive);
}

namespace {

// The one forward pass of IsValid over the bytes, calling atTop(position)
// for each element of the tuple itself (not of a nested one) as it is
// reached, before it is checked: a nested tuple's elements are walked where
// they lie, right behind its header, with the end of each enclosing tuple
// kept to resume at. Each nesting level is an element, so the element limit
// bounds the levels too; a plain array, so it costs nothing until used.
// Without the element limit (`capElements` false) the levels are bounded on
// their own, by the same number.
template <bool capElements = true, typename AtTop>
[[gnu::always_inline]] inline bool WalkValid(const char* data, uint64_t tupleSize, AtTop atTop) noexcept {
  const uint8_t* enclosingEnds[kMaxValidElements];
  uint64_t depth = 0;
  const uint8_t* position = reinterpret_cast<const uint8_t*>(data);
  const uint8_t* end = position + tupleSize;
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
    if (depth == 0) {
      atTop(position);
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
    if (size > left || (capElements && ++elements > kMaxValidElements)) {
      return false;
    }
    if (layout.kind == TagKind::Tuple) {
      if (!capElements && depth == kMaxValidElements) {
        return false;
      }
      // Into the nested tuple: its elements must end exactly where it does.
      enclosingEnds[depth++] = end;
      end = position + size;
      position += header;
    } else {
      position += size;
    }
  }
}

}  // namespace

bool ConstTuple::IsValid() const noexcept {
  // Every stored key and value passes here before it is read.
  return WalkValid(data_, size_, [](const uint8_t* /*position*/) {});
}

bool ConstTuple::IsWellFormed() const noexcept {
  return WalkValid<false>(data_, size_, [](const uint8_t* /*position*/) {});
}

bool IsValidLocatingElements(MemRange tuple, const char** starts, uint64_t capacity, uint64_t* count) noexcept {
  uint64_t found = 0;
  const bool valid = WalkValid(tuple.Data(), tuple.Size(), [&](const uint8_t* position) {
    if (found < capacity) {
      starts[found] = reinterpret_cast<const char*>(position);
    }
    ++found;
  });
  *count = found;
  return valid;
}

std::string ConstTuple::ToString() const {
  std::string text = "(";
  for (uint64_t offset = 0; offset < size_; offset = NextOffset(data_, size_, offset)) {
    if (offset != 0) {
      text += ", ";
    }
    const TupleElement element = DecodeFitting(data_, size_, offset);
    text += element.ToString();
    if (element.GetType() == TupleElementType::Invalid) {
      break;
    }
  }
  text += ")";
  return text;
}

std::ostream& operator<<(std::ostream& stream, const ConstTuple& tuple) { return stream << tuple.ToString(); }
