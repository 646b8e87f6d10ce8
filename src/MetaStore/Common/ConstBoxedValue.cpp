#include "MetaStore/Common/ConstBoxedValue.h"

#include <ostream>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/TupleElement.h"

namespace {

constexpr uint64_t kSTimeElement = 1;
constexpr uint64_t kMTimeElement = 2;
constexpr uint64_t kStateElement = 3;

bool IsNestedTupleTag(uint8_t tag) {
  return tag == static_cast<uint8_t>(TupleElementType::Tuple) ||
         tag == static_cast<uint8_t>(TupleElementType::Tuple8) ||
         tag == static_cast<uint8_t>(TupleElementType::Tuple32);
}

[[noreturn]] void ThrowInvalidStructure() { ORVIK_THROW(BadValueException("Invalid tuple structure!")); }

std::string VersionText(const std::optional<Version>& version) {
  return version ? version->ToString() : std::string("__not_set__");
}

}  // namespace

ConstBoxedValue::ConstBoxedValue(ConstBoxedValue&& other) noexcept
    : bad_(other.bad_), deleted_(other.deleted_), boxedTuple_(other.boxedTuple_) {
  other.bad_ = true;
  other.boxedTuple_ = ConstTuple();
}

ConstBoxedValue& ConstBoxedValue::operator=(ConstBoxedValue&& other) noexcept {
  if (this != &other) {
    bad_ = other.bad_;
    deleted_ = other.deleted_;
    boxedTuple_ = other.boxedTuple_;
    other.bad_ = true;
    other.boxedTuple_ = ConstTuple();
  }
  return *this;
}

ConstBoxedValue ConstBoxedValue::Parse(const ConstTuple& boxed) noexcept {
  ConstBoxedValue value;
  // The element walk trusts the length fields: outside bytes are validated
  // whole before anything reads them.
  if (boxed.DataSize() == 0 || !IsNestedTupleTag(static_cast<uint8_t>(boxed.Data()[0])) || !boxed.IsValid()) {
    value.bad_ = true;
    return value;
  }
  value.boxedTuple_ = boxed;
  value.deleted_ = false;
  return value;
}

ConstBoxedValue ConstBoxedValue::ParseStored(const ConstTuple& boxed) noexcept {
  ConstBoxedValue value;
  if (boxed.DataSize() == 0 || !IsNestedTupleTag(static_cast<uint8_t>(boxed.Data()[0]))) {
    value.bad_ = true;
    return value;
  }
  value.boxedTuple_ = boxed;
  value.deleted_ = false;
  return value;
}

void ConstBoxedValue::CheckBadValue() const {
  if (bad_) {
    ThrowInvalidStructure();
  }
}

const ConstTuple& ConstBoxedValue::GetBoxedTuple() const {
  CheckBadValue();
  return boxedTuple_;
}

ConstTuple ConstBoxedValue::Unbox() const {
  CheckBadValue();
  if (deleted_ || boxedTuple_.DataSize() == 0) {
    return ConstTuple();
  }
  // Every range scan unboxes each value it reads: element 0's payload is read
  // straight from its header instead of decoding a whole element.
  const TupleElementProto* first = TupleElementProto::At(boxedTuple_.Data());
  if (IsNestedTupleTag(first->Tag())) {
    return ConstTuple(first->GetPayload());
  }
  return ConstTuple(boxedTuple_.Get(0));
}

std::optional<TupleElement> ConstBoxedValue::GetOptionalElement(uint64_t index, TupleElementType expected) const {
  CheckBadValue();
  if (boxedTuple_.Size() <= index) {
    return std::nullopt;
  }
  TupleElement element = boxedTuple_.Get(index);
  if (element.GetType() == TupleElementType::Empty) {
    return std::nullopt;
  }
  if (element.GetType() != expected) {
    ThrowInvalidStructure();
  }
  return element;
}

std::optional<Version> ConstBoxedValue::GetSecondElement() const {
  auto element = GetOptionalElement(kSTimeElement, TupleElementType::Version);
  return element ? std::optional<Version>(element->GetVersion()) : std::nullopt;
}

std::optional<Version> ConstBoxedValue::GetThirdElement() const {
  auto element = GetOptionalElement(kMTimeElement, TupleElementType::Version);
  return element ? std::optional<Version>(element->GetVersion()) : std::nullopt;
}

std::optional<uint8_t> ConstBoxedValue::GetFourthElementByte() const {
  auto element = GetOptionalElement(kStateElement, TupleElementType::UInt8);
  return element ? std::optional<uint8_t>(element->GetUInt8()) : std::nullopt;
}

bool ConstBoxedValue::operator==(const ConstBoxedValue& other) const {
  if (bad_ || other.bad_) {
    return bad_ && other.bad_;
  }
  return ConstTuple::Compare(boxedTuple_, other.boxedTuple_, true) == 0;
}

std::string ConstBoxedValue::MetadataToString() const {
  std::string text = "sTime=" + VersionText(GetSecondElement());
  text += ", mTime=" + VersionText(GetThirdElement());
  text += ", ";
  const auto state = GetFourthElementByte();
  text += !state ? "__not_set__" : (*state == 0 ? "LIVE" : "DELETED");
  return text;
}

