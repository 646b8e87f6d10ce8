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
