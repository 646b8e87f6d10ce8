#include "Metadata/KvHelpers/V10/BasePointerHelper.h"

#include <string>
#include <variant>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "DevSupport/DebugPointManager.h"
#include "Metadata/KvHelpers/KvParse.h"

namespace V10 {

namespace {

TupleElement Blob(const std::string& bytes) { return TupleElement(MemRange(bytes.data(), bytes.size())); }

// The nested tuple of a pointer element, or an empty one when there is none.
ConstTuple PointerTuple(const TupleElement& element) {
  if (element.GetType() == TupleElementType::Empty) {
    return {};
  }
  return ConstTuple(element);
}

}  // namespace

std::optional<Tuple> BasePointerHelper::Make(const ObjectLayout::BasePointer& pointer, uint64_t externalValue) {
  Tuple tuple;
  if (const auto* single = std::get_if<ObjectLayout::SingleObjectPointer>(&pointer)) {
    tuple.AppendCompact(TupleElement(uint8_t{1}))
        .AppendCompact(Blob(single->bytes1))
        .AppendCompact(Blob(single->bytes2))
        .AppendCompact(Blob(single->bytes3))
        .AppendCompact(TupleElement(single->text))
        .AppendCompact(TupleElement(externalValue))
        .AppendCompact(TupleElement(single->dataStoreId));
    return tuple;
  }
  if (const auto* http = std::get_if<ObjectLayout::HttpPointer>(&pointer)) {
    tuple.AppendCompact(TupleElement(uint8_t{2}))
        .AppendCompact(Blob(http->url))
        .AppendCompact(TupleElement(externalValue));
    return tuple;
  }
  return std::nullopt;
}

ObjectLayout::BasePointer BasePointerHelper::ParseBasePointer(const TupleElement& element) {
  const ConstTuple tuple = PointerTuple(element);
  if (tuple.DataSize() == 0) {
    return ObjectLayout::NoBasePointer{};
  }
  ORVIK_DEBUG_POINT("BasePointerHelper.ParseBasePointer");
  KvElementReader reader(tuple);
  const auto type = static_cast<uint8_t>(KvNumberOf(reader.Next()));
  switch (type) {
    case 0:
      return ObjectLayout::NoBasePointer{};
    case 1: {
      ObjectLayout::SingleObjectPointer pointer;
      pointer.bytes1 = KvTextOf(reader.Next());
      pointer.bytes2 = KvTextOf(reader.Next());
      pointer.bytes3 = KvTextOf(reader.Next());
      pointer.text = KvTextOf(reader.Next());
      reader.Next();  // the external value, read by ReadExternalValue
      pointer.dataStoreId = reader.Next().GetUuid();
      return pointer;
    }
    case 2:
      return ObjectLayout::HttpPointer{KvTextOf(reader.Next())};
    default:
      ORVIK_THROW(UnsupportedLayoutFeatureException("Unknown base pointer type: " + std::to_string(type)));
  }
}

uint8_t ReadExternalKind(const TupleElement& element) {
  const ConstTuple tuple = PointerTuple(element);
  if (tuple.DataSize() == 0) {
    return 0;
  }
  return static_cast<uint8_t>(KvNumberOf(KvElementAt(tuple, 0)));
}

uint64_t ReadExternalValue(const TupleElement& element) {
  const ConstTuple tuple = PointerTuple(element);
  if (tuple.DataSize() == 0) {
    return 0;
  }
  switch (static_cast<uint8_t>(KvNumberOf(KvElementAt(tuple, 0)))) {
    case 1:
      return KvNumberOf(KvElementAt(tuple, 5));
    case 2:
      return KvNumberOf(KvElementAt(tuple, 2));
    default:
      return 0;
  }
}

}  // namespace V10
