// The path interface of the file-system actor's metadata side: every
// component of the actor that needs paths (permission checks, notifications,
// shares handling, pinning, direct links) reaches them through it. Called
// only on the owning actor's turns.
//
// Entries are named by the id their parent link is found under: the LinkId,
// equal in value to the FileId in formats with one id per entry.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/uuid/uuid.hpp>

#include "Common/FileId/FileId.h"
#include "Common/FileId/LinkId.h"
#include "FileSystem/Auth/Interface/ShareAccess.h"
#include "FileSystem/Client/PathCache.h"
#include "FileSystem/Interface/FsEntry.h"
#include "Metadata/FileSystemManagerBase.h"

class PathManagerBase {
 public:
  using Path = boost::filesystem::path;
  using Visitor = std::function<void(FsEntry* entry)>;

  virtual ~PathManagerBase() = default;

  /// The parent as the user sees it (through the virtual tree); nil when
  /// there is none.
  virtual FileId GetVisibleParentId(const FileId& id) = 0;
  /// The path from the root; empty for the root. InvalidKeyException when
  /// the parent chain breaks.
  virtual Path GetEntryFullPath(const FileId& id) = 0;
  /// Whether `candidate` lies strictly above `id` in the stored tree.
  virtual bool IsAncestor(const FileId& candidate, const FileId& id) = 0;
  /// Nil for the root, else the metadata manager's parent.
  virtual FileId GetParentId(const FileId& id) = 0;
  /// `id` as the answers of GetParentId name it: the LinkId of an entry
  /// given by its FileId, anything else as it is. IsAncestor(candidate, id)
  /// is whether this form of `candidate` is on the chain of GetParentId
  /// from `id`.
  virtual FileId GetChainForm(const FileId& id) = 0;
  virtual ShareAccessList GetVisibleShares() const = 0;
  virtual ShareAccessList GetShares() const = 0;
  virtual bool IsVirtualTreeActive() const = 0;
  virtual bool IsVirtualDir(const FileId& id) const = 0;
  virtual bool IsShareRoot(const FileId& id) const = 0;
  /// InvalidPathException "The path is invalid." when the entry is unknown.
  virtual FsEntry GetEntryById(const FileId& id) = 0;
  /// `flags` are QueryPathFlags. InvalidPathException "The path is
  /// invalid." when nothing is found.
  virtual FsEntry GetEntry(const Path& path, uint8_t flags) = 0;
  /// GetEntry without flags, answered from the path cache when the path is
  /// a directory the cache holds; such an entry comes without its stored
  /// name. InvalidPathException "The path is invalid." when nothing is
  /// found.
  virtual FsEntry GetDirEntry(const Path& path) = 0;
  /// InvalidPathException unless the key is a link's.
  virtual Path ReadLink(const EntryKey& key) = 0;
  /// The parent directory's LinkId of a path about to be created.
  virtual void CheckCreatePath(const Path& path, bool skipNameCheck, LinkId* parent) = 0;
  /// Checks before the caller deletes the entry: not the root
  /// (InvalidPathException), a directory empty (DirNotEmptyException "The
  /// directory is not empty."); drops the cached paths that lead to it.
  /// `path` names it in the errors alone.
  virtual void DeleteEntry(const FsEntry& entry, const Path& path) = 0;
  virtual void CheckMovePath(const FsEntry& entry, const Path& source, const Path& destination,
                             bool skipNameCheck) = 0;
  /// NotDirException "This is not a directory." for anything else than a
  /// directory.
  virtual bool IsDirEmpty(const FsEntry& entry) = 0;
  /// Every child (pre-order, depth first when recursive); a path that does
  /// not resolve is visited quietly as nothing.
  virtual void VisitChildren(const Path& path, bool recursive, const Visitor& visitor) = 0;
  virtual void VisitChildren(const FileId& id, bool recursive, const Visitor& visitor) = 0;
  virtual void ClearPathCache() = 0;
  /// True when the presented shares changed.
  virtual bool ResetSharesVisibility(const ShareAccessList& shares) = 0;
  /// ResetSharesVisibility with the current shares, after the tree may have
  /// moved under them.
  virtual bool RefreshSharesVisibility() = 0;
  virtual bool GetSharedTo(const FileId& id, std::vector<boost::uuids::uuid>* principals) = 0;
  virtual PathCacheStats GetPathCacheStats() const = 0;
};
