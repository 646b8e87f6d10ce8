#include "Common/Tuple/TupleElement.h"

#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Internal/TupleTagLayout.h"
#include "Common/Unicode/CaseInsensitiveOrder.h"
#include "Common/Utils/MemorySafety.h"
#include "Common/Utils/TextUtils.h"

// Length fields and numbers are copied byte-wise in host order; the encoded
// form is little-endian, so the host must be too.
static_assert(std::endian::native == std::endian::little);

namespace {

constexpr uint64_t kMaxFixedLength = TupleElementProto::kMaxFixedLength;
constexpr uint64_t kMaxAdaptiveLength = 0xFFFFFFFF;

constexpr uint8_t TagOf(TupleElementType type) { return static_cast<uint8_t>(type); }

// The tag bytes by name, for the switches over an encoded element's first byte.
constexpr uint8_t kTagString = TagOf(TupleElementType::String);
constexpr uint8_t kTagUInt8 = TagOf(TupleElementType::UInt8);
constexpr uint8_t kTagUInt32 = TagOf(TupleElementType::UInt32);
constexpr uint8_t kTagUInt64 = TagOf(TupleElementType::UInt64);
constexpr uint8_t kTagVersion = TagOf(TupleElementType::Version);
constexpr uint8_t kTagUuid = TagOf(TupleElementType::Uuid);
constexpr uint8_t kTagTuple = TagOf(TupleElementType::Tuple);
constexpr uint8_t kTagMemRange = TagOf(TupleElementType::MemRange);
constexpr uint8_t kTagAny = TagOf(TupleElementType::Any);
constexpr uint8_t kTagMin = TagOf(TupleElementType::Min);
constexpr uint8_t kTagMax = TagOf(TupleElementType::Max);
constexpr uint8_t kTagEmpty = TagOf(TupleElementType::Empty);
constexpr uint8_t kTagString8 = TagOf(TupleElementType::String8);
constexpr uint8_t kTagString32 = TagOf(TupleElementType::String32);
constexpr uint8_t kTagTuple8 = TagOf(TupleElementType::Tuple8);
constexpr uint8_t kTagTuple32 = TagOf(TupleElementType::Tuple32);
constexpr uint8_t kTagMemRange8 = TagOf(TupleElementType::MemRange8);
constexpr uint8_t kTagMemRange32 = TagOf(TupleElementType::MemRange32);
constexpr uint8_t kTagAnySuffix = TagOf(TupleElementType::AnySuffix);

using CommonInternal::kTagLayouts;
using CommonInternal::ReadLengthField;

// Width of the length field behind the tag; 0 for tags without one.
uint8_t LengthFieldWidth(uint8_t tag) { return kTagLayouts[tag].lengthWidth; }

bool IsStringTag(uint8_t tag) { return kTagLayouts[tag].kind == CommonInternal::TagKind::String; }

bool IsTupleTag(uint8_t tag) { return kTagLayouts[tag].kind == CommonInternal::TagKind::Tuple; }

void WriteLengthField(uint8_t* field, uint64_t value, uint64_t width) { SafeMemcpy(field, &value, width); }

template <typename T>
T ReadNumber(const uint8_t* bytes) {
  T value = 0;
  SafeMemcpy(&value, bytes, sizeof(T));
  return value;
}

// A String's stored text: a null text is empty, length 0 with a text runs to
// the text's NUL.
MemRange ResolveText(uint64_t length, const char* data) {
  if (data == nullptr) {
    return MemRange();
  }
  if (length == 0) {
    return MemRange(data, std::strlen(data));
  }
  return MemRange(data, length);
}

// Fixed-size writers: tag, 16-bit length, the bytes (cut to 65535), and for a
// string its NUL. The caller sized the element, which logged any cut.
void WriteFixedView(uint8_t* destination, uint8_t tag, const MemRange& bytes, bool terminate) {
  const uint64_t n = bytes.Size() > kMaxFixedLength ? kMaxFixedLength : bytes.Size();
  destination[0] = tag;
  WriteLengthField(destination + 1, n, 2);
  SafeMemcpy(destination + 3, bytes.Data(), n);
  if (terminate) {
    destination[3 + n] = 0;
  }
}

// Adaptive writer shared by the three kinds: the smallest of the three tags
// (8-, 16-, 32-bit length) whose field holds n.
void WriteAdaptiveView(uint8_t* destination, const std::array<uint8_t, 3>& tags, const MemRange& bytes,
                       bool terminate) {
  const uint64_t n = bytes.Size();
  uint64_t width;
  if (n <= 0xFF) {
    destination[0] = tags[0];
    width = 1;
  } else if (n <= kMaxFixedLength) {
    destination[0] = tags[1];
    width = 2;
  } else {
    destination[0] = tags[2];
    width = 4;
  }
  WriteLengthField(destination + 1, n, width);
  SafeMemcpy(destination + 1 + width, bytes.Data(), n);
  if (terminate) {
    destination[1 + width + n] = 0;
  }
}

uint64_t AdaptiveViewSize(uint64_t n, uint64_t terminator) {
  if (n <= 0xFF) {
    return n + 2 + terminator;
  }
  if (n <= kMaxFixedLength) {
    return n + 3 + terminator;
  }
  return n + 5 + terminator;
}

// ---- Comparison ---------------------------------------------------------------

// What one cell of the tag-pair table says: a result, or the comparison to run.
enum Action : int8_t {
  kLess = -1,
  kEqual = 0,
  kGreater = 1,
  kCompareIntegers,
  kCompareUuids,
  kCompareStrings,
  kCompareTuples,
  kCompareMemRanges,
  kCompareVersions,
};

constexpr int kTagCount = kTagMemRange32 + 1;
constexpr int kAnyClass = -1;

// Rank of each tag's class: Invalid < Min < Empty < integers < Uuid < strings
// < tuples < memory ranges < Version < Max; Any matches everything.
constexpr std::array<int, kTagCount> kClassRank = {
    0,                // 0 Invalid
    5,                // 1 String
    3,         3, 3,  // 2-4 integers
    8,                // 5 Version
    4,                // 6 Uuid
    6,                // 7 Tuple
    7,                // 8 MemRange
    kAnyClass,        // 9 Any
    1,                // 10 Min
    9,                // 11 Max
    2,                // 12 Empty
    5,         5,     // 13-14 strings
    6,         6,     // 15-16 tuples
    7,         7,     // 17-18 memory ranges
};

constexpr Action SameClassAction(int rank) {
  switch (rank) {
    case 3:
      return kCompareIntegers;
    case 4:
      return kCompareUuids;
    case 5:
      return kCompareStrings;
    case 6:
      return kCompareTuples;
    case 7:
      return kCompareMemRanges;
    case 8:
      return kCompareVersions;
    default:
      return kEqual;  // single-tag classes: Invalid, Min, Empty, Max
  }
}

constexpr std::array<std::array<Action, kTagCount>, kTagCount> MakeCompareTable() {
  std::array<std::array<Action, kTagCount>, kTagCount> table{};
  for (int a = 0; a < kTagCount; ++a) {
    for (int b = 0; b < kTagCount; ++b) {
      const int ra = kClassRank[a];
      const int rb = kClassRank[b];
      if (ra == kAnyClass || rb == kAnyClass) {
        table[a][b] = kEqual;
      } else if (ra < rb) {
        table[a][b] = kLess;
      } else if (ra > rb) {
        table[a][b] = kGreater;
      } else {
        table[a][b] = SameClassAction(ra);
      }
    }
  }
  return table;
}

constexpr auto kCompareTable = MakeCompareTable();

int Sign(int64_t value) { return (value > 0) - (value < 0); }

template <typename T>
int CompareValues(const T& a, const T& b) {
  return (a > b) - (a < b);
}

uint64_t ReadInteger(const uint8_t* tag) {
  switch (*tag) {
    case kTagUInt8:
      return tag[1];
    case kTagUInt32:
      return ReadNumber<uint32_t>(tag + 1);
    default:
      return ReadNumber<uint64_t>(tag + 1);
  }
}

// Strings compare up to their first NUL (the terminator or an earlier NUL in
// the content); the stored lengths play no part.
int CompareStrings(const TupleElementProto* a, const TupleElementProto* b, bool caseSensitive) {
  const char* textA = a->GetPayload().Data();
  const char* textB = b->GetPayload().Data();
  if (caseSensitive) {
    return Sign(std::strcmp(textA, textB));
  }
  return TupleElementProto::CompareTextsIgnoringCase(textA, textB);
}

int CompareMemRanges(const MemRange& a, const MemRange& b) {
  const uint64_t common = a.Size() < b.Size() ? a.Size() : b.Size();
  if (common != 0) {
    const int result = std::memcmp(a.Data(), b.Data(), common);
    if (result != 0) {
      return Sign(result);
    }
  }
  return CompareValues(a.Size(), b.Size());
}

Version ReadVersion(const uint8_t* tag) {
  return Version::Deserialize(MemRange(reinterpret_cast<const char*>(tag + 1), Version::GetSerializedSize()));
}

void AppendUuidText(std::string* out, const uint8_t* bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out->push_back('-');
    }
    out->push_back(kDigits[bytes[i] >> 4]);
    out->push_back(kDigits[bytes[i] & 0x0F]);
  }
}

}  // namespace

