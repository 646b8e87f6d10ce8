// Structural questions about the tree of a kelsum below V4, answered from the
// path records as stored, names and keys left sealed. An entry's parent lives
// in a record of its own (the backward record), so a forward record under a
// directory is the entry's live link only when that backward record names
// the same directory: a stale forward record left by a move elsewhere is
// walked through (its children are still listed) but the entry is not listed
// under it.
//
// These formats cannot answer the subtree test or the single-entry read:
// both throw NotImplementedException.
#pragma once

#include "Metadata/RawFileSystemManagerCommon.h"

namespace V3 {

/// Runs on the file-system actor that owns it; holds no state of its own.
class RawFileSystemManager final : public RawFileSystemManagerBase {
 public:
  /// The store is the file-system actor's and outlives the manager.
  explicit RawFileSystemManager(TupleKeyStore& store) : store_(store) {}

  /// Without `parentOfRoot` the parent comes from the root's backward record;
  /// empty when there is none or the parent has no forward record of it.
  std::vector<SubtreeEntry> EnumerateSubtree(const FileId& root,
                                             const std::optional<FileId>& parentOfRoot) const override;
  /// The forward record, the backward record when known, and the link
  /// record of a link, in one committed batch.
  void DeleteEntryRecord(const SubtreeEntry& entry) const override;
  bool IsInSubtree(const FileId& ancestor, const FileId& id) const override;
  /// The name tag is the backward record's initialisation vector.
  bool GetParentLink(const FileId& id, FileId* parent, std::string* nameTag) const override;
  /// Every forward record under the directory, stale ones included; the
  /// name nonce is the record's initialisation vector.
  RawDirListing ReadRawDir(const FileId& directory) const override;
  FsEntryResult ReadFsEntry(const FileId& id) const override;
  /// The parent from the backward record, true only when that parent still
  /// holds a forward record of the entry; `type` is the type of the forward
  /// record read last.
  bool TryGetParent(const FileId& id, FileId* parent, FsEntry::Type* type) const override;
  void ParseDirEntry(const ConstTuple& key, const ConstTuple& value, RawDirEntry* entry) const override;
  /// From the backward record: the parent, the sealed name into
  /// `encryptedName`, the sealed entry key into `wrappedEntryKey` and the
  /// initialisation vector into `nameTag`; nothing is opened.
  bool ReadParentLink(const FileId& id, FileId* parent, const KvValueOutputs& fields,
                      std::string* nameTag) const override;

 private:
  void Visit(const ConstTuple& key, const ConstTuple& value, std::vector<SubtreeEntry>& out) const;
  /// Fills the parent, the backward key and the shares from the entry's
  /// backward record; false when that record names another parent.
  bool AddParentRecord(SubtreeEntry& entry) const;

  TupleKeyStore& store_;
};

}  // namespace V3
