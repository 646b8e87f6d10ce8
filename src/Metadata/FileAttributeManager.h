// The extended attributes of file-system entries in the metadata store. Each
// attribute is one record keyed by the entry's FileId, the name and a
// visibility (see KvHelpers/AttributeVisibility.h), so one name can hold
// different values for different kinds of client, or for one client node
// alone. The file-system actor resolves paths and permissions first; the
// manager works on FileIds and LinkIds only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Common/Buffers/MemRange.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/FileId/FileId.h"
#include "Common/FileId/LinkId.h"
#include "FileSystem/Interface/FileSystemRecords.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "Metadata/DataStream/DataStreamHandlers.h"
#include "Metadata/FileAttributeKvHelperWrapper.h"
#include "Metadata/FsNotification.h"
#include "Metadata/KvHelpers/KvTypes.h"
#include "MetaStore/Interface/MetaStoreObserver.h"

/// Tells the system class of this client.
class SystemVisibilityProvider {
 public:
  virtual ~SystemVisibilityProvider() = default;
  virtual AttributeVisibility GetSystemVisibility() const = 0;
};

/// The system class -4.
class DefaultSystemVisibilityProvider final : public SystemVisibilityProvider {
 public:
  AttributeVisibility GetSystemVisibility() const override { return -4; }
};

/// The entry's path as the caller knows it, for the data-stream writer.
struct SetAttributeHints {
  std::optional<std::string> path;
};

/// Another client changed an attribute of the entry.
class AttrNotification final : public FsNotification {
 public:
  AttrNotification(const FileId& id, std::string name)
      : FsNotification(FsNotificationType::Attr), id_(id), name_(std::move(name)) {}

  const FileId& GetFileId() const { return id_; }
  const std::string& GetName() const { return name_; }

 private:
  FileId id_;
  std::string name_;
};

/// One manager serves one file-system actor, on its thread of control; it
/// keeps no state between calls. Each set or remove is one write batch,
/// committed at its end: a call that fails before its commit changes
/// nothing. Store, decoding, decryption and stream failures propagate.
class FileAttributeManager {
 public:
  /// The store and the helper are not owned and outlive the manager; a node
  /// id equal to GetMaxNodeId() means not set.
  FileAttributeManager(TupleKeyStore& store, std::unique_ptr<SystemVisibilityProvider> visibility,
                       const FileAttributeKvHelperWrapperBase& helper, std::unique_ptr<DataStreamReaderBase> reader,
                       std::unique_ptr<DataStreamWriterBase> writer, uint32_t nodeId);
  ~FileAttributeManager();

  // Every operation but RemoveAllAttributes throws InvalidStateException
  // "Node ID is not set - it's required for attribute visibility
  // filtering." before it touches the store while the node id is not set.

  /// The visibility a request stores.
  AttributeVisibility GetVisibility(const std::string& name, AttributeVisibility requested) const;
  /// True and the value in `out` when a visible attribute of that name
  /// exists; false and `out` emptied otherwise.
  bool GetAttribute(const LinkId& link, const FileId& file, const GetAttrParams& params, MutableBuffer* out) const;
  /// Every record of the entry with its value and stored visibility, in key
  /// order, whoever may see it: the raw set, for copies to another entry.
  std::vector<FsEntryAttributeData> GetAttributes(const LinkId& link, const FileId& file) const;
  /// The names visible to this client with their sizes, in key order, each
  /// name once.
  ListAttrResult ListAttributes(const FileId& file) const;
  /// Throws InvalidStateException "Can not create an attribute that already
  /// exists." or "Can not replace a non-existent attribute." when the flags
  /// do not fit what exists (nothing written).
  SetAttrResult SetAttribute(const LinkId& link, const FileId& file, const SetAttrParams& params, MemRange value,
                             const SetAttributeHints& hints) const;
  /// One SetAttribute per element, in order, with its stored visibility as
  /// the request, no flags, position 0.
  std::vector<SetAttrResult> SetAttributes(const LinkId& link, const FileId& file,
                                           const std::vector<FsEntryAttributeData>& attributes,
                                           const SetAttributeHints& hints) const;
  /// Deletes the visible records of the name; records that this client
  /// cannot see stay.
  RemoveAttrOutcome RemoveAttribute(const FileId& file, const std::string& name) const;
  /// Deletes every record of the entry, whatever its visibility.
  void RemoveAllAttributes(const FileId& file) const;

  /// One notification per remote update of an attribute record this client
  /// sees, in the order of the updates; other keys give nothing.
  std::vector<std::unique_ptr<AttrNotification>> MakeAttrNotifications(
      const std::vector<std::shared_ptr<MetaStoreRemoteUpdate>>& updates) const;

  /// Whether a record of the stored visibility is visible to this client.
  bool IsVisible(AttributeVisibility stored) const;

 private:
  void CheckNodeId() const;

  TupleKeyStore& store_;  // not owned
  std::unique_ptr<SystemVisibilityProvider> visibility_;
  const FileAttributeKvHelperWrapperBase& helper_;  // not owned
  std::unique_ptr<DataStreamReaderBase> reader_;
  std::unique_ptr<DataStreamWriterBase> writer_;
  uint32_t nodeId_;
};