// ---- TupleElementProto --------------------------------------------------------

int TupleElementProto::CompareTextsIgnoringCase(const char* textA, const char* textB) {
  return CaseInsensitiveOrder::Compare(textA, textB);
}

uint64_t TupleElementProto::HeaderSize() const { return CommonInternal::HeaderSizeOf(kTagLayouts[Tag()]); }

MemRange TupleElementProto::GetPayload() const {
  const uint8_t width = LengthFieldWidth(Tag());
  if (width == 0) {
    return MemRange();
  }
  const uint64_t length = ReadLengthField(Bytes() + 1, width);
  return MemRange(reinterpret_cast<const char*>(Bytes() + 1 + width), length);
}

bool TupleElementProto::IsLengthConsistent(uint64_t available) const {
  const uint8_t tag = Tag();
  if (!IsStringTag(tag)) {
    return true;
  }
  const uint8_t width = LengthFieldWidth(tag);
  if (ReadLengthField(Bytes() + 1, width) != 0) {
    return true;
  }
  const uint64_t header = uint64_t{width} + 1;
  return available >= header + 1 && Bytes()[header] == 0;
}

int TupleElementProto::Compare(const TupleElementProto* a, const TupleElementProto* b, bool caseSensitive) {
  const uint8_t tagA = a->Tag();
  if (tagA >= kTagCount) {
    ORVIK_THROW(InvalidArgumentException("Invalid key element type"), uint32_t{tagA});
  }
  const uint8_t tagB = b->Tag();
  if (tagB >= kTagCount) {
    ORVIK_THROW(InvalidArgumentException("Invalid key element type"), uint32_t{tagB});
  }
  switch (kCompareTable[tagA][tagB]) {
    case kLess:
      return -1;
    case kEqual:
      return 0;
    case kGreater:
      return 1;
    case kCompareIntegers:
      return CompareValues(ReadInteger(a->Bytes()), ReadInteger(b->Bytes()));
    case kCompareUuids:
      return Sign(std::memcmp(a->Bytes() + 1, b->Bytes() + 1, 16));
    case kCompareStrings:
      return CompareStrings(a, b, caseSensitive);
    case kCompareTuples:
      return ConstTuple::Compare(a->GetPayload(), b->GetPayload(), caseSensitive);
    case kCompareMemRanges:
      return CompareMemRanges(a->GetPayload(), b->GetPayload());
    case kCompareVersions: {
      // Both sides read with the widths of one look-up of the layout.
      const KeyStackVersion layout = CurrentKeyStackVersion().load(std::memory_order_relaxed);
      const uint16_t counterWidth = GetVersionCounterSize(layout);
      const uint16_t nodeWidth = GetNodeIdSize(layout);
      const auto read = [&](const TupleElementProto* element) {
        return Version::DeserializeInternal(
            MemRange(reinterpret_cast<const char*>(element->Bytes() + 1), counterWidth + nodeWidth), counterWidth,
            nodeWidth);
      };
      const Version va = read(a);
      const Version vb = read(b);
      return va < vb ? -1 : (vb < va ? 1 : 0);
    }
  }
  return 0;
}

