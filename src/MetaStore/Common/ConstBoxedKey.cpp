#include "MetaStore/Common/ConstBoxedKey.h"

#include <algorithm>
#include <ostream>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/TupleElement.h"

namespace {

constexpr uint8_t kUInt8Tag = static_cast<uint8_t>(TupleElementType::UInt8);
constexpr uint8_t kEmptyTag = static_cast<uint8_t>(TupleElementType::Empty);
// Tag and payload byte of the index number.
constexpr uint64_t kIndexElementSize = 2;

}  // namespace

const char* BoxedIndex::GetName(uint8_t index) noexcept {
  switch (index) {
    case Empty:
      return "__empty__";
    case App:
      return "App";
    case VerModTime:
      return "VerModTime";
    case HubTimeClient:
      return "HubTimeClient";
    case SyncTimeServer:
      return "SyncTimeServer";
    case SyncTimeIndex:
      return "SyncTimeIndex";
    case GcTime:
      return "GcTime";
    case GcRetention:
      return "GcRetention";
    case SnapPhys:
      return "SnapPhys";
    case SnapView:
      return "SnapView";
    case CacheRange:
      return "CacheRange";
    case Floating:
      return "Floating";
    case SoftPin:
      return "SoftPin";
    case HardPin:
      return "HardPin";
    case StaleTime:
      return "StaleTime";
    case Counters:
      return "Counters";
    case Checksum:
      return "Checksum";
    default:
      return "Unknown";
  }
}

ConstBoxedKey::ConstBoxedKey(ConstBoxedKey&& other) noexcept
    : boxedTuple_(other.boxedTuple_), innerKey_(other.innerKey_), indexId_(other.indexId_), bad_(other.bad_) {
  other.boxedTuple_ = ConstTuple();
  other.innerKey_ = ConstTuple();
}

ConstBoxedKey& ConstBoxedKey::operator=(ConstBoxedKey&& other) noexcept {
  if (this != &other) {
    boxedTuple_ = other.boxedTuple_;
    innerKey_ = other.innerKey_;
    indexId_ = other.indexId_;
    bad_ = other.bad_;
    other.boxedTuple_ = ConstTuple();
    other.innerKey_ = ConstTuple();
  }
  return *this;
}

ConstBoxedKey ConstBoxedKey::Parse(const ConstTuple& boxed) noexcept {
  ConstBoxedKey key;
  // The walk of the elements trusts their length fields, so bytes from
  // outside are validated whole before anything else reads them.
  if (boxed.DataSize() < kIndexElementSize || static_cast<uint8_t>(boxed.Data()[0]) != kUInt8Tag ||
      !boxed.IsValid()) {
    key.SetBad();
    return key;
  }
  key.ViewWellFormed(boxed);
  return key;
}

ConstBoxedKey ConstBoxedKey::ParseStored(const ConstTuple& boxed) noexcept {
  ConstBoxedKey key;
  if (boxed.DataSize() < kIndexElementSize || static_cast<uint8_t>(boxed.Data()[0]) != kUInt8Tag) {
    key.SetBad();
    return key;
  }
  key.ViewWellFormed(boxed);
  return key;
}

void ConstBoxedKey::ViewWellFormed(const ConstTuple& boxed) noexcept {
  boxedTuple_ = boxed;
  indexId_ = static_cast<uint8_t>(boxed.Data()[1]);
  bad_ = false;
  // Element 1 starts right behind the two bytes of element 0; an inner key
  // that starts with `__empty__` is no key at all.
  if (boxed.DataSize() > kIndexElementSize && static_cast<uint8_t>(boxed.Data()[kIndexElementSize]) != kEmptyTag) {
    innerKey_ = ConstTuple(boxed.Data() + kIndexElementSize, boxed.DataSize() - kIndexElementSize);
  } else {
    innerKey_ = ConstTuple();
  }
}

void ConstBoxedKey::SetBad() noexcept {
  boxedTuple_ = ConstTuple();
  innerKey_ = ConstTuple();
  indexId_ = 0;
  bad_ = true;
}

void ConstBoxedKey::CheckBadValue() const {
  if (bad_) {
    ORVIK_THROW(BadValueException("Invalid tuple structure!"));
  }
}

const ConstTuple& ConstBoxedKey::GetBoxedTuple() const {
  CheckBadValue();
  return boxedTuple_;
}

