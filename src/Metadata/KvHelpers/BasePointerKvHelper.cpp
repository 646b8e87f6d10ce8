#include "Metadata/KvHelpers/BasePointerKvHelper.h"

#include <string>
#include <variant>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Metadata/KvHelpers/KvParse.h"

namespace {

constexpr uint8_t kExternalFilesPrefix = 18;
constexpr uint8_t kDataStoreFilesKind = 11;

}  // namespace

Tuple MakeExternalFileIndexKey(const boost::uuids::uuid& dataStoreId, const FileId& id) {
  Tuple key;
  key.AppendCompact(TupleElement(kExternalFilesPrefix))
      .AppendCompact(TupleElement(kDataStoreFilesKind))
      .AppendCompact(TupleElement(dataStoreId))
      .AppendCompact(TupleElement(static_cast<const Version&>(id)));
  return key;
}

bool BasePointerKvHelper::IsBasePointerKey(const ConstTuple& key) const {
  return KvIsNodeKeyOfKind(key, NodeKvHelper::kBasePointerKind);
}

Tuple BasePointerKvHelper::MakeKey(const FileId& id) const {
  Tuple key;
  key.AppendCompact(TupleElement(NodeKvHelper::kNodeKeyPrefix))
      .AppendCompact(TupleElement(static_cast<const Version&>(id)))
      .AppendCompact(TupleElement(NodeKvHelper::kBasePointerKind));
  return key;
}

ObjectLayout::BasePointer BasePointerKvHelper::ParseValue(const ConstTuple& value) const {
  if (value.DataSize() == 0) {
    return ObjectLayout::NoBasePointer{};
  }
  ORVIK_KV_PARSE_CHECK(value.IsValid(), "BasePointerKvHelper::ParseValue", "!value.IsValid()");
  KvElementReader reader(value);
  const TupleElement typeElement = reader.Next();
  if (typeElement.GetType() == TupleElementType::Empty) {
    return ObjectLayout::NoBasePointer{};
  }
  const auto type = static_cast<uint8_t>(KvNumberOf(typeElement));
  switch (type) {
    case 1: {
      ObjectLayout::SingleObjectPointer pointer;
      pointer.bytes1 = KvTextOf(reader.Next());
      pointer.bytes2 = KvTextOf(reader.Next());
      pointer.bytes3 = KvTextOf(reader.Next());
      pointer.text = KvTextOf(reader.Next());
      pointer.dataStoreId = reader.Next().GetUuid();
      return pointer;
    }
    case 2:
      return ObjectLayout::HttpPointer{KvTextOf(reader.Next())};
    default:
      ORVIK_THROW(UnsupportedLayoutFeatureException("Unknown base pointer type: " + std::to_string(type)));
  }
}

Tuple BasePointerKvHelper::MakeValue(const ObjectLayout::BasePointer& pointer) const {
  Tuple value;
  if (const auto* single = std::get_if<ObjectLayout::SingleObjectPointer>(&pointer)) {
    value.AppendCompact(TupleElement(uint8_t{1}))
        .AppendCompact(TupleElement(MemRange(single->bytes1.data(), single->bytes1.size())))
        .AppendCompact(TupleElement(MemRange(single->bytes2.data(), single->bytes2.size())))
        .AppendCompact(TupleElement(MemRange(single->bytes3.data(), single->bytes3.size())))
        .AppendCompact(TupleElement(single->text))
        .AppendCompact(TupleElement(single->dataStoreId));
  } else if (const auto* http = std::get_if<ObjectLayout::HttpPointer>(&pointer)) {
    value.AppendCompact(TupleElement(uint8_t{2}))
        .AppendCompact(TupleElement(MemRange(http->url.data(), http->url.size())));
  } else if (std::holds_alternative<ObjectLayout::NoBasePointer>(pointer)) {
    value.AppendCompact(TupleElement::Empty());
  } else {
    ORVIK_THROW(UnsupportedLayoutFeatureException("Unknown base pointer type: " + std::to_string(pointer.index())));
  }
  return value;
}

KeyValue BasePointerKvHelper::CreateExternalFileIndex(const ConstKeyValue& record) const {
  if (!IsBasePointerKey(record.GetKey())) {
    return {};
  }
  const ObjectLayout::BasePointer pointer = ParseValue(record.GetValue());
  const auto* single = std::get_if<ObjectLayout::SingleObjectPointer>(&pointer);
  if (single == nullptr) {
    return {};
  }
  KeyValue index;
  index.key = MakeExternalFileIndexKey(single->dataStoreId, FileId(KvElementAt(record.GetKey(), 1).GetVersion()));
  return index;
}

namespace V10 {

bool BasePointerKvHelper::IsBasePointerKey(const ConstTuple& /*key*/) const { return false; }

Tuple BasePointerKvHelper::MakeKey(const FileId& /*id*/) const { return {}; }

ObjectLayout::BasePointer BasePointerKvHelper::ParseValue(const ConstTuple& /*value*/) const {
  ORVIK_THROW(NotImplementedException());
}

Tuple BasePointerKvHelper::MakeValue(const ObjectLayout::BasePointer& /*pointer*/) const {
  ORVIK_THROW(NotImplementedException());
}

KeyValue BasePointerKvHelper::CreateExternalFileIndex(const ConstKeyValue& /*record*/) const { return {}; }

}  // namespace V10