uint64_t TupleElementProto::NeededTupleSizeFixed(uint64_t size) {
  if (size > kMaxFixedLength) {
    ORVIK_THROW(InvalidArgumentException("Trying to create fixed-size tuple with too large sub-tuple element"),
                size);
  }
  return size + 3;
}

uint64_t TupleElementProto::NeededStringSizeFixed(uint64_t length, const char* text) {
  // A text longer than the 16-bit field whose length is measured (stored
  // length 0) is cut like an explicit length: the field cannot hold more.
  return CapFixedLength(ResolveText(length, text).Size()) + 4;
}

uint64_t TupleElementProto::NeededMemRangeSizeFixed(uint64_t size) { return CapFixedLength(size) + 3; }

uint64_t TupleElementProto::CapFixedLength(uint64_t length) {
  if (length <= kMaxFixedLength) {
    return length;
  }
  ORVIK_LOG_WARNING(LoggingSystem::Instance(),
                    "Trying to serialize too long element in a fixed-size tuple. Only the first "
                        << kMaxFixedLength << " bytes will be serialized out of " << length);
  return kMaxFixedLength;
}

// ---- AdaptiveSize -------------------------------------------------------------

uint64_t AdaptiveSize::NeededStringSizeAdaptive(const char* text, uint64_t length) {
  const uint64_t n = ResolveText(length, text).Size();
  if (n > kMaxAdaptiveLength) {
    ORVIK_THROW(InvalidArgumentException("Requested too large tuple buffer"));
  }
  return AdaptiveViewSize(n, 1);
}

