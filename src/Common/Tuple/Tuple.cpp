#include "Common/Tuple/Tuple.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Utils/MemorySafety.h"

namespace {

constexpr char kEmptyTag = static_cast<char>(TupleElementType::Empty);

uint64_t ElementSize(const TupleElement& element, bool compact) {
  return compact ? element.GetCompactSerializedSize() : element.GetSerializedSize();
}

void EncodeAt(char* destination, const TupleElement& element, bool compact) {
  if (compact) {
    element.EncodeCompact(TupleElementProto::At(destination));
  } else {
    element.Encode(TupleElementProto::At(destination));
  }
}

}  // namespace

Tuple::Tuple() noexcept { SetView(nullptr, 0, 0); }

Tuple::Tuple(const Tuple& other) : Tuple(static_cast<const ConstTuple&>(other)) {}

Tuple::Tuple(const ConstTuple& view) : buffer_(view.GetRange()) { ViewWholeBuffer(); }

Tuple::Tuple(const ConstTuple& view, const TupleElement& element, bool compact) {
  const uint64_t elementSize = ElementSize(element, compact);
  Reserve(view.DataSize() + elementSize);
  ViewWholeBuffer();
  SafeMemcpy(MutableData(), view.Data(), view.DataSize());
  EncodeAt(MutableData() + view.DataSize(), element, compact);
}

Tuple::Tuple(const ConstTuple& first, const ConstTuple& second) {
  Reserve(first.DataSize() + second.DataSize());
  ViewWholeBuffer();
  SafeMemcpy(MutableData(), first.Data(), first.DataSize());
  SafeMemcpy(MutableData() + first.DataSize(), second.Data(), second.DataSize());
}

Tuple::Tuple(Tuple&& other) noexcept : Tuple() { *this = std::move(other); }

Tuple& Tuple::operator=(const Tuple& other) { return *this = static_cast<const ConstTuple&>(other); }

Tuple& Tuple::operator=(const ConstTuple& view) {
  // Copy first: the view may look into this tuple's own bytes.
  Tuple copy(view);
  return *this = std::move(copy);
}

Tuple& Tuple::operator=(Tuple&& other) noexcept {
  if (this == &other) {
    return *this;
  }
  const bool sameBuffer = buffer_.Data() == other.buffer_.Data() && buffer_.Size() == other.buffer_.Size();
  if (!sameBuffer) {
    buffer_ = std::move(other.buffer_);
  }
  SetView(buffer_.Data(), other.DataSize(), kCountUnknown);
  other.SetView(nullptr, 0, kCountUnknown);
  return *this;
}

Tuple& Tuple::Append(const TupleElement& element) {
  const uint64_t elementSize = element.GetSerializedSize();
  AppendAfterFillers(0, &element, elementSize, false);
  return *this;
}

Tuple& Tuple::AppendCompact(const TupleElement& element) {
  const uint64_t elementSize = element.GetCompactSerializedSize();
  AppendAfterFillers(0, &element, elementSize, true);
  return *this;
}

Tuple& Tuple::Set(uint64_t index, const TupleElement& element) { return SetElement(index, element, false); }

Tuple& Tuple::SetCompact(uint64_t index, const TupleElement& element) { return SetElement(index, element, true); }

Tuple& Tuple::SetElement(uint64_t index, const TupleElement& element, bool compact) {
  const uint64_t newSize = ElementSize(element, compact);
  const uint64_t size = DataSize();
  uint64_t offset = 0;
  uint64_t count = 0;
  while (count < index && offset < size) {
    const uint64_t step = TupleElement::EncodedSize(TupleElementProto::At(Data() + offset));
    offset = (step == 0 || step >= size - offset) ? size : offset + step;
    ++count;
  }
  if (offset >= size) {
    AppendAfterFillers(index - count, &element, newSize, compact);
    return *this;
  }

  uint64_t oldSize = TupleElement::EncodedSize(TupleElementProto::At(Data() + offset));
  if (oldSize > size - offset) {
    oldSize = size - offset;  // a malformed last element: replace what is there
  }
  if (oldSize == newSize) {
    EncodeAt(MutableData() + offset, element, compact);
    return *this;
  }
  const uint64_t tailStart = offset + oldSize;
  const uint64_t tailLength = size - tailStart;
  const uint64_t total = size - oldSize + newSize;
  Reserve(total);
  SetSize(total);
  std::memmove(MutableData() + offset + newSize, MutableData() + tailStart, tailLength);
  EncodeAt(MutableData() + offset, element, compact);
  return *this;
}

