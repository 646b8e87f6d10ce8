#include "Metadata/KvHelpers/NodeKvHelper.h"

#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Metadata/KvHelpers/AttributeKvHelper.h"
#include "Metadata/KvHelpers/BasePointerKvHelper.h"
#include "Metadata/KvHelpers/KvParse.h"
#include "Metadata/KvHelpers/MetaKvHelper.h"

namespace {

Tuple NodePrefix(const FileId& id) {
  Tuple key;
  key.AppendCompact(TupleElement(NodeKvHelper::kNodeKeyPrefix))
      .AppendCompact(TupleElement(static_cast<const Version&>(id)));
  return key;
}

Tuple NodeKindPrefix(const FileId& id, uint8_t kind) {
  Tuple key = NodePrefix(id);
  key.AppendCompact(TupleElement(kind));
  return key;
}

Tuple IndexPrefix(uint32_t nodeIndex) {
  Tuple key;
  key.AppendCompact(TupleElement(NodeKvHelper::kLocalMetadataIndexPrefix)).AppendCompact(TupleElement(nodeIndex));
  return key;
}

}  // namespace

NodeKvHelper::AttrBase::~AttrBase() = default;
NodeKvHelper::BasePointerBase::~BasePointerBase() = default;
NodeKvHelper::MetaBase::~MetaBase() = default;

void NodeKvHelper::AttrBase::ParseKey(const ConstTuple& key, FsEntryAttribute& out) const {
  ORVIK_KV_PARSE_CHECK(key.IsValid(), "ParseAttributeKeyValue (encrypted)", "!key.IsValid()");
  ORVIK_KV_PARSE_CHECK(key.Size() == 5, "ParseAttributeKeyValue (encrypted)", "key.ElementCount() != 5");
  KvElementReader reader(key);
  reader.Skip();
  out.id = FileId(reader.Next().GetVersion());
  reader.Skip();
  out.name = KvTextOf(reader.Next());
  out.visibility = static_cast<AttributeVisibility>(KvNumberOf(reader.Next()));
}

void NodeKvHelper::AttrBase::ParseValue(const ConstTuple& value, MemRange& out) const {
  ORVIK_KV_PARSE_CHECK(value.IsValid(), "ParseAttributeKeyValue (unencrypted)", "!value.IsValid()");
  ORVIK_KV_PARSE_CHECK(value.Size() == 1, "ParseAttributeKeyValue (unencrypted)", "value.ElementCount() != 1");
  out = KvElementAt(value, 0).GetMemRange();
}

NodeKvHelper::NodeKvHelper(std::unique_ptr<AttrBase> attr, std::unique_ptr<BasePointerBase> basePointer,
                           std::unique_ptr<MetaBase> meta)
    : attr_(std::move(attr)), basePointer_(std::move(basePointer)), meta_(std::move(meta)) {}

NodeKvHelper::~NodeKvHelper() = default;

std::unique_ptr<NodeKvHelper> NodeKvHelper::Create(KelsumVersion version) {
  if (version == KelsumVersion::Unknown) {
    version = GetKelsumContext().GetKelsumVersion();
  }
  if (version < KelsumVersion::V4) {
    ORVIK_THROW(KelsumVersionException("Node records are not supported in kelsum versions < V4"), version.Value());
  }
  std::unique_ptr<MetaBase> meta;
  if (version > KelsumVersion::V10) {
    meta = std::make_unique<MetaKvHelper>();
  } else if (version >= KelsumVersion::V9) {
    meta = std::make_unique<V10::MetaKvHelper>();
  }
  if (version > KelsumVersion::V10) {
    return std::make_unique<NodeKvHelper>(std::make_unique<AttributeKvHelper>(),
                                          std::make_unique<BasePointerKvHelper>(), std::move(meta));
  }
  return std::make_unique<NodeKvHelper>(std::make_unique<V10::AttributeKvHelper>(),
                                        std::make_unique<V10::BasePointerKvHelper>(), std::move(meta));
}

const NodeKvHelper::MetaBase& NodeKvHelper::Meta() const {
  if (!meta_) {
    ORVIK_THROW(NotImplementedException());
  }
  return *meta_;
}

Tuple NodeKvHelper::MakeAttrKey(const FsEntryAttribute& attribute) const {
  Tuple key = NodeKindPrefix(attribute.id, kAttributeKind);
  key.AppendCompact(TupleElement(attribute.name))
      .AppendCompact(TupleElement(static_cast<uint32_t>(attribute.visibility)));
  return key;
}