uint64_t AdaptiveSize::NeededMemRangeSizeAdaptive(uint64_t size) {
  if (size > kMaxAdaptiveLength) {
    ORVIK_THROW(InvalidArgumentException("Requested too large tuple buffer"));
  }
  return AdaptiveViewSize(size, 0);
}

void AdaptiveSize::InitStringAdaptive(TupleElementProto* destination, const MemRange& text) {
  if (text.Size() > kMaxAdaptiveLength) {
    ORVIK_THROW(InvalidArgumentException("Cannot create adaptive tuple - too long string element"), text.Size());
  }
  WriteAdaptiveView(destination->Bytes(), {kTagString8, kTagString, kTagString32}, text, true);
}

void AdaptiveSize::InitTupleAdaptive(TupleElementProto* destination, const MemRange& tuple) {
  if (tuple.Size() > kMaxAdaptiveLength) {
    ORVIK_THROW(InvalidArgumentException("Cannot create adaptive - too large tuple element"), tuple.Size());
  }
  WriteAdaptiveView(destination->Bytes(), {kTagTuple8, kTagTuple, kTagTuple32}, tuple, false);
}

void AdaptiveSize::InitMemRangeAdaptive(TupleElementProto* destination, const MemRange& bytes) {
  if (bytes.Size() > kMaxAdaptiveLength) {
    ORVIK_THROW(InvalidArgumentException("Cannot create adaptive - too large MemRange element"), bytes.Size());
  }
  WriteAdaptiveView(destination->Bytes(), {kTagMemRange8, kTagMemRange, kTagMemRange32}, bytes, false);
}