void Tuple::ResizeElements(uint64_t n) {
  if (n == 0) {
    SetSize(0);
    return;
  }
  const uint64_t size = DataSize();
  uint64_t offset = 0;
  uint64_t count = 0;
  while (count < n && offset < size) {
    const uint64_t step = TupleElement::EncodedSize(TupleElementProto::At(Data() + offset));
    offset = (step == 0 || step >= size - offset) ? size : offset + step;
    ++count;
  }
  if (offset < size) {
    SetSize(offset);
  } else if (count < n) {
    AppendAfterFillers(n - count, nullptr, 0, false);
  }
}

void Tuple::AppendAfterFillers(uint64_t fillers, const TupleElement* element, uint64_t elementSize, bool compact) {
  const uint64_t size = DataSize();
  const uint64_t total = size + fillers + elementSize;
  Reserve(total);
  if (fillers != 0) {
    std::memset(MutableData() + size, kEmptyTag, fillers);
  }
  if (element != nullptr) {
    EncodeAt(MutableData() + size + fillers, *element, compact);
  }
  SetSize(total);
}

void Tuple::Reserve(uint64_t bytes) {
  if (buffer_.Size() >= bytes) {
    return;
  }
  buffer_.SetBufferSize(bytes);
  RebaseView(buffer_.Data());
}

void Tuple::SetSize(uint64_t bytes) {
  if (bytes > buffer_.Size()) {
    ORVIK_THROW(std::out_of_range("Tuple size exceeds its buffer"), bytes, buffer_.Size());
  }
  SetView(buffer_.Data(), bytes, kCountUnknown);
}

void Tuple::ViewWholeBuffer() noexcept { SetView(buffer_.Data(), buffer_.Size(), kCountUnknown); }

void BuildTupleInto(Tuple& tuple, std::initializer_list<TupleElement> elements) {
  // The sizes of the first elements are kept from the first pass; keys and
  // records rarely have more.
  constexpr size_t kKeptSizes = 8;
  uint64_t sizes[kKeptSizes];
  uint64_t size = 0;
  size_t index = 0;
  for (const TupleElement& element : elements) {
    const uint64_t elementSize = element.GetSerializedSize();
    if (index < kKeptSizes) {
      sizes[index] = elementSize;
    }
    size += elementSize;
    ++index;
  }
  tuple.Reserve(size);
  char* out = tuple.GetBuffer().Data();
  index = 0;
  for (const TupleElement& element : elements) {
    element.Encode(TupleElementProto::At(out));
    out += index < kKeptSizes ? sizes[index] : element.GetSerializedSize();
    ++index;
  }
  tuple.SetSize(size);
}

Tuple BuildTuple(std::initializer_list<TupleElement> elements) {
  Tuple tuple;
  BuildTupleInto(tuple, elements);
  return tuple;
}

Tuple MakeTuple(const std::string& text) { return Tuple(ConstTuple(), TupleElement(text)); }

Tuple operator+(const ConstTuple& view, const TupleElement& element) { return Tuple(view, element); }

Tuple operator+(const ConstTuple& first, const ConstTuple& second) { return Tuple(first, second); }

Tuple ConcatCompact(const ConstTuple& view, const TupleElement& element) { return Tuple(view, element, true); }