const ConstTuple& ConstBoxedKey::Unbox() const {
  CheckBadValue();
  return innerKey_;
}

uint8_t ConstBoxedKey::GetIndexId() const {
  CheckBadValue();
  return indexId_;
}

bool ConstBoxedKey::IsInnerKeyEmpty() const {
  CheckBadValue();
  return innerKey_.DataSize() == 0;
}

bool ConstBoxedKey::operator==(const ConstBoxedKey& other) const {
  if (bad_ || other.bad_) {
    return bad_ && other.bad_;
  }
  return Compare(*this, other) == 0;
}

int ConstBoxedKey::Compare(const ConstBoxedKey& a, const ConstBoxedKey& b) {
  if (a.indexId_ != b.indexId_) {
    return a.indexId_ < b.indexId_ ? -1 : 1;
  }
  return ConstTuple::Compare(a.innerKey_, b.innerKey_, true);
}

std::string ConstBoxedKey::ToString() const {
  if (bad_) {
    return "(__bad_value__)";
  }
  std::string text = "[";
  text += BoxedIndex::GetName(indexId_);
  text += '|';
  text += std::to_string(indexId_);
  text += ']';
  text += innerKey_.ToString();
  return text;
}

std::ostream& operator<<(std::ostream& stream, const ConstBoxedKey& key) { return stream << key.ToString(); }

BoxedKey::BoxedKey(uint8_t index, const ConstTuple& plainKey) {
  MutableBuffer& buffer = storage_.GetBuffer();
  buffer = MutableBuffer(kIndexElementSize + plainKey.DataSize());
  char* bytes = buffer.Data();
  bytes[0] = static_cast<char>(kUInt8Tag);
  bytes[1] = static_cast<char>(index);
  if (plainKey.DataSize() != 0) {
    std::copy(plainKey.Data(), plainKey.Data() + plainKey.DataSize(), bytes + kIndexElementSize);
  }
  storage_.ViewWholeBuffer();
  Rederive();
}

BoxedKey::BoxedKey(Tuple&& boxed) noexcept : storage_(std::move(boxed)) {
  static_cast<ConstBoxedKey&>(*this) = ConstBoxedKey::Parse(storage_);
  if (IsBad()) {
    storage_ = Tuple();
  }
}

BoxedKey::BoxedKey(const ConstBoxedKey& source) : ConstBoxedKey() { Assign(source); }

BoxedKey::BoxedKey(const BoxedKey& source) : ConstBoxedKey() { Assign(source); }

BoxedKey& BoxedKey::operator=(const ConstBoxedKey& source) {
  Assign(source);
  return *this;
}

BoxedKey& BoxedKey::operator=(const BoxedKey& source) {
  Assign(source);
  return *this;
}

BoxedKey::BoxedKey(BoxedKey&& other) noexcept
    : ConstBoxedKey(std::move(static_cast<ConstBoxedKey&>(other))), storage_(std::move(other.storage_)) {
  // The buffer moved with its heap storage, so the views taken over still
  // point at the same bytes.
}

BoxedKey& BoxedKey::operator=(BoxedKey&& other) noexcept {
  if (this != &other) {
    storage_ = std::move(other.storage_);
    static_cast<ConstBoxedKey&>(*this) = std::move(static_cast<ConstBoxedKey&>(other));
  }
  return *this;
}

BoxedKey BoxedKey::FromTuple(const ConstTuple& boxed) {
  BoxedKey key;
  key.Assign(ConstBoxedKey::Parse(boxed));
  return key;
}

void BoxedKey::Assign(const ConstBoxedKey& source) {
  if (&source == this) {
    return;
  }
  if (source.IsBad()) {
    storage_ = Tuple();
    SetBad();
    return;
  }
  // Through a fresh copy: the source may view this key's own storage.
  Tuple copy(source.GetBoxedTuple());
  storage_ = std::move(copy);
  Rederive();
  // Always the source's number: the index-only key of index 21 must stay a
  // key of index 21 when copied.
  SetIndexId(source.GetIndexId());
}

void BoxedKey::Rederive() noexcept {
  if (storage_.DataSize() == 0) {
    static_cast<ConstBoxedKey&>(*this) = ConstBoxedKey();
    return;
  }
  ViewWellFormed(storage_);
}