// ---- TupleElement -------------------------------------------------------------

TupleElement::TupleElement(const char* text) noexcept : TupleElement() {
  type_ = TupleElementType::String;
  if (text != nullptr) {
    payload_.view = {std::strlen(text) + 1, text};
  }
}

TupleElement::TupleElement(const char* text, uint64_t length) noexcept : TupleElement() {
  type_ = TupleElementType::String;
  // Length 0 is the empty string, never "measure to the NUL": the caller gave
  // exactly these bytes, which need not be NUL-terminated.
  if (text != nullptr && length != 0) {
    payload_.view = {length, text};
  }
}

TupleElement::TupleElement(const std::string& text) noexcept : TupleElement(text.data(), text.size()) {}

TupleElement::TupleElement(uint8_t value) noexcept : TupleElement() {
  type_ = TupleElementType::UInt8;
  payload_.u8 = value;
}

TupleElement::TupleElement(uint32_t value) noexcept : TupleElement() {
  type_ = TupleElementType::UInt32;
  payload_.u32 = value;
}

TupleElement::TupleElement(uint64_t value) noexcept : TupleElement() {
  type_ = TupleElementType::UInt64;
  payload_.u64 = value;
}

TupleElement::TupleElement(const Version& version) noexcept : TupleElement() {
  type_ = TupleElementType::Version;
  payload_.version = {version.GetCounter(), version.GetNodeId()};
}

TupleElement::TupleElement(const boost::uuids::uuid& uuid) noexcept : TupleElement() {
  type_ = TupleElementType::Uuid;
  std::memcpy(payload_.uuid, uuid.data, 16);
}

TupleElement::TupleElement(const ConstTuple& tuple) noexcept : TupleElement() {
  type_ = TupleElementType::Tuple;
  if (tuple.Data() != nullptr) {
    payload_.view = {tuple.DataSize(), tuple.Data()};
  }
}

TupleElement::TupleElement(const MemRange& bytes) noexcept : TupleElement() {
  type_ = TupleElementType::MemRange;
  if (bytes.Data() != nullptr) {
    payload_.view = {bytes.Size(), bytes.Data()};
  }
}

bool TupleElement::IsView() const noexcept {
  return type_ == TupleElementType::String || type_ == TupleElementType::Tuple ||
         type_ == TupleElementType::MemRange;
}

uint64_t TupleElement::EncodedSize(const TupleElementProto* encoded) {
  return CommonInternal::EncodedSizeAt(encoded->Bytes());
}

TupleElement TupleElement::Decode(const TupleElementProto* encoded) {
  TupleElement element;
  const uint8_t tag = encoded->Tag();
  const uint8_t* bytes = encoded->Bytes();
  switch (tag) {
    case kTagString:
    case kTagString8:
    case kTagString32:
    case kTagTuple:
    case kTagTuple8:
    case kTagTuple32:
    case kTagMemRange:
    case kTagMemRange8:
    case kTagMemRange32: {
      const MemRange payload = encoded->GetPayload();
      element.payload_.view = {payload.Size(), payload.Data()};
      if (IsStringTag(tag)) {
        element.type_ = TupleElementType::String;
      } else if (IsTupleTag(tag)) {
        element.type_ = TupleElementType::Tuple;
      } else {
        element.type_ = TupleElementType::MemRange;
      }
      break;
    }
    case kTagUInt8:
      element.type_ = TupleElementType::UInt8;
      element.payload_.u8 = bytes[1];
      break;
    case kTagUInt32:
      element.type_ = TupleElementType::UInt32;
      element.payload_.u32 = ReadNumber<uint32_t>(bytes + 1);
      break;
    case kTagUInt64:
      element.type_ = TupleElementType::UInt64;
      element.payload_.u64 = ReadNumber<uint64_t>(bytes + 1);
      break;
    case kTagVersion: {
      const Version version = ReadVersion(bytes);
      element.type_ = TupleElementType::Version;
      element.payload_.version = {version.GetCounter(), version.GetNodeId()};
      break;
    }
    case kTagUuid:
      element.type_ = TupleElementType::Uuid;
      SafeMemcpy(element.payload_.uuid, bytes + 1, 16);
      break;
    case kTagAny:
    case kTagMin:
    case kTagMax:
    case kTagEmpty:
    case kTagAnySuffix:
      element.type_ = static_cast<TupleElementType>(tag);
      break;
    default:
      break;  // not an element: Invalid
  }
  return element;
}

