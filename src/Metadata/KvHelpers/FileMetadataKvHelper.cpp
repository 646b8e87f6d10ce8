#include "Metadata/KvHelpers/FileMetadataKvHelper.h"

#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Metadata/KvHelpers/V3/FileMetadataKvHelper.h"

FileMetadataKvHelperBase::~FileMetadataKvHelperBase() = default;

FileMetadataKvHelper::FileMetadataKvHelper(std::shared_ptr<const NodeKvHelper> nodeKvHelper)
    : nodeKvHelper_(std::move(nodeKvHelper)) {}

FileMetadataKvHelper::~FileMetadataKvHelper() = default;

std::unique_ptr<FileMetadataKvHelperBase> FileMetadataKvHelper::Create(KelsumVersion version) {
  if (version == KelsumVersion::Unknown) {
    version = GetKelsumContext().GetKelsumVersion();
  }
  // Format 3 keeps the bare block in its versioned key store. The formats
  // before it run on the metadata store, which boxes and merges values
  // element by element: their file metadata is the node-metadata tuple.
  if (version == KelsumVersion::V3) {
    return std::make_unique<V3::FileMetadataKvHelper>();
  }
  return std::make_unique<FileMetadataKvHelper>(NodeKvHelper::Create(version));
}

Tuple FileMetadataKvHelper::MakeMetadataKey(const FileId& id) const { return nodeKvHelper_->MakeKind20Key(id); }

MutableBufferPair FileMetadataKvHelper::MakeAllNodesRange() const { return nodeKvHelper_->MakeAllNodesRange(); }

Tuple FileMetadataKvHelper::MakeLocalMetadataKey(uint32_t nodeIndex, const FileId& id) const {
  return nodeKvHelper_->MakeLocalMetadataKey(nodeIndex, id);
}

MutableBufferPair FileMetadataKvHelper::MakeLocalMetadataIndexRange(uint32_t nodeIndex) const {
  return nodeKvHelper_->MakeLocalMetadataIndexRange(nodeIndex);
}

KeyValue FileMetadataKvHelper::CreateLocalMetadataIndex(const ConstKeyValue& record) const {
  return nodeKvHelper_->CreateLocalMetadataIndex(record);
}

Tuple FileMetadataKvHelper::LocalMetadataKeyFromIndex(const ConstTuple& indexKey) const {
  return nodeKvHelper_->LocalMetadataKeyFromIndex(indexKey);
}

FileId FileMetadataKvHelper::GetNodeId(const ConstTuple& key) const { return nodeKvHelper_->GetNodeId(key); }

bool FileMetadataKvHelper::IsMetadataKey(const ConstTuple& key) const { return nodeKvHelper_->IsMetadataKey(key); }

bool FileMetadataKvHelper::IsGlobalMetadataKey(const ConstTuple& key) const {
  return nodeKvHelper_->IsKind20Key(key);
}

bool FileMetadataKvHelper::IsLocalMetadataKey(const ConstTuple& key) const {
  return nodeKvHelper_->IsKind20KeyWithSuffix(key);
}

std::function<bool(const ConstTuple&)> FileMetadataKvHelper::GetMetadataNotificationFilter() const {
  return [nodeKvHelper = nodeKvHelper_](const ConstTuple& key) { return nodeKvHelper->IsMetadataKey(key); };
}

Tuple FileMetadataKvHelper::MakeFileMetadataValue(const FileMetadata& metadata) const {
  return nodeKvHelper_->Meta().MakeFileMetadataValue(metadata);
}

FileMetadata FileMetadataKvHelper::ParseFileMetadata(const ConstTuple& value) const {
  return nodeKvHelper_->Meta().ParseFileMetadata(value);
}