bool NodeKvHelper::IsAttrKey(const ConstTuple& key) const { return KvIsNodeKeyOfKind(key, kAttributeKind); }

MutableBufferPair NodeKvHelper::MakeAttrRange(const FileId& id) const {
  return KvPrefixRange(NodeKindPrefix(id, kAttributeKind));
}

MutableBufferPair NodeKvHelper::MakeAttrNameRange(const FileId& id, const std::string& name) const {
  Tuple prefix = NodeKindPrefix(id, kAttributeKind);
  prefix.AppendCompact(TupleElement(name));
  return KvPrefixRange(prefix);
}

Tuple NodeKvHelper::MakeAttrValue(MemRange data) const {
  Tuple value;
  value.AppendCompact(TupleElement(data));
  return value;
}

Tuple NodeKvHelper::MakeKind20Key(const FileId& id) const { return NodeKindPrefix(id, kMetadataKind); }

Tuple NodeKvHelper::MakeLocalMetadataKey(uint32_t nodeIndex, const FileId& id) const {
  Tuple key = NodeKindPrefix(id, kMetadataKind);
  key.AppendCompact(TupleElement(nodeIndex));
  return key;
}

MutableBufferPair NodeKvHelper::MakeAllNodesRange() const {
  Tuple prefix;
  prefix.AppendCompact(TupleElement(kNodeKeyPrefix));
  return KvPrefixRange(prefix);
}

bool NodeKvHelper::IsMetadataKey(const ConstTuple& key) const { return KvIsNodeKeyOfKind(key, kMetadataKind); }

bool NodeKvHelper::IsKind20Key(const ConstTuple& key) const { return IsMetadataKey(key) && key.Size() == 3; }

bool NodeKvHelper::IsKind20KeyWithSuffix(const ConstTuple& key) const {
  return IsMetadataKey(key) && key.Size() > 3;
}

uint32_t NodeKvHelper::GetKind20Suffix(const ConstTuple& key) const {
  ORVIK_KV_PARSE_CHECK(key.IsValid(), "NodeKvHelper::GetKind20Suffix", "!key.IsValid()");
  return static_cast<uint32_t>(KvNumberOf(KvElementAt(key, 3)));
}

FileId NodeKvHelper::GetNodeId(const ConstTuple& key) const {
  ORVIK_KV_PARSE_CHECK(key.IsValid(), "NodeKvHelper::GetNodeId", "!key.IsValid()");
  return FileId(KvElementAt(key, 1).GetVersion());
}

MutableBufferPair NodeKvHelper::MakeLocalMetadataIndexRange(uint32_t nodeIndex) const {
  return KvPrefixRange(IndexPrefix(nodeIndex));
}

MutableBufferPair NodeKvHelper::MakeLocalMetadataIndexRangeFrom(uint32_t nodeIndex, const FileId& id) const {
  Tuple begin = IndexPrefix(nodeIndex);
  begin.AppendCompact(TupleElement(static_cast<const Version&>(id)));
  const Tuple end(IndexPrefix(nodeIndex), TupleElement::Max(), true);
  return {MutableBuffer(begin.GetRange()), MutableBuffer(end.GetRange())};
}

KeyValue NodeKvHelper::CreateLocalMetadataIndex(const ConstKeyValue& record) const {
  const ConstTuple& key = record.GetKey();
  if (!IsKind20KeyWithSuffix(key)) {
    return {};
  }
  KvElementReader reader(key);
  reader.Skip();
  const TupleElement nodeId = reader.Next();
  reader.Skip();
  const auto nodeIndex = static_cast<uint32_t>(KvNumberOf(reader.Next()));
  KeyValue index;
  index.key = IndexPrefix(nodeIndex);
  index.key.AppendCompact(nodeId);
  return index;
}

Tuple NodeKvHelper::LocalMetadataKeyFromIndex(const ConstTuple& indexKey) const {
  ORVIK_KV_PARSE_CHECK(indexKey.IsValid(), "NodeKvHelper::LocalMetadataKeyFromIndex", "!indexKey.IsValid()");
  KvElementReader reader(indexKey);
  const TupleElement prefix = reader.Next();
  if (prefix.GetType() != TupleElementType::UInt8 || prefix.GetUInt8() != kLocalMetadataIndexPrefix) {
    return {};
  }
  const auto nodeIndex = static_cast<uint32_t>(KvNumberOf(reader.Next()));
  const FileId id(reader.Next().GetVersion());
  return MakeLocalMetadataKey(nodeIndex, id);
}
