// One typed element of a tuple: its value in memory (TupleElement) and its
// encoded form in place (TupleElementProto). Every key and value of every
// key-value store is a tuple, and the stores keep their keys in the order that
// TupleElementProto::Compare defines, so the byte layout and the order here are
// fixed byte for byte and result for result.
//
// Encoded element: a tag byte (the TupleElementType number) and its payload.
// Multi-byte numbers are little-endian and unaligned.
//
//   tag  type        payload after the tag                          size
//   1    String      len:16, len bytes, NUL                         len + 4
//   2    UInt8       1 byte                                         2
//   3    UInt32      4 bytes                                        5
//   4    UInt64      8 bytes                                        9
//   5    Version     Version::Serialize form, V = 8 or 12 bytes     V + 1
//   6    Uuid        16 bytes                                       17
//   7    Tuple       size:16, the nested tuple's bytes              size + 3
//   8    MemRange    size:16, the bytes                             size + 3
//   9-12 Any, Min, Max, Empty: no payload                           1
//   13   String8     len:8, len bytes, NUL                          len + 3
//   14   String32    len:32, len bytes, NUL                         len + 6
//   15   Tuple8      size:8, bytes                                  size + 2
//   16   Tuple32     size:32, bytes                                 size + 5
//   17   MemRange8   size:8, bytes                                  size + 2
//   18   MemRange32  size:32, bytes                                 size + 5
//   255  AnySuffix   no payload                                     1
//
// Tags 0 and 19 to 254 are not elements (encoded size 0). A stored string
// length of 0 means "up to the first NUL": the empty string is stored as
// length 0 followed directly by its NUL.
#pragma once

#include <cstdint>
#include <string>

#include <boost/uuid/uuid.hpp>

#include "Common/BasicTypes/Version.h"
#include "Common/Buffers/MemRange.h"

class ConstTuple;

/// The type of an element; the numbers are also the tag bytes of the encoded
/// form. Tags 13 to 18 are compact encodings of String, Tuple and MemRange: a
/// decoded element never has a type between 13 and 254.
enum class TupleElementType : uint8_t {
  Invalid = 0,
  String = 1,
  UInt8 = 2,
  UInt32 = 3,
  UInt64 = 4,
  Version = 5,
  Uuid = 6,
  Tuple = 7,
  MemRange = 8,
  Any = 9,
  Min = 10,
  Max = 11,
  Empty = 12,
  String8 = 13,
  String32 = 14,
  Tuple8 = 15,
  Tuple32 = 16,
  MemRange8 = 17,
  MemRange32 = 18,
  AnySuffix = 255,
};

/// An encoded element in place: a tag byte followed by its payload. Never
/// constructed; a pointer to the tag byte is cast to it. Its operations do no
/// bounds checking: a tuple received from outside is checked with
/// ConstTuple::IsValid before any of them runs on its bytes.
class TupleElementProto {
 public:
  TupleElementProto() = delete;
  TupleElementProto(const TupleElementProto&) = delete;
  TupleElementProto& operator=(const TupleElementProto&) = delete;

  /// The most bytes a length field of the fixed-size form holds: a string,
  /// nested tuple or memory range of one element, and so a whole record
  /// that a store hands back wrapped as one element.
  static constexpr uint64_t kMaxFixedLength = 0xFFFF;

  static const TupleElementProto* At(const void* tag) { return static_cast<const TupleElementProto*>(tag); }
  static TupleElementProto* At(void* tag) { return static_cast<TupleElementProto*>(tag); }

  uint8_t Tag() const { return *Bytes(); }
  const uint8_t* Bytes() const { return reinterpret_cast<const uint8_t*>(this); }
  uint8_t* Bytes() { return reinterpret_cast<uint8_t*>(this); }

  /// Tag plus length field: 1 for tags 2-6, 9-12 and 255; 3 for 1, 7, 8; 2 for
  /// 13, 15, 17; 5 for 14, 16, 18; 0 for tags that are not elements.
  uint64_t HeaderSize() const;

