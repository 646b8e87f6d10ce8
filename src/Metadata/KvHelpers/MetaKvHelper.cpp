/*
 * Builds and reads the value of a metadata record, whose three elements are changed independently
 * through partial values. The base class holds the reading and writing order and calls virtual
 * methods for the parts that differ, so a version class replaces the form of element 1 or element
 * 2 and inherits the rest. Parsers check the outer value once and then read nested tuples without
 * another check. The classes hold no state, so calls need no order among themselves.
 */
#include "Metadata/KvHelpers/MetaKvHelper.h"

#include <variant>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

#include "Metadata/KvHelpers/BasePointerKvHelper.h"
#include "Metadata/KvHelpers/KvParse.h"
#include "Metadata/KvHelpers/LayoutPointerTuple.h"
#include "Metadata/KvHelpers/V10/BasePointerHelper.h"

namespace {

// MakeFileMetadataValue reaches the same position by writing two "__any__" elements first, so a
// change here has to be made there too.
constexpr uint64_t kFileMetadataIndex = 2;

// The leading "__any__" protects the root pointer and the closing "__any_suffix__" the file
// metadata, so setting external metadata cannot disturb either of them.
Tuple PartialValue(const TupleElement& externalElement) {
  Tuple value;
  value.AppendCompact(TupleElement::Any()).AppendCompact(externalElement).AppendCompact(TupleElement::AnySuffix());
  return value;
}

}  // namespace

Tuple MakeFileMetadataTuple(const FileMetadata& metadata) {
  // Tiering is a nested tuple of its own, so the reader has to open a second reader on element 3
  // to get the day.
  Tuple tiering;
  tiering.Append(TupleElement(metadata.tiering.lastAccessDay));
  Tuple reserved;
  reserved.Append(TupleElement::Empty());
  Tuple tuple;
  tuple.Append(TupleElement(metadata.size))
      .Append(TupleElement(metadata.creationTime))
      .Append(TupleElement(metadata.updateTime))
      .Append(TupleElement(tiering))
      .Append(TupleElement(reserved));
  return tuple;
}

FileMetadata ParseFileMetadataTuple(const ConstTuple& tuple) {
  KvElementReader reader(tuple);
  FileMetadata metadata;
  metadata.size = KvNumberOf(reader.Next());
  metadata.creationTime = KvNumberOf(reader.Next());
  metadata.updateTime = KvNumberOf(reader.Next());
  const ConstTuple tiering(reader.Next());
  metadata.tiering.lastAccessDay = KvNumberOf(KvElementReader(tiering).Next());
  return metadata;
}

Tuple MetaKvHelper::MakeExternalMetadataValue(const ObjectLayout::BasePointer& /*basePointer*/,
                                              const ExternalFileMetadata& metadata) const {
  // Kind 0 drops metadata.value: kind 0 with value 7 writes "__empty__", which
  // ParseExternalMetadata reads back as a default record.
  if (metadata.kind == 0) {
    return PartialValue(TupleElement::Empty());
  }
  Tuple external;
  external.AppendCompact(TupleElement(metadata.kind)).AppendCompact(TupleElement(metadata.value));
  return PartialValue(TupleElement(external));
}

Tuple MetaKvHelper::MakeMetadataTuple(const FileMetadata& metadata) const { return MakeFileMetadataTuple(metadata); }

FileMetadata MetaKvHelper::ParseMetadataTuple(const ConstTuple& tuple) const {
  return ParseFileMetadataTuple(tuple);
}

Tuple MetaKvHelper::MakeFileMetadataValue(const FileMetadata& metadata) const {
  // Goes through the virtual method, so the V6 class gets its three-number tuple here without
  // overriding this one.
  const Tuple fileMetadata = MakeMetadataTuple(metadata);
  Tuple value;
  value.AppendCompact(TupleElement::Any())
      .AppendCompact(TupleElement::Any())
      .AppendCompact(TupleElement(fileMetadata));
  return value;
}

FileMetadata MetaKvHelper::ParseFileMetadata(const ConstTuple& value) const {
  // The nested tuple is decoded without a check of its own, so the outer value has to pass first.
  ORVIK_KV_PARSE_CHECK(value.IsValid(), "MetaKvHelper::ParseFileMetadata", "!value.IsValid()");
  return ParseMetadataTuple(ConstTuple(KvElementAt(value, kFileMetadataIndex)));
}

uint8_t MetaKvHelper::GetExternalMetadataKind(const ConstTuple& value) const {
  return ParseExternalMetadata(value).kind;
}

ObjectLayout::BasePointer MetaKvHelper::GetBasePointer(const ConstTuple& /*value*/) const {
  return ObjectLayout::NoBasePointer{};
}

ExternalFileMetadata MetaKvHelper::ParseExternalMetadata(const ConstTuple& value) const {
  ORVIK_KV_PARSE_CHECK(value.IsValid(), "MetaKvHelper::ParseExternalMetadata", "!value.IsValid()");
  const TupleElement element = KvElementAt(value, 1);
  // Both "__empty__" and a nested tuple of zero bytes mean no external file; the reader below
  // would throw on the latter.
  if (element.GetType() == TupleElementType::Empty) {
    return {};
  }
  const ConstTuple external(element);
  if (external.DataSize() == 0) {
    return {};
  }
  KvElementReader reader(external);
  ExternalFileMetadata metadata;
  metadata.kind = static_cast<uint8_t>(KvNumberOf(reader.Next()));
  metadata.value = KvNumberOf(reader.Next());
  return metadata;
}

