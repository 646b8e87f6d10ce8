// File-metadata records: one global record per file node, shared by every
// client, and one local record per client node that holds some, plus the
// index that lists each client's local records (see NodeKvHelper.h for the
// keys). The values are the node-metadata values of MetaKvHelper.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/FileId/FileId.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Tuple/ConstKeyValue.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "Metadata/KvHelpers/KvTypes.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"

/// Stateless after construction; any thread.
class FileMetadataKvHelperBase {
 public:
  virtual Tuple MakeMetadataKey(const FileId& id) const = 0;
  virtual MutableBufferPair MakeAllNodesRange() const = 0;
  virtual Tuple MakeLocalMetadataKey(uint32_t nodeIndex, const FileId& id) const = 0;
  virtual MutableBufferPair MakeLocalMetadataIndexRange(uint32_t nodeIndex) const = 0;
  virtual KeyValue CreateLocalMetadataIndex(const ConstKeyValue& record) const = 0;
  virtual Tuple LocalMetadataKeyFromIndex(const ConstTuple& indexKey) const = 0;
  virtual FileId GetNodeId(const ConstTuple& key) const = 0;
  virtual bool IsMetadataKey(const ConstTuple& key) const = 0;
  virtual bool IsGlobalMetadataKey(const ConstTuple& key) const = 0;
  virtual bool IsLocalMetadataKey(const ConstTuple& key) const = 0;
  virtual ~FileMetadataKvHelperBase();
  /// A test of metadata keys that stays valid after the helper is gone.
  virtual std::function<bool(const ConstTuple&)> GetMetadataNotificationFilter() const = 0;
  virtual Tuple MakeFileMetadataValue(const FileMetadata& metadata) const = 0;
  virtual FileMetadata ParseFileMetadata(const ConstTuple& value) const = 0;
};

/// Kelsum versions from V4 on, over a shared NodeKvHelper.
class FileMetadataKvHelper : public FileMetadataKvHelperBase {
 public:
  explicit FileMetadataKvHelper(std::shared_ptr<const NodeKvHelper> nodeKvHelper);
  ~FileMetadataKvHelper() override;

  /// A FileMetadataKvHelper over NodeKvHelper::Create of the version; for
  /// V3, whose records keep another layout, a V3::FileMetadataKvHelper.
  static std::unique_ptr<FileMetadataKvHelperBase> Create(KelsumVersion version);

  /// (2, id, 20).
  Tuple MakeMetadataKey(const FileId& id) const override;
  MutableBufferPair MakeAllNodesRange() const override;
  /// (2, id, 20, index).
  Tuple MakeLocalMetadataKey(uint32_t nodeIndex, const FileId& id) const override;
  MutableBufferPair MakeLocalMetadataIndexRange(uint32_t nodeIndex) const override;
  KeyValue CreateLocalMetadataIndex(const ConstKeyValue& record) const override;
  Tuple LocalMetadataKeyFromIndex(const ConstTuple& indexKey) const override;
  FileId GetNodeId(const ConstTuple& key) const override;
  bool IsMetadataKey(const ConstTuple& key) const override;
  bool IsGlobalMetadataKey(const ConstTuple& key) const override;
  bool IsLocalMetadataKey(const ConstTuple& key) const override;
  std::function<bool(const ConstTuple&)> GetMetadataNotificationFilter() const override;
  Tuple MakeFileMetadataValue(const FileMetadata& metadata) const override;
  FileMetadata ParseFileMetadata(const ConstTuple& value) const override;

 private:
  // Set at construction, never replaced; shared with the filters handed out.
  std::shared_ptr<const NodeKvHelper> nodeKvHelper_;
};
