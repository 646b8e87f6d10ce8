#include "Metadata/KvHelpers/V3/FileMetadataKvHelper.h"

#include <cstdint>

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

void PutLittleEndian(char* at, uint64_t number) {
  for (int i = 0; i < 8; ++i) {
    at[i] = static_cast<char>((number >> (8 * i)) & 0xFF);
  }
}

uint64_t GetLittleEndian(const char* at) {
  uint64_t number = 0;
  for (int i = 7; i >= 0; --i) {
    number = (number << 8) | static_cast<uint8_t>(at[i]);
  }
  return number;
}

// Earlier builds of this client kept the block as the one byte-string
// element of a tuple: a tag and a length before the 24 bytes.
bool IsEarlierTupleForm(const ConstTuple& value) {
  if (!value.IsValid() || value.Size() != 1) {
    return false;
  }
  const TupleElement element = value.Get(0);
  const TupleElementType type = element.GetType();
  return (type == TupleElementType::MemRange || type == TupleElementType::String) &&
         element.GetMemRange().Size() >= FileMetadataKvHelper::kValueSize;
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
  Tuple value;
  value.Reserve(kValueSize);
  char* bytes = value.GetBuffer().Data();
  PutLittleEndian(bytes, metadata.size);
  PutLittleEndian(bytes + 8, metadata.creationTime);
  PutLittleEndian(bytes + 16, metadata.updateTime);
  value.SetSize(kValueSize);
  return value;
}

FileMetadata FileMetadataKvHelper::ParseFileMetadata(const ConstTuple& value) const {
  constexpr char kLabel[] = "V3::FileMetadataKvHelper::ParseFileMetadata";
  MemRange bytes = value.GetRange();
  if (bytes.Size() != kValueSize && IsEarlierTupleForm(value)) {
    bytes = value.Get(0).GetMemRange();
  }
  ORVIK_KV_PARSE_CHECK(bytes.Size() >= kValueSize, kLabel, "value.Size() < 24");
  FileMetadata metadata;
  metadata.size = GetLittleEndian(bytes.Data());
  metadata.creationTime = GetLittleEndian(bytes.Data() + 8);
  metadata.updateTime = GetLittleEndian(bytes.Data() + 16);
  metadata.tiering = TieringData{};
  return metadata;
}

}  // namespace V3
