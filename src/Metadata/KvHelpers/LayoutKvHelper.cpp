#include "Metadata/KvHelpers/LayoutKvHelper.h"

#include <utility>
#include <variant>

#include "Common/Kelsum/KelsumCapabilities.h"
#include "Metadata/KvHelpers/KvParse.h"
#include "Metadata/KvHelpers/LayoutPointerTuple.h"
#include "Metadata/KvHelpers/V3/LayoutKvHelper.h"

namespace ObjectLayout {

namespace {

constexpr uint8_t kGcMarkerPrefix = 1;
constexpr uint8_t kDataPointer = 1;
constexpr uint8_t kDescriptorPointer = 2;

}  // namespace

LayoutKvHelperBase::~LayoutKvHelperBase() = default;

bool LayoutKvHelperBase::IsGcMarkerKey(const ConstTuple& key) {
  if (!key.IsValid() || key.Size() < 1) {
    return false;
  }
  const TupleElement prefix = KvElementAt(key, 0);
  return prefix.GetType() == TupleElementType::UInt8 && prefix.GetUInt8() == kGcMarkerPrefix;
}

GcMarker LayoutKvHelperBase::ParseGcMarker(const ConstTuple& key, const ConstTuple& value) {
  constexpr char kLabel[] = "LayoutKvHelperBase::ParseGcMarker";
  ORVIK_KV_PARSE_CHECK(IsGcMarkerKey(key), kLabel, "!IsGcMarkerKey(key)");
  ORVIK_KV_PARSE_CHECK(key.Size() == 5, kLabel, "key.Size() != 5");
  KvElementReader keyReader(key);
  keyReader.Skip();
  const TupleElement file = keyReader.Next();
  const TupleElement version = keyReader.Next();
  const TupleElement physId = keyReader.Next();
  const TupleElement kind = keyReader.Next();
  // A marker of a foreign shape must not turn into a pointer at some other
  // object: every element has to be of the type the writer gives it.
  ORVIK_KV_PARSE_CHECK(file.GetType() == TupleElementType::Version &&
                           version.GetType() == TupleElementType::Version &&
                           physId.GetType() == TupleElementType::Uuid && kind.GetType() == TupleElementType::UInt8,
                       kLabel, "key element types");
  GcMarker marker;
  marker.file = FileId(file.GetVersion());
  marker.pointer.ver = version.GetVersion();
  marker.pointer.physId = physId.GetUuid();
  marker.pointer.type = kind.GetUInt8() == 0 ? kDataPointer : kDescriptorPointer;
  if (value.DataSize() == 0) {
    return marker;
  }
  ORVIK_KV_PARSE_CHECK(value.IsValid(), kLabel, "!value.IsValid()");
  ORVIK_KV_PARSE_CHECK(value.Size() == 2, kLabel, "value.Size() != 2");
  KvElementReader valueReader(value);
  const TupleElement first = valueReader.Next();
  const TupleElement second = valueReader.Next();
  ORVIK_KV_PARSE_CHECK(first.GetType() == TupleElementType::UInt32 && second.GetType() == TupleElementType::UInt32,
                       kLabel, "value element types");
  if (marker.pointer.type == kDataPointer) {
    marker.pointer.data = {first.GetUInt32(), second.GetUInt32()};
  } else {
    marker.pointer.descr = {0, first.GetUInt32()};
  }
  return marker;
}

LayoutKvHelper::LayoutKvHelper(std::shared_ptr<const NodeKvHelper> nodeKvHelper)
    : nodeKvHelper_(std::move(nodeKvHelper)) {}

LayoutKvHelper::~LayoutKvHelper() = default;

std::unique_ptr<LayoutKvHelperBase> LayoutKvHelper::Create(KelsumVersion version) {
  if (version == KelsumVersion::Unknown) {
    version = GetKelsumContext().GetKelsumVersion();
  }
  if (version < KelsumVersion::V4) {
    return std::make_unique<V3::LayoutKvHelper>();
  }
  return std::make_unique<LayoutKvHelper>(NodeKvHelper::Create(version));
}

Tuple LayoutKvHelper::MakeRootPointerKey(const FileId& id) const { return nodeKvHelper_->MakeKind20Key(id); }

MutableBufferPair LayoutKvHelper::MakeNodeRange(const FileId& id) const {
  Tuple prefix;
  prefix.AppendCompact(TupleElement(NodeKvHelper::kNodeKeyPrefix))
      .AppendCompact(TupleElement(static_cast<const Version&>(id)));
  return KvPrefixRange(prefix);
}

Tuple LayoutKvHelper::MakeRootPointerValue(const Pointer& pointer) const {
  Tuple value;
  value.AppendCompact(TupleElement(MakeLayoutPointerTuple(pointer))).AppendCompact(TupleElement::AnySuffix());
  return value;
}

std::optional<Pointer> LayoutKvHelper::ParseRootPointer(const ConstTuple& value) const {
  if (value.DataSize() == 0) {
    return std::nullopt;
  }
  ORVIK_KV_PARSE_CHECK(value.IsValid(), "LayoutKvHelper::ParseRootPointer", "!value.IsValid()");
  return ParseLayoutPointer(KvElementAt(value, 0));
}

void LayoutKvHelper::FoldLayoutInfo(const ConstTuple& key, const ConstTuple& value, MetaLayoutInfo& info) const {
  if (nodeKvHelper_->BasePointer().IsBasePointerKey(key)) {
    info.basePointer = nodeKvHelper_->BasePointer().ParseValue(value);
    return;
  }
  if (!nodeKvHelper_->IsKind20Key(key) || value.DataSize() == 0) {
    return;
  }
  const MetaLayoutInfo fromMeta = nodeKvHelper_->Meta().ParseLayoutInfo(value);
  info.layoutPointer = fromMeta.layoutPointer;
  info.externalMetadata = fromMeta.externalMetadata;
  // The newest format keeps the base pointer in a record of its own, read
  // before this one: only a format that embeds one replaces it.
  if (!std::holds_alternative<NoBasePointer>(fromMeta.basePointer)) {
    info.basePointer = fromMeta.basePointer;
  }
}

Tuple LayoutKvHelper::MakeBasePointerKey(const FileId& id) const { return nodeKvHelper_->BasePointer().MakeKey(id); }

Tuple LayoutKvHelper::MakeBasePointerValue(const BasePointer& pointer) const {
  return nodeKvHelper_->BasePointer().MakeValue(pointer);
}

Tuple LayoutKvHelper::MakeExternalMetadataValue(const BasePointer& pointer,
                                                const ExternalFileMetadata& metadata) const {
  return nodeKvHelper_->Meta().MakeExternalMetadataValue(pointer, metadata);
}

bool LayoutKvHelper::IsActiveLayoutKey(const ConstTuple& key) const { return nodeKvHelper_->IsKind20Key(key); }

FileId LayoutKvHelper::GetFileId(const ConstTuple& key) const { return nodeKvHelper_->GetNodeId(key); }

Tuple LayoutKvHelper::MakeGcMarkerKey(const FileId& id, const Pointer& pointer) const {
  Tuple key;
  key.AppendCompact(TupleElement(kGcMarkerPrefix))
      .AppendCompact(TupleElement(static_cast<const Version&>(id)))
      .AppendCompact(TupleElement(pointer.ver))
      .AppendCompact(TupleElement(pointer.physId))
      .AppendCompact(TupleElement(static_cast<uint8_t>(pointer.type == kDataPointer ? 0 : 1)));
  return key;
}

std::optional<MutableBufferPair> LayoutKvHelper::MakeGcMarkerRange(const FileId& id) const {
  Tuple prefix;
  prefix.AppendCompact(TupleElement(kGcMarkerPrefix)).AppendCompact(TupleElement(static_cast<const Version&>(id)));
  return KvPrefixRange(prefix);
}

Tuple LayoutKvHelper::MakeGcMarkerValue(const Pointer& pointer) const {
  Tuple value;
  if (pointer.type == kDataPointer) {
    value.AppendCompact(TupleElement(pointer.data.offset)).AppendCompact(TupleElement(pointer.data.size));
  } else if (pointer.type == kDescriptorPointer) {
    value.AppendCompact(TupleElement(pointer.descr.headerSize)).AppendCompact(TupleElement(uint32_t{0}));
  }
  return value;
}

}  // namespace ObjectLayout