uint64_t TupleElement::GetSerializedSize() const {
  switch (type_) {
    case TupleElementType::String:
      return TupleElementProto::NeededStringSizeFixed(payload_.view.length, payload_.view.data);
    case TupleElementType::Version:
      return uint64_t{Version::GetSerializedSize()} + 1;
    case TupleElementType::Tuple:
      return TupleElementProto::NeededTupleSizeFixed(payload_.view.length);
    case TupleElementType::MemRange:
      return TupleElementProto::NeededMemRangeSizeFixed(payload_.view.length);
    default:
      // Numbers, UUIDs and markers have one size; Invalid has none (0).
      return kTagLayouts[TagOf(type_)].fixedSize;
  }
}

uint64_t TupleElement::GetCompactSerializedSize() const {
  switch (type_) {
    case TupleElementType::String:
      return AdaptiveSize::NeededStringSizeAdaptive(payload_.view.data, payload_.view.length);
    case TupleElementType::Tuple:
    case TupleElementType::MemRange:
      return AdaptiveSize::NeededMemRangeSizeAdaptive(payload_.view.length);
    default:
      return GetSerializedSize();
  }
}

void TupleElement::Encode(TupleElementProto* destination) const {
  uint8_t* out = destination->Bytes();
  switch (type_) {
    case TupleElementType::String:
      WriteFixedView(out, TagOf(type_), ResolveText(payload_.view.length, payload_.view.data), true);
      return;
    case TupleElementType::Tuple:
    case TupleElementType::MemRange:
      WriteFixedView(out, TagOf(type_), MemRange(payload_.view.data, payload_.view.length), false);
      return;
    case TupleElementType::UInt8:
      out[0] = TagOf(type_);
      out[1] = payload_.u8;
      return;
    case TupleElementType::UInt32:
      out[0] = TagOf(type_);
      SafeMemcpy(out + 1, &payload_.u32, 4);
      return;
    case TupleElementType::UInt64:
      out[0] = TagOf(type_);
      SafeMemcpy(out + 1, &payload_.u64, 8);
      return;
    case TupleElementType::Version: {
      // Version::Serialize's bytes (counter, then node id, each little-endian
      // in the widths of one look-up of the layout), written in place: every
      // record key holds two.
      static_assert(std::endian::native == std::endian::little);
      out[0] = TagOf(type_);
      const KeyStackVersion layout = CurrentKeyStackVersion().load(std::memory_order_relaxed);
      const uint16_t counterWidth = GetVersionCounterSize(layout);
      const uint64_t counter = payload_.version.counter;
      const uint64_t node = payload_.version.node;
      std::memcpy(out + 1, &counter, counterWidth);
      std::memcpy(out + 1 + counterWidth, &node, GetNodeIdSize(layout));
      return;
    }
    case TupleElementType::Uuid:
      out[0] = TagOf(type_);
      SafeMemcpy(out + 1, payload_.uuid, 16);
      return;
    case TupleElementType::Any:
    case TupleElementType::Min:
    case TupleElementType::Max:
    case TupleElementType::Empty:
    case TupleElementType::AnySuffix:
      out[0] = TagOf(type_);
      return;
    default:
      return;  // Invalid: nothing is written
  }
}