std::string ConstBoxedValue::ToString() const {
  if (bad_) {
    return "(__bad_value__)";
  }
  try {
    return "(" + Unbox().ToString() + ", " + MetadataToString() + ")";
  } catch (const BadValueException&) {
    // A misplaced element kind: printed like any other malformed value.
    return "(__bad_value__)";
  }
}

std::ostream& operator<<(std::ostream& stream, const ConstBoxedValue& value) { return stream << value.ToString(); }

BoxedValue::BoxedValue(const ConstTuple& plainValue, const ConstBoxedValue* base) {
  // The caller's bytes enter the store here; what is stored is read back
  // without another walk (ParseStored), so a malformed plain value is bad
  // from the start, as it would have been when read.
  if (!plainValue.IsValid()) {
    SetFlags(true, false);
    return;
  }
  // The elements to write: the plain value, then what the base carries, with
  // `__empty__` where the base lacks an element before one it has.
  TupleElement elements[kStateElement + 1] = {TupleElement(plainValue), TupleElement::Empty(), TupleElement::Empty(),
                                              TupleElement::Empty()};
  uint64_t count = 1;
  if (base != nullptr) {
    if (auto sTime = base->GetSecondElement()) {
      elements[kSTimeElement] = TupleElement(*sTime);
      count = kSTimeElement + 1;
    }
    if (auto mTime = base->GetThirdElement()) {
      elements[kMTimeElement] = TupleElement(*mTime);
      count = kMTimeElement + 1;
    }
    if (auto state = base->GetFourthElementByte()) {
      elements[kStateElement] = TupleElement(*state);
      count = kStateElement + 1;
    }
  }
  // One allocation of exactly the encoded size.
  uint64_t size = 0;
  for (uint64_t i = 0; i < count; ++i) {
    size += elements[i].GetCompactSerializedSize();
  }
  storage_.Reserve(size);
  for (uint64_t i = 0; i < count; ++i) {
    storage_.AppendCompact(elements[i]);
  }
  SetFlags(false, plainValue.DataSize() == 0);
  SetView(storage_);
}

BoxedValue::BoxedValue(const BoxedValue& source) : ConstBoxedValue() { Assign(source); }

BoxedValue& BoxedValue::operator=(const ConstBoxedValue& source) {
  Assign(source);
  return *this;
}

BoxedValue& BoxedValue::operator=(const BoxedValue& source) {
  Assign(source);
  return *this;
}

BoxedValue::BoxedValue(BoxedValue&& other) noexcept
    : ConstBoxedValue(std::move(static_cast<ConstBoxedValue&>(other))), storage_(std::move(other.storage_)) {
  // The heap bytes moved with the buffer, so the view taken over stays valid.
}

BoxedValue& BoxedValue::operator=(BoxedValue&& other) noexcept {
  if (this != &other) {
    storage_ = std::move(other.storage_);
    static_cast<ConstBoxedValue&>(*this) = std::move(static_cast<ConstBoxedValue&>(other));
  }
  return *this;
}

BoxedValue BoxedValue::FromConstBoxedValue(const ConstBoxedValue& source) {
  BoxedValue value;
  value.Assign(source);
  return value;
}

BoxedValue BoxedValue::FromTuple(const ConstTuple& boxed) {
  return FromConstBoxedValue(ConstBoxedValue::Parse(boxed));
}

void BoxedValue::Assign(const ConstBoxedValue& source) {
  if (&source == this) {
    return;
  }
  if (source.IsBad()) {
    storage_ = Tuple();
    SetView(ConstTuple());
    SetFlags(true, IsDeleted());
    return;
  }
  // Through a fresh copy: the source may view this value's own storage.
  Tuple copy(source.GetBoxedTuple());
  storage_ = std::move(copy);
  SetView(storage_);
  SetFlags(false, source.IsDeleted());
}

void BoxedValue::SetElement(uint64_t index, const TupleElement& element) {
  CheckBadValue();
  if (storage_.DataSize() == 0) {
    // The default deletion request holds no bytes yet: give it its empty
    // plain value first, so that element 0 stays a nested tuple.
    storage_ = ConcatCompact(ConstTuple(), TupleElement(ConstTuple()));
  }
  storage_.SetCompact(index, element);
  SetView(storage_);
}

void BoxedValue::SetSecondElement(const Version& sTime) { SetElement(kSTimeElement, TupleElement(sTime)); }

void BoxedValue::SetThirdElement(const Version& mTime) { SetElement(kMTimeElement, TupleElement(mTime)); }

void BoxedValue::SetFourthElementByte(uint8_t state) { SetElement(kStateElement, TupleElement(state)); }

void BoxedValue::ClearSecondElement() {
  CheckBadValue();
  if (storage_.Size() > kSTimeElement) {
    SetElement(kSTimeElement, TupleElement::Empty());
  }
}

void BoxedValue::ClearThirdElement() {
  CheckBadValue();
  if (storage_.Size() > kMTimeElement) {
    SetElement(kMTimeElement, TupleElement::Empty());
  }
}
