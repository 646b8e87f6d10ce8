// The file-system manager of kelsums below V4, over their path records: a
// forward record per directory entry keyed by the name's token under the
// parent's key, a backward record per entry naming its parent and holding its
// wrapped key and its shares, and a link record per symbolic link. An entry
// has one identifier, so its LinkId and FileId are the same value.
//
// The manager checks only that the records it needs exist: the caller checks
// that a name is free, a parent is a directory, a directory is empty, and that
// a move does not place a directory inside its own subtree. Two clients that
// change one backward record at once are settled by the metadata store's
// conflict resolution of these records.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Metadata/FileSystemManager.h"
#include "Metadata/V3/PathKvHelperWrapper.h"

class BasicTypesKvHelperBase;
class TupleKeyStore;

namespace V3 {

/// Called only on the owning file-system actor's turns, as every manager.
class FileSystemManager final : public FileSystemManagerBase {
 public:
  /// Takes the key store, node id, snapshot id, crypto context and
  /// directory reader of the parameters; the crypto context is required.
  explicit FileSystemManager(FileSystemManagerParams params);
  ~FileSystemManager() override;

  void Start(FileIdGeneratorBase* generator) override;
  void Stop() override;

  /// The move of a batch first (its backward rewrite and forward records
  /// are taken out of the batch), then the first deleted id (its backward
  /// delete taken out), then the rest in batch order.
  std::vector<std::unique_ptr<FsNotification>> GetNotifications(
      std::vector<std::shared_ptr<MetaStoreRemoteUpdate>>& updates, InFlightDeletions* inFlight) override;
  /// Statistics, layout, attribute and file-metadata records, and forward
  /// and backward path records; not link records. Outlives the manager.
  std::function<bool(const ConstTuple&)> GetNotificationFilter() const override;

  /// Files, directories and links; a data stream throws
  /// KelsumVersionException, any other type yields an empty EntryKey and
  /// writes nothing. The id must be new: one that already has a backward
  /// record throws InvalidStateException "Duplicating id: ".
  EntryKey Create(const CreateEntryParams& params) override;
  /// Throws KelsumVersionException.
  EntryKey CreateFromTemplate(const FileMetadataTemplate& entryTemplate, const FileId& parent) override;
  /// Deletes the replaced entry first, in a batch of its own.
  void MoveEntry(const MoveEntryParams& params) override;
  /// The entry's own path records only; "Invalid key." without them.
  void DeleteEntry(const FileId& id, FsEntry::Type type) override;
  /// None, and nothing to delete: this format writes no link record.
  std::vector<Tuple> GetLinkRecordKeys(const FileId& id) const override;
  void DeleteLinkRecords(const std::vector<Tuple>& keys) override;
  /// The versioned store of these formats keeps no copy apart from what it
  /// sent (its batches drop nothing locally), and their locks are not held at
  /// the hub: nothing made under one waits to be dropped.
  void DropUnsentEntry(const LinkId& /*directory*/, const std::string& /*name*/, const FileId& /*made*/) override {}
  /// Their records are kept by path, which no caller of this asks for.
  Tuple EntryRecordKey(const LinkId& /*directory*/, const std::string& /*name*/) const override { return {}; }

  bool TryGetEntryLink(const FileId& id, const FsEntryHints& hints, FileId* parent,
                       std::string* name) const override;
  bool TryGetLinkOf(const FileId& id, LinkId* link) const override;
  /// The last record whose name matches without letter case wins; the
  /// attributes are not read.
  bool TryGetEntryInfoByName(const LinkId& directory, const std::string& name, std::string* storedName, LinkId* link,
                             FileId* id, FsEntry::Type* type, FsEntryAttributeList* attributes) const override;
  bool TryGetLinkTarget(const FileId& id, std::string* target) const override;
  QueryDirResult QueryDir(const LinkId& directory) override;
  ReadDirResult ReadDir(const LinkId& directory, const MutableBuffer& cursor, uint64_t maxCount) override;
  ListDirResult ListDir(const FileId& directory) override;

  /// Replaces the list with the entry's shares; true when it has any. The
  /// root has none and leaves the list as it is.
  bool GetSharedTo(const FileId& id, std::vector<boost::uuids::uuid>* principals) const override;
  void ShareGranted(const FileId& id, const boost::uuids::uuid& principal) override;
  void ShareRevoked(const FileId& id, const boost::uuids::uuid& principal, bool noShareLeft) override;

  void UpdateKeys(const ShareAccessList& shares) override;
  ShareAccess::Access GetAccessData(const LinkId& link) override;

  FileId GetParentId(const FileId& id) const override;
  /// Whether the entry's name opens with the keys this client holds.
  bool HasAccessToParent(const FileId& id) const override;

 private:
  std::unique_ptr<FsNotification> MakeMoveNotification(
      std::vector<std::shared_ptr<MetaStoreRemoteUpdate>>& updates) const;
  std::unique_ptr<FsNotification> NotificationOf(const MetaStoreRemoteUpdate& update) const;
  std::unique_ptr<IteratorBase<ConstTuple>> Lookup(const ConstTuple& key) const;
  /// The id's backward record; "Invalid key." without one.
  std::unique_ptr<IteratorBase<ConstTuple>> RequireBwd(const FileId& id) const;
  EntryKey CreateEntry(const CreateEntryParams& params);
  /// The entry's forward record rebuilt from its backward record.
  void PutFwdFromBwd(const ConstTuple& bwdKey, const ConstTuple& bwdValue, TupleWriteBatch& batch) const;
  void WriteShares(const FileId& id, const ConstTuple& bwdKey, const ConstTuple& bwdValue,
                   const std::vector<boost::uuids::uuid>& shares);
  void DeleteEntryInternal(const FileId& id, FsEntry::Type type);
  /// Adds the removal of the entry's records to `batch`; "Invalid key."
  /// when it has no backward record.
  void AddEntryDeletion(const FileId& id, FsEntry::Type type, TupleWriteBatch& batch) const;
  FileIdGeneratorBase& Generator() const;
  DirReaderBase& Reader() const;

  TupleKeyStore& store_;
  FsCryptoContextBase& crypto_;
  PathKvHelperWrapper paths_;
  FileIdGeneratorBase* generator_ = nullptr;
  std::unique_ptr<FileIdGeneratorBase> ownedGenerator_;
  std::unique_ptr<BasicTypesKvHelperBase> basicTypes_;
  std::unique_ptr<DirReaderBase> dirReader_;
  uint32_t nodeId_;
};

}  // namespace V3