MetaLayoutInfo MetaKvHelper::ParseLayoutInfo(const ConstTuple& value) const {
  MetaLayoutInfo info;
  // Returns before IsValid is asked, so an absent record gives empty info whatever IsValid says of
  // zero bytes.
  if (value.DataSize() == 0) {
    return info;
  }
  ORVIK_KV_PARSE_CHECK(value.IsValid(), "MetaKvHelper::ParseLayoutInfo", "!value.IsValid()");
  info.layoutPointer = ParseLayoutPointer(KvElementAt(value, 0));
  // A record that the root pointer's partial value created holds that
  // element alone: no external file.
  if (value.Size() < 2) {
    return info;
  }
  // Both calls are virtual and may read element 1, which is why the size test has to come first.
  info.basePointer = GetBasePointer(value);
  info.externalMetadata = ParseExternalMetadata(value);
  return info;
}

void MetaKvHelper::SetFileMetadata(Tuple* value, const FileMetadata& metadata) const {
  ORVIK_KV_PARSE_CHECK(value->IsValid(), "MetaKvHelper::SetFileMetadata", "!value->IsValid()");
  // The stored tuple is replaced whole and not merged, so a caller that wants to keep the last
  // access day must pass it in `metadata`.
  const Tuple fileMetadata = MakeMetadataTuple(metadata);
  value->SetCompact(kFileMetadataIndex, TupleElement(fileMetadata));
}

KeyValue MetaKvHelper::CreateExternalFileIndex(const ConstKeyValue& /*record*/) const { return {}; }

namespace V10 {

Tuple MetaKvHelper::MakeExternalMetadataValue(const ObjectLayout::BasePointer& basePointer,
                                              const ExternalFileMetadata& metadata) const {
  // Only metadata.value is used; metadata.kind is not, because the kind is read back from the base
  // pointer's type. When Make gives no tuple, element 1 is set to "__empty__".
  const std::optional<Tuple> pointer = BasePointerHelper::Make(basePointer, metadata.value);
  return PartialValue(pointer ? TupleElement(*pointer) : TupleElement::Empty());
}

ObjectLayout::BasePointer MetaKvHelper::GetBasePointer(const ConstTuple& value) const {
  ORVIK_KV_PARSE_CHECK(value.IsValid(), "V10::MetaKvHelper::GetBasePointer", "!value.IsValid()");
  return BasePointerHelper::ParseBasePointer(KvElementAt(value, 1));
}

ExternalFileMetadata MetaKvHelper::ParseExternalMetadata(const ConstTuple& value) const {
  ORVIK_KV_PARSE_CHECK(value.IsValid(), "V10::MetaKvHelper::ParseExternalMetadata", "!value.IsValid()");
  const TupleElement element = KvElementAt(value, 1);
  // Kind and value come from the same element; it is handed on as it stands, with no test for
  // "__empty__" here.
  return {ReadExternalKind(element), ReadExternalValue(element)};
}

KeyValue MetaKvHelper::CreateExternalFileIndex(const ConstKeyValue& record) const {
  const ConstTuple& key = record.GetKey();
  // The size test keeps out the per-client copies: (2, id, 20) may yield an entry, (2, id, 20, 5)
  // yields none. A value of zero bytes has no element 1 to read and is left out before
  // GetBasePointer.
  if (!KvIsNodeKeyOfKind(key, NodeKvHelper::kMetadataKind) || key.Size() != 3 || record.GetValue().DataSize() == 0) {
    return {};
  }
  const ObjectLayout::BasePointer pointer = GetBasePointer(record.GetValue());
  const auto* single = std::get_if<ObjectLayout::SingleObjectPointer>(&pointer);
  if (single == nullptr) {
    return {};
  }
  KeyValue index;
  // The entry is all key: data store id and file id, with the value left empty.
  index.key = MakeExternalFileIndexKey(single->dataStoreId, FileId(KvElementAt(key, 1).GetVersion()));
  return index;
}

}  // namespace V10

namespace V8 {

Tuple MetaKvHelper::MakeExternalMetadataValue(const ObjectLayout::BasePointer& /*basePointer*/,
                                              const ExternalFileMetadata& /*metadata*/) const {
  // Throws for any arguments, kind 0 included, so callers must not use it even to clear external
  // metadata in these versions.
  ORVIK_THROW(KelsumVersionException("Base root pointer is not supported in kelsum versions < V9"));
}

}  // namespace V8

namespace V6 {

// Used by the inherited MakeFileMetadataValue and SetFileMetadata; metadata.tiering is silently
// not stored.
Tuple MetaKvHelper::MakeMetadataTuple(const FileMetadata& metadata) const {
  Tuple tuple;
  tuple.Append(TupleElement(metadata.size))
      .Append(TupleElement(metadata.creationTime))
      .Append(TupleElement(metadata.updateTime));
  return tuple;
}

FileMetadata MetaKvHelper::ParseMetadataTuple(const ConstTuple& tuple) const {
  KvElementReader reader(tuple);
  FileMetadata metadata;
  metadata.size = KvNumberOf(reader.Next());
  metadata.creationTime = KvNumberOf(reader.Next());
  metadata.updateTime = KvNumberOf(reader.Next());
  return metadata;
}

}  // namespace V6
