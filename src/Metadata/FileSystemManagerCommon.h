// What the file-system managers of the formats with hashed and encrypted
// names share: lookups by name and by id, listing, deletion, sharing and the
// change notifications, over the entry records of the node helper. Names never
// reach the store in plain text: a directory-entry key holds the keyed hash
// of the lower-cased name under the parent's forward key, the value the name
// encrypted under the entry's name key with the nonce of that hash.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/Buffers/MemRange.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Tuple/Tuple.h"
#include "KeyStore/Common/IteratorBase.h"
#include "Metadata/FileSystemManagerBase.h"

class BasicTypesKvHelperBase;
class FileAttributeKvHelperWrapperBase;
class FsCryptoContextBase;
class MetaStoreBase;
class NodeKvHelper;
class TupleKeyStore;
class TupleWriteBatch;

class FileSystemManagerCommon : public FileSystemManagerBase {
 public:
  /// The stores, the crypto context and the node helper are borrowed and
  /// must outlive the manager. `snapshotId` is all ones for the live kelsum.
  /// The directory reader moves in; without one the paged and one-go
  /// listings throw InvalidStateException. The attribute helper, borrowed
  /// too, opens the attribute values a lookup returns; without one a lookup
  /// that asks for them throws InvalidStateException.
  FileSystemManagerCommon(TupleKeyStore& store, MetaStoreBase& procedures, uint32_t nodeId, uint32_t snapshotId,
                          FsCryptoContextBase& crypto, const NodeKvHelper& nodeHelper,
                          std::unique_ptr<DirReaderBase> dirReader,
                          const FileAttributeKvHelperWrapperBase* attributes = nullptr);
  ~FileSystemManagerCommon() override;

  void Start(FileIdGeneratorBase* generator) override;
  void Stop() override;

  std::vector<std::unique_ptr<FsNotification>> GetNotifications(
      std::vector<std::shared_ptr<MetaStoreRemoteUpdate>>& updates, InFlightDeletions* inFlight) override;
  std::function<bool(const ConstTuple&)> GetNotificationFilter() const override;

  /// Throws KelsumVersionException: only the newest formats make entries
  /// from templates.
  EntryKey CreateFromTemplate(const FileMetadataTemplate& entryTemplate, const FileId& parent) override;
  void DeleteEntry(const FileId& id, FsEntry::Type type) override;
  /// None: only the newest format writes link records.
  std::vector<Tuple> GetLinkRecordKeys(const FileId& id) const override;
  void DeleteLinkRecords(const std::vector<Tuple>& keys) override;
  void DropUnsentEntry(const LinkId& directory, const std::string& name, const FileId& made) override;
  Tuple EntryRecordKey(const LinkId& directory, const std::string& name) const override;

  bool TryGetEntryLink(const FileId& id, const FsEntryHints& hints, FileId* parent,
                       std::string* name) const override;
  bool TryGetLinkOf(const FileId& id, LinkId* link) const override;
  bool TryGetEntryInfoByName(const LinkId& directory, const std::string& name, std::string* storedName, LinkId* link,
                             FileId* id, FsEntry::Type* type, FsEntryAttributeList* attributes) const override;
  bool TryGetLinkTarget(const FileId& id, std::string* target) const override;
  QueryDirResult QueryDir(const LinkId& directory) override;
  ReadDirResult ReadDir(const LinkId& directory, const MutableBuffer& cursor, uint64_t maxCount) override;
  ListDirResult ListDir(const FileId& directory) override;

  bool GetSharedTo(const FileId& id, std::vector<boost::uuids::uuid>* principals) const override;
  void ShareGranted(const FileId& id, const boost::uuids::uuid& principal) override;
  void ShareRevoked(const FileId& id, const boost::uuids::uuid& principal, bool noShareLeft) override;

  void UpdateKeys(const ShareAccessList& shares) override;
  ShareAccess::Access GetAccessData(const LinkId& link) override;
  FileId GetParentId(const FileId& id) const override;
  bool HasAccessToParent(const FileId& id) const override;

  // ---- Supplied by the format -------------------------------------------

  /// Writes the records of a new entry.
  virtual EntryKey CreateImpl(const CreateEntryParams& params) = 0;
  /// The key an entry's name is encrypted under, reached through its link.
  virtual SecureString GetEntryCryptoKey(const LinkId& entry, const FileId& parent,
                                         const FsEntryHints& hints) const = 0;
  /// The same key by the entry's id.
  virtual SecureString GetCryptoKey(const FileId& id) const = 0;
  /// Runs "GetEntryInfo" on the one directory-entry key of `range`; false
  /// when there is no record. Decodes the value into `outputs` and, when
  /// `attributes` is given, appends each attribute record's name with its
  /// value as the record stores it (sealed values stay sealed: opening them
  /// is the attribute wrapper's, which this manager does not hold).
  virtual bool QueryEntryInfo(const MutableBufferPair& range, const KvValueOutputs& outputs,
                              FsEntryAttributeList* attributes) const;
  /// Decodes a directory-entry record with its name, decrypted and checked
  /// against the key's hash (CryptoException "HMAC mismatch.").
  virtual void TryGetDecryptedEntryInfo(const ConstTuple& key, const ConstTuple& value, FsEntry::Type* type,
                                        FileId* parent, FileId* id, std::string* name) const = 0;

  // ---- Shared steps -----------------------------------------------------

