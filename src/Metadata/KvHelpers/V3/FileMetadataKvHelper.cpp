#include "Metadata/KvHelpers/V3/FileMetadataKvHelper.h"

#include <cstring>

#include "Metadata/KvHelpers/KvParse.h"

namespace V3 {

namespace {

bool StartsWith(const ConstTuple& key, uint8_t prefix) {
  if (!key.IsValid() || key.Size() < 1) {
    return false;
  }
  const TupleElement first = key.Get(0);
  return first.GetType() == TupleElementType::UInt8 && first.GetUInt8() == prefix;
}

bool IsGlobalKey(const ConstTuple& key) {
  return StartsWith(key, FileMetadataKvHelper::kGlobalPrefix) && key.Size() == 2;
}

Tuple LocalPrefix(uint32_t nodeIndex) {
  Tuple prefix;
  prefix.AppendCompact(TupleElement(FileMetadataKvHelper::kLocalPrefix)).AppendCompact(TupleElement(nodeIndex));
  return prefix;
}

}  // namespace

FileMetadataKvHelper::~FileMetadataKvHelper() = default;

Tuple FileMetadataKvHelper::MakeMetadataKey(const FileId& id) const {
  Tuple key;
  key.AppendCompact(TupleElement(kGlobalPrefix)).AppendCompact(TupleElement(static_cast<const Version&>(id)));
  return key;
}

MutableBufferPair FileMetadataKvHelper::MakeAllNodesRange() const {
  return KvPrefixRange(BuildTuple({TupleElement(kGlobalPrefix)}));
}

Tuple FileMetadataKvHelper::MakeLocalMetadataKey(uint32_t nodeIndex, const FileId& id) const {
  Tuple key = LocalPrefix(nodeIndex);
  key.AppendCompact(TupleElement(static_cast<const Version&>(id)));
  return key;
}

MutableBufferPair FileMetadataKvHelper::MakeLocalMetadataIndexRange(uint32_t nodeIndex) const {
  return KvPrefixRange(LocalPrefix(nodeIndex));
}

KeyValue FileMetadataKvHelper::CreateLocalMetadataIndex(const ConstKeyValue& /*record*/) const {
  ORVIK_THROW(NotImplementedException("Local metadata index not implemented in V3"));
}

Tuple FileMetadataKvHelper::LocalMetadataKeyFromIndex(const ConstTuple& /*indexKey*/) const {
  ORVIK_THROW(NotImplementedException("Local metadata index not implemented in V3"));
}

FileId FileMetadataKvHelper::GetNodeId(const ConstTuple& key) const {
  const bool global = IsGlobalKey(key);
  ORVIK_KV_PARSE_CHECK(global || IsLocalMetadataKey(key), "V3::FileMetadataKvHelper::GetNodeId",
                       "not a file-metadata key");
  const TupleElement id = key.Get(global ? 1 : 2);
  ORVIK_KV_PARSE_CHECK(id.GetType() == TupleElementType::Version, "V3::FileMetadataKvHelper::GetNodeId",
                       "id.GetType() != Version");
  return FileId(id.GetVersion());
}

bool FileMetadataKvHelper::IsMetadataKey(const ConstTuple& key) const { return StartsWith(key, kGlobalPrefix); }

bool FileMetadataKvHelper::IsGlobalMetadataKey(const ConstTuple& key) const { return IsGlobalKey(key); }

bool FileMetadataKvHelper::IsLocalMetadataKey(const ConstTuple& key) const {
  return StartsWith(key, kLocalPrefix) && key.Size() > 2;
}

std::function<bool(const ConstTuple&)> FileMetadataKvHelper::GetMetadataNotificationFilter() const {
  return [](const ConstTuple& key) { return StartsWith(key, kGlobalPrefix); };
}

Tuple FileMetadataKvHelper::MakeFileMetadataValue(const FileMetadata& metadata) const {
  char bytes[kValueSize];
  std::memcpy(bytes, &metadata.size, 8);
  std::memcpy(bytes + 8, &metadata.creationTime, 8);
  std::memcpy(bytes + 16, &metadata.updateTime, 8);
  Tuple value;
  value.AppendCompact(TupleElement(MemRange(bytes, kValueSize)));
  return value;
}

FileMetadata FileMetadataKvHelper::ParseFileMetadata(const ConstTuple& value) const {
  constexpr char kLabel[] = "V3::FileMetadataKvHelper::ParseFileMetadata";
  MemRange bytes = value.GetRange();
  // Other clients of the format keep the bare 24 bytes; this client's own
  // records hold them as the one element of a tuple, which is never 24
  // bytes long (a tag and a length come first).
  if (bytes.Size() != kValueSize) {
    ORVIK_KV_PARSE_CHECK(value.IsValid() && value.Size() == 1, kLabel, "value.ElementCount() != 1");
    const TupleElement element = value.Get(0);
    const TupleElementType type = element.GetType();
    ORVIK_KV_PARSE_CHECK(type == TupleElementType::MemRange || type == TupleElementType::String, kLabel,
                         "value[0] is no byte string");
    bytes = element.GetMemRange();
    ORVIK_KV_PARSE_CHECK(bytes.Size() >= kValueSize, kLabel, "value[0].Size() < 24");
  }
  FileMetadata metadata;
  std::memcpy(&metadata.size, bytes.Data(), 8);
  std::memcpy(&metadata.creationTime, bytes.Data() + 8, 8);
  std::memcpy(&metadata.updateTime, bytes.Data() + 16, 8);
  metadata.tiering = TieringData{};
  return metadata;
}

}  // namespace V3
