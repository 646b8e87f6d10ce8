// Structural questions about the file-system tree, answered straight from the
// node records without decrypting anything: an entry's parent, whether it lies
// in a subtree, its raw parent link, a directory's raw entries, and every
// entry of a subtree, deepest first, for a record-by-record deletion.
//
// Entries are named by the identifier their parent link is keyed under (the
// LinkId), and a directory's children are keyed under its LinkId. The subtree
// walk descends through the LinkIds its directory entries hold: walking the
// FileId instead would miss every child of a directory whose two identifiers
// differ, and leave their records behind when the subtree is deleted.
//
// Records come from other clients, so a tree may be damaged: a directory that
// contains itself, or parent links that loop, end a walk with
// DataCorruptedException ("Cycle in the directory tree", "Cycle in the parent
// links") instead of walking for ever.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "Common/BasicTypes/Version.h"
#include "Common/FileId/FileId.h"
#include "Common/FileId/LinkId.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "FileSystem/Interface/FsEntry.h"
#include "Metadata/KvHelpers/KvTypes.h"

class NodeKvHelper;
class TupleKeyStore;

/// Runs on the file-system actor that owns it; holds no state of its own.
class RawFileSystemManagerBase {
 public:
  struct FsEntryResult {
    FileId id;
    /// Counter 0, node 0 when the entry has no parent link.
    FileId parentId{0, 0};
    FsEntry::Type type = FsEntry::Type::None;
    /// The store iterator's flag of the lookup (read offline), passed on.
    uint8_t storeFlag = 0;
  };

  struct SubtreeEntry {
    FileId id;
    /// The identifier the entry's children are keyed under.
    LinkId linkId;
    FsEntry::Type type = FsEntry::Type::None;
    /// The key of the entry's directory-entry record.
    Tuple fwdKey;
    /// The key of the entry's parent record where that is a record of its
    /// own (below V4); empty where the parent link follows the directory
    /// entry, or the entry has none.
    Tuple bwdKey;
    /// Set only with `bwdKey`: the parent its record names...
    FileId parentId;
    /// ...and the shares granted on the entry.
    std::vector<boost::uuids::uuid> shareIds;
  };

  struct RawDirEntry {
    /// The name bytes as the value holds them, still sealed.
    std::string sealedName;
    /// The 12-byte nonce of the entry's name hash.
    std::string nameNonce;
    LinkId linkId;
    FileId fileId;
    FsEntry::Type type = FsEntry::Type::None;
  };

  struct RawDirListing {
    std::vector<RawDirEntry> entries;
    uint8_t storeFlag = 0;
  };

  virtual ~RawFileSystemManagerBase() = default;

  /// The root and everything below it, children before their directory, in
  /// key order. Without `parentOfRoot` the root's parent is looked up.
  virtual std::vector<SubtreeEntry> EnumerateSubtree(const FileId& root,
                                                     const std::optional<FileId>& parentOfRoot) const = 0;
  /// Deletes the directory-entry record the entry names, in a committed batch
  /// of its own.
  virtual void DeleteEntryRecord(const SubtreeEntry& entry) const = 0;
  /// Whether `id` lies strictly below `ancestor`.
  virtual bool IsInSubtree(const FileId& ancestor, const FileId& id) const = 0;
  /// ReadParentLink without the value fields.
  virtual bool GetParentLink(const FileId& id, FileId* parent, std::string* nameTag) const = 0;
  virtual RawDirListing ReadRawDir(const FileId& directory) const = 0;
  virtual FsEntryResult ReadFsEntry(const FileId& id) const = 0;
  virtual bool TryGetParent(const FileId& id, FileId* parent, FsEntry::Type* type) const = 0;
  virtual void ParseDirEntry(const ConstTuple& key, const ConstTuple& value, RawDirEntry* entry) const = 0;
  /// The first parent link of the entry: the parent, the value's fields
  /// asked for, and the name tag as its 12-byte nonce; false when the entry
  /// has none.
  virtual bool ReadParentLink(const FileId& id, FileId* parent, const KvValueOutputs& fields,
                              std::string* nameTag) const = 0;
};

class RawFileSystemManagerCommon : public RawFileSystemManagerBase {
 public:
  /// Both are the file-system actor's and outlive the manager.
  RawFileSystemManagerCommon(TupleKeyStore& store, const NodeKvHelper& nodeHelper)
      : store_(store), nodeHelper_(nodeHelper) {}

  std::vector<SubtreeEntry> EnumerateSubtree(const FileId& root,
                                             const std::optional<FileId>& parentOfRoot) const override;
  void DeleteEntryRecord(const SubtreeEntry& entry) const override;
  bool IsInSubtree(const FileId& ancestor, const FileId& id) const override;
  bool GetParentLink(const FileId& id, FileId* parent, std::string* nameTag) const override;
  RawDirListing ReadRawDir(const FileId& directory) const override;
  FsEntryResult ReadFsEntry(const FileId& id) const override;
  bool TryGetParent(const FileId& id, FileId* parent, FsEntry::Type* type) const override;
  void ParseDirEntry(const ConstTuple& key, const ConstTuple& value, RawDirEntry* entry) const override;
  bool ReadParentLink(const FileId& id, FileId* parent, const KvValueOutputs& fields,
                      std::string* nameTag) const override;

  /// The parent named by the entry's first parent link (in key order).
  /// Throws InvalidKeyException "Invalid key." when it has none.
  FileId GetParentId(const FileId& id) const;

 protected:
  TupleKeyStore& store_;
  const NodeKvHelper& nodeHelper_;

 private:
  void Visit(const ConstTuple& key, const ConstTuple& value, std::vector<SubtreeEntry>& out) const;
};

/// The raw manager of kelsum versions from V5 on.
class RawFileSystemManager : public RawFileSystemManagerCommon {
 public:
  using RawFileSystemManagerCommon::RawFileSystemManagerCommon;
};