  /// The keyed hash of the name under the parent's forward key.
  MutableBuffer HashEntryName(const FileId& parent, const std::string& name) const;
  /// (2, parent, 40, name hash); the hash goes to `nameHash` when given.
  Tuple MakeEncryptedChildKey(const FileId& parent, const std::string& name, MutableBuffer* nameHash) const;
  /// The entry's own directory-entry record, through its parent link; an
  /// iterator over nothing without a parent link.
  std::unique_ptr<IteratorBase<ConstTuple>> GetFwdIterator(const FileId& id) const;
  /// The forward key of an entry.
  SecureString GetForwardKey(const FileId& id) const;
  /// The text decrypted under {key, old nonce} and encrypted again under
  /// {key, new nonce}; empty for an empty text.
  MutableBuffer ResealText(const SecureString& key, const std::string& oldNonce, const std::string& newNonce,
                           MemRange text) const;
  /// Decodes a directory entry as it is found in a directory: the parent
  /// from the key, the name decrypted and its hash checked (CryptoException
  /// "HMAC mismatch." after the name was written).
  void GetFsEntryInfo(const ConstTuple& key, const ConstTuple& value, FsEntry::Type* type, FileId* parent,
                      FileId* id, std::string* name) const;
  /// Adds the directories that the batch deletes, before GetNotifications
  /// is asked about it: the LinkId of each deleted directory-entry record of
  /// a directory, the id its children are keyed under, so that their own
  /// deletions, in this batch or later ones, are not told one by one. A
  /// directory the same transaction puts again (moved) is not added.
  void CollectInFlightDeletions(const std::vector<std::shared_ptr<MetaStoreRemoteUpdate>>& updates,
                                InFlightDeletions* inFlight) const;
  /// The notification of one change of a directory-entry record, or none.
  std::unique_ptr<FsNotification> GetPathNotificationData(const MetaStoreRemoteUpdate& update,
                                                          InFlightDeletions* inFlight) const;

 protected:
  /// Removes the entry's record and, for a directory, its children's.
  void DeleteEntryImpl(const FileId& id, FsEntry::Type type);
  /// The same removal put into `batch`, to be committed with the rest of a
  /// change (a move that replaces): InvalidKeyException when the entry is
  /// unknown. The record under `kept`, when given, is left to the batch's
  /// own put.
  void AddEntryRemoval(TupleWriteBatch& batch, const FileId& id, FsEntry::Type type, const ConstTuple& kept) const;

  // Store steps: a read of a range (both ends inclusive, live, unlimited),
  // the one record of a key, and a batch committed at once.
  std::unique_ptr<IteratorBase<ConstTuple>> Read(const MutableBufferPair& range) const;
  std::optional<Tuple> ReadRecord(const ConstTuple& key) const;
  std::shared_ptr<TupleWriteBatch> NewBatch() const;
  void Commit(const std::shared_ptr<TupleWriteBatch>& batch) const;
  /// Refuses to put a new entry over a record at `key` unless it belongs to
  /// `allowed`: DirExistsException or FileExistsException with the name.
  /// The same, where the record may also be that of `givingWay` (named by
  /// its link or its id), the entry a move replaces. With `freeStuck`, a
  /// create's look: a file entry whose node was never written holds the name
  /// without being an entry anyone can list or open (creations once wrote
  /// the entry's record before the node, and one cut off between the two
  /// left it so); its record is removed, and the name is free.
  void ThrowIfTaken(const ConstTuple& key, const std::string& name, const FileId& allowed,
                    const FileId& givingWay = FileId(), bool freeStuck = false) const;

  // Cryptography of the entry records.
  MutableBuffer HashName(const std::string& name, const SecureString& key) const;
  MutableBuffer EncryptText(const std::string& text, const SecureString& key, const std::string& nonce) const;
  MutableBuffer EncryptKey(const SecureString& plain, const SecureString& key, const std::string& nonce) const;
  std::string DecryptText(MemRange cipher, const SecureString& key, const std::string& nonce) const;
  SecureString DecryptKey(MemRange cipher, const SecureString& key, const std::string& nonce) const;
  SecureString GenerateKey() const;
  SecureString GetFwdCryptoKey(const LinkId& link) const;
  SecureString GetBwdCryptoKey(const LinkId& link, const FsEntryHints& hints) const;

  FileIdGeneratorBase& Generator() const;
  DirReaderBase& Reader() const;
  const NodeKvHelper& Helper() const { return nodeHelper_; }
  uint32_t NodeId() const { return nodeId_; }
  TupleKeyStore& Store() const { return store_; }
  FsCryptoContextBase& Crypto() const { return crypto_; }

 private:
  std::unique_ptr<FsNotification> NotificationOf(const MetaStoreRemoteUpdate& update) const;
  std::optional<FileId> FileIdOf(const ConstTuple& value) const;
  FileId ParentOf(const ConstTuple& directoryEntryKey) const;
  std::unique_ptr<FsNotification> DetectMove(std::vector<std::shared_ptr<MetaStoreRemoteUpdate>>& updates) const;
  /// Drops from this client's copy only what another client deleted with
  /// the node: its node records and the children under each id it keys
  /// children with. Nothing of it goes to the hub, whose records went with
  /// the deleting client's change.
  void PurgeNode(const FileId& id) const;

  // Set in the constructor, then read-only.
  uint32_t nodeId_;
  uint32_t snapshotId_;
  TupleKeyStore& store_;
  MetaStoreBase& procedures_;
  // Between Start and Stop.
  std::unique_ptr<FileIdGeneratorBase> ownedGenerator_;
  FileIdGeneratorBase* generator_ = nullptr;
  // Destroyed in reverse order: the reader, the basic-types helper, then the
  // owned generator.
  std::unique_ptr<BasicTypesKvHelperBase> basicTypes_;
  FsCryptoContextBase& crypto_;
  const NodeKvHelper& nodeHelper_;
  std::unique_ptr<DirReaderBase> dirReader_;
  const FileAttributeKvHelperWrapperBase* attributes_;  // not owned; may be null
};