  /// For the length-prefixed tags (1, 7, 8, 13-18): the bytes just behind the
  /// header with the stored length (also when it is 0). A null range for
  /// every other tag.
  MemRange GetPayload() const;

  /// For the string tags (1, 13, 14): true when the stored length is not 0,
  /// or when at least header + 1 bytes are available and the byte behind the
  /// header is NUL (a true empty string). True for every other tag. Reads
  /// only inside the header and, for a stored length 0, the byte behind it.
  bool IsLengthConsistent(uint64_t available) const;

  /// Orders two encoded elements: negative, 0 or positive. Strings compare as
  /// NUL-terminated texts, byte-wise when caseSensitive, else as UTF-8 after
  /// lower-casing each code point. Throws InvalidArgumentException "Invalid
  /// key element type" (with the tag) when a tag is above 18, AnySuffix
  /// included.
  static int Compare(const TupleElementProto* a, const TupleElementProto* b, bool caseSensitive);
  /// The order of two NUL-terminated texts ignoring case, as Compare orders
  /// strings: -1, 0 or 1.
  static int CompareTextsIgnoringCase(const char* textA, const char* textB);

  // Sizing helpers of the fixed-size form (every length field 16-bit).

  /// size + 3; throws InvalidArgumentException "Trying to create fixed-size
  /// tuple with too large sub-tuple element" (with the size) above 65535.
  static uint64_t NeededTupleSizeFixed(uint64_t size);
  /// The fixed-size encoded size of a String of that length and text (length
  /// 0 with a text: the text measured to its NUL; no text: the empty string).
  static uint64_t NeededStringSizeFixed(uint64_t length, const char* text);
  /// CapFixedLength(size) + 3.
  static uint64_t NeededMemRangeSizeFixed(uint64_t size);
  /// length when it fits 16 bits, else 65535 with a warning on the root
  /// logger: only the first 65535 bytes of a longer string or memory range
  /// are written in the fixed-size form.
  static uint64_t CapFixedLength(uint64_t length);
};

/// Sizing and writing in the adaptive form: strings, nested tuples and memory
/// ranges take an 8-, 16- or 32-bit length field by their size.
namespace AdaptiveSize {

/// n + 3, n + 4 or n + 6 for n up to 255, 65535, 2^32 - 1 (n the text length;
/// a null text is empty, length 0 with a text is measured to its NUL).
/// Throws InvalidArgumentException "Requested too large tuple buffer" from
/// 2^32 on.
uint64_t NeededStringSizeAdaptive(const char* text, uint64_t length);
/// n + 2, n + 3 or n + 5 likewise, for memory ranges and nested tuples.
uint64_t NeededMemRangeSizeAdaptive(uint64_t size);

/// Write the element at destination, which has room for exactly the size the
/// matching Needed... function gave. The text range is written as it is (no
/// measuring). Each throws InvalidArgumentException for 2^32 bytes or more.
void InitStringAdaptive(TupleElementProto* destination, const MemRange& text);
void InitTupleAdaptive(TupleElementProto* destination, const MemRange& tuple);
void InitMemRangeAdaptive(TupleElementProto* destination, const MemRange& bytes);

}  // namespace AdaptiveSize

/// The value of one element. For String, Tuple and MemRange it is a view of
/// bytes that it does not own: the element is only valid while those bytes
/// live and stay unchanged. A small value: pass and return it by value.
class TupleElement {
 public:
  /// An Invalid element.
  TupleElement() noexcept { payload_.view = {0, nullptr}; }