void TupleElement::EncodeCompact(TupleElementProto* destination) const {
  switch (type_) {
    case TupleElementType::String:
      AdaptiveSize::InitStringAdaptive(destination, ResolveText(payload_.view.length, payload_.view.data));
      return;
    case TupleElementType::Tuple:
      AdaptiveSize::InitTupleAdaptive(destination, MemRange(payload_.view.data, payload_.view.length));
      return;
    case TupleElementType::MemRange:
      AdaptiveSize::InitMemRangeAdaptive(destination, MemRange(payload_.view.data, payload_.view.length));
      return;
    default:
      Encode(destination);
      return;
  }
}

uint64_t TupleElement::ScalarAsUint64() const {
  switch (type_) {
    case TupleElementType::UInt8:
      return payload_.u8;
    case TupleElementType::UInt32:
      return payload_.u32;
    case TupleElementType::UInt64:
      return payload_.u64;
    default:
      ORVIK_THROW(std::runtime_error("TupleElement is not scalar type"), TagOf(type_));
  }
}

std::string TupleElement::TextAsString() const {
  if (type_ != TupleElementType::String && type_ != TupleElementType::MemRange) {
    ORVIK_THROW(std::runtime_error("TupleElement is not a string or mem-range type"), TagOf(type_));
  }
  if (payload_.view.length == 0) {
    return std::string();
  }
  return std::string(payload_.view.data, payload_.view.length);
}

uint8_t TupleElement::GetUInt8() const noexcept { return type_ == TupleElementType::UInt8 ? payload_.u8 : 0; }

uint32_t TupleElement::GetUInt32() const noexcept { return type_ == TupleElementType::UInt32 ? payload_.u32 : 0; }

uint64_t TupleElement::GetUInt64() const noexcept { return type_ == TupleElementType::UInt64 ? payload_.u64 : 0; }

Version TupleElement::GetVersion() const noexcept {
  if (type_ != TupleElementType::Version) {
    return Version();
  }
  return Version(payload_.version.node, payload_.version.counter);
}

boost::uuids::uuid TupleElement::GetUuid() const noexcept {
  boost::uuids::uuid uuid{};
  if (type_ == TupleElementType::Uuid) {
    std::memcpy(uuid.data, payload_.uuid, 16);
  }
  return uuid;
}

MemRange TupleElement::GetMemRange() const noexcept {
  if (!IsView() || payload_.view.length == 0) {
    return MemRange();
  }
  return MemRange(payload_.view.data, payload_.view.length);
}

std::string TupleElement::ToString() const {
  switch (type_) {
    case TupleElementType::Invalid:
      return "__invalid__";
    case TupleElementType::String: {
      std::string text;
      text.reserve(payload_.view.length + 2);
      text.push_back('"');
      for (uint64_t i = 0; i < payload_.view.length; ++i) {
        const char c = payload_.view.data[i];
        text.push_back(c == '\0' ? '.' : c);
      }
      text.push_back('"');
      return text;
    }
    case TupleElementType::UInt8:
      return std::to_string(payload_.u8);
    case TupleElementType::UInt32:
      return std::to_string(payload_.u32);
    case TupleElementType::UInt64:
      return std::to_string(payload_.u64);
    case TupleElementType::Version:
      return GetVersion().ToString();
    case TupleElementType::Uuid: {
      std::string text;
      text.reserve(36);
      AppendUuidText(&text, payload_.uuid);
      return text;
    }
    case TupleElementType::Tuple:
      return ConstTuple(*this).ToString();
    case TupleElementType::MemRange:
      return ToHexUpper(std::string_view(payload_.view.data, payload_.view.length));
    case TupleElementType::Any:
      return "__any__";
    case TupleElementType::Min:
      return "__min__";
    case TupleElementType::Max:
      return "__max__";
    case TupleElementType::Empty:
      return "__empty__";
    case TupleElementType::AnySuffix:
      return "__any_suffix__";
    default:
      return "__unknown_type__";
  }
}
