// The file-system actor's path manager: PathManagerBase over one path
// resolver, turning its keys into entry records. Built with the actor's
// metadata side and replaced whole with it; used on the actor's turns only.
#pragma once

#include <cstdint>
#include <vector>

#include "FileSystem/Client/PathManagerBase.h"
#include "FileSystem/Client/PathResolver.h"

struct PathManagerParams {
  /// All ones for the live kelsum.
  uint32_t snapshotId = 0xFFFFFFFF;
  /// Not owned; outlives the path manager.
  FileSystemManagerBase* manager = nullptr;
  ShareAccessList shares;
  /// The kelsum keeps names in NFD (EntryNames).
  bool nfdNames = false;
};

class PathManager final : public PathManagerBase {
 public:
  explicit PathManager(const PathManagerParams& params, bool pathCacheOff = false);

  FileId GetVisibleParentId(const FileId& id) override;
  Path GetEntryFullPath(const FileId& id) override;
  bool IsAncestor(const FileId& candidate, const FileId& id) override;
  FileId GetParentId(const FileId& id) override;
  FileId GetChainForm(const FileId& id) override;
  ShareAccessList GetVisibleShares() const override;
  ShareAccessList GetShares() const override;
  bool IsVirtualTreeActive() const override;
  bool IsVirtualDir(const FileId& id) const override;
  bool IsShareRoot(const FileId& id) const override;
  FsEntry GetEntryById(const FileId& id) override;
  FsEntry GetEntry(const Path& path, uint8_t flags) override;
  /// PathResolver::ReachedOtherwiseThanSpelled of the path as the caller spells it.
  bool ReachedOtherwiseThanSpelled(const Path& path, bool followLast);
  /// `path` with its last component as a make stores it (EntryNames::Made):
  /// InvalidArgumentException "A name must be UTF-8." for one holding a
  /// byte that starts no UTF-8 sequence. A path without a last component
  /// comes back as it is.
  Path MadePath(const Path& path) const;
  /// PathResolver::ThrowIfOtherSpellingPresent of the last component of
  /// `path` in `parent`.
  void CheckOtherSpellingsFree(const LinkId& parent, const Path& path);
  /// PathResolver::DropOtherSpellings.
  void DropOtherSpellings();
  /// The entry at the path component `name` in the directory kept under
  /// `dir`, looked up as a walk looks it up; false when there is none.
  bool LookUpChild(const LinkId& dir, const std::string& name, FsEntry* entry);
  /// `path` spelled as the names it reaches are stored, for what compares
  /// paths by their text (the dirty paths, the pinned roots): `path` itself
  /// where each of its components found its entry by its own spelling, or
  /// where it reaches nothing; else the entry's full path from the root.
  Path StoredPath(const Path& path);
  FsEntry GetDirEntry(const Path& path) override;
  Path ReadLink(const EntryKey& key) override;
  void CheckCreatePath(const Path& path, bool skipNameCheck, LinkId* parent) override;
  void DeleteEntry(const FsEntry& entry, const Path& path) override;
  void CheckMovePath(const FsEntry& entry, const Path& source, const Path& destination, bool skipNameCheck) override;
  bool IsDirEmpty(const FsEntry& entry) override;
  void VisitChildren(const Path& path, bool recursive, const Visitor& visitor) override;
  void VisitChildren(const FileId& id, bool recursive, const Visitor& visitor) override;
  void ClearPathCache() override;
  bool ResetSharesVisibility(const ShareAccessList& shares) override;
  bool RefreshSharesVisibility() override;
  bool GetSharedTo(const FileId& id, std::vector<boost::uuids::uuid>* principals) override;
  PathCacheStats GetPathCacheStats() const override;

  PathResolver& Resolver() { return resolver_; }

 private:
  FsEntry ToFsEntry(const EntryKey& key, std::string name, FsEntryAttributeList attributes) const;

  FileSystemManagerBase& manager_;
  PathResolver resolver_;
  const uint32_t snapshotId_;
};