  /// A String of the text and its terminating NUL: the NUL is content, so the
  /// length is the text length + 1. A null text is the empty string.
  TupleElement(const char* text) noexcept;
  /// A String of exactly these bytes (length 0 is the empty string).
  TupleElement(const char* text, uint64_t length) noexcept;
  /// A String of the string's bytes, without a NUL.
  TupleElement(const std::string& text) noexcept;
  TupleElement(uint8_t value) noexcept;
  TupleElement(uint32_t value) noexcept;
  TupleElement(uint64_t value) noexcept;
  TupleElement(const Version& version) noexcept;
  TupleElement(const boost::uuids::uuid& uuid) noexcept;
  /// A nested Tuple viewing the tuple's encoded bytes.
  TupleElement(const ConstTuple& tuple) noexcept;
  /// A MemRange viewing the range's bytes.
  TupleElement(const MemRange& bytes) noexcept;

  // The markers.
  static TupleElement Any() noexcept { return TupleElement(TupleElementType::Any); }
  static TupleElement Min() noexcept { return TupleElement(TupleElementType::Min); }
  static TupleElement Max() noexcept { return TupleElement(TupleElementType::Max); }
  static TupleElement Empty() noexcept { return TupleElement(TupleElementType::Empty); }
  static TupleElement AnySuffix() noexcept { return TupleElement(TupleElementType::AnySuffix); }

  /// The encoded size of the element at encoded (a zero string length is
  /// measured to the NUL); 0 when the tag is not an element.
  static uint64_t EncodedSize(const TupleElementProto* encoded);
  /// The element at encoded, viewing its bytes. Never fails: a tag that is
  /// not an element decodes as Invalid.
  static TupleElement Decode(const TupleElementProto* encoded);

  /// Size in the fixed-size form; 0 for Invalid. Throws for a nested tuple
  /// above 65535 bytes (see TupleElementProto::NeededTupleSizeFixed).
  uint64_t GetSerializedSize() const;
  /// Size in the adaptive form. Throws from 2^32 bytes of content on.
  uint64_t GetCompactSerializedSize() const;
  /// Write in the fixed-size or the adaptive form; destination has room for
  /// exactly the matching size, nothing else is checked.
  void Encode(TupleElementProto* destination) const;
  void EncodeCompact(TupleElementProto* destination) const;

  TupleElementType GetType() const noexcept { return type_; }

  /// The number of a UInt8, UInt32 or UInt64 element, zero-extended. Throws
  /// std::runtime_error "TupleElement is not scalar type" otherwise.
  uint64_t ScalarAsUint64() const;
  /// The bytes of a String or MemRange element, exactly its length. Throws
  /// std::runtime_error "TupleElement is not a string or mem-range type".
  std::string TextAsString() const;

  // Typed reads. Each answers a zero value (0, the nil Version, the nil UUID,
  // an empty range) for an element of another type.
  uint8_t GetUInt8() const noexcept;
  uint32_t GetUInt32() const noexcept;
  uint64_t GetUInt64() const noexcept;
  Version GetVersion() const noexcept;
  boost::uuids::uuid GetUuid() const noexcept;
  /// The viewed bytes of a String, Tuple or MemRange element; null data when
  /// the length is 0.
  MemRange GetMemRange() const noexcept;

  /// The text form: "__invalid__", a String in double quotes with each NUL
  /// shown as '.', numbers in decimal, the Version text, the UUID in
  /// 8-4-4-4-12 lower-case hex, a nested tuple as ConstTuple::ToString, a
  /// MemRange in upper-case hex, "__any__", "__min__", "__max__", "__empty__",
  /// "__any_suffix__".
  std::string ToString() const;

 private:
  explicit TupleElement(TupleElementType marker) noexcept : TupleElement() { type_ = marker; }
  bool IsView() const noexcept;

  // Payload first, type byte last. Only the member that the type names is set.
  union Payload {
    // String, Tuple, MemRange. Invariant: a null data pointer has length 0.
    struct {
      uint64_t length;
      const char* data;
    } view;
    uint8_t u8;
    uint32_t u32;
    uint64_t u64;
    struct {
      uint64_t counter;
      NodeId node;
    } version;
    uint8_t uuid[16];
  } payload_;
  TupleElementType type_ = TupleElementType::Invalid;
};
