// The virtual tree of shares: a user whose rights do not cover the kelsum
// root still sees the directories shared with them, through directories that
// exist only in the path resolver's view. A provider owns that view for one
// share list and is immutable once built; a change of shares builds a new
// provider that replaces the old one as a whole. Plain objects of the
// file-system actor's turns; they take no lock.
//
// Entries are named by the identifier their parent link is found under (the
// LinkId, equal in value to the FileId in formats with one id per entry): a
// share's root id is its directory's LinkId, and so are the ids of the
// directories on the way to it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Common/FileId/FileId.h"
#include "FileSystem/Auth/Interface/ShareAccess.h"
#include "Metadata/FileSystemManagerBase.h"

class DirProvider {
 public:
  /// Gets (name, child id) of each child in turn; false stops the visit.
  using ChildVisitor = std::function<bool(const std::string& name, const FileId& child)>;

  /// Copies the shares; `manager` is not owned and outlives the provider.
  DirProvider(const FileSystemManagerBase& manager, const ShareAccessList& shares);
  virtual ~DirProvider() = default;
  DirProvider(const DirProvider&) = delete;
  DirProvider& operator=(const DirProvider&) = delete;

  /// Whether `id` is a directory of the virtual tree (its names are the
  /// provider's, not the store's).
  virtual bool IsVirtualDir(const FileId& id) const = 0;
  /// The parent and name of `id` in the virtual tree; false when the tree
  /// does not hold it.
  virtual bool GetParentAndName(const FileId& id, FileId* parent, std::string* name) const = 0;
  /// Looks `name` up among the children of the virtual directory `dir`,
  /// regardless of letter case; fills the key (marked virtual) and the
  /// stored spelling.
  virtual bool LookupVirtualChild(const FileId& dir, const std::string& name, std::string* storedName,
                                  EntryKey* key) const = 0;
  /// Calls the visitor for the children of `dir` in order until it says stop.
  virtual void VisitVirtualChildren(const FileId& dir, const ChildVisitor& visitor) const = 0;
  /// Builds the view once, after construction, when the tree is active.
  virtual void AwaitBuildVirtualTree() = 0;

  /// Whether `id` is the root of one of the shares (visible or not).
  bool IsShareRoot(const FileId& id) const;
  /// True unless one of the shares is the kelsum root.
  bool IsVirtualTreeActive() const { return virtualTreeActive_; }
  const ShareAccessList& GetShares() const { return shares_; }
  /// The shares the tree presents; the list stays alive while a holder walks
  /// it, also when a rebuild replaces it.
  std::shared_ptr<const ShareAccessList> GetVisibleShares() const { return visibleShares_; }

 protected:
  bool ComputeVirtualTreeActive();
  /// The shares, in order, whose parent directory the user cannot read:
  /// those they reach only through the virtual tree.
  ShareAccessList FilterVisibleShares() const;
  /// The metadata manager's parent and name of `id`; false also when the
  /// user may not read it (crypto or authorisation refusals).
  bool GuardedGetParentAndName(const FileId& id, FileId* parent, std::string* name) const;
  /// Whether the key of the parent of `id` is available to the user.
  bool GuardedHasParentKey(const FileId& id) const;

  const FileSystemManagerBase& manager_;
  const ShareAccessList shares_;
  std::shared_ptr<const ShareAccessList> visibleShares_;
  bool virtualTreeActive_ = false;
};

/// The one-level tree of kelsums below format 6: the root lists every
/// visible share under its display name, like a shortcut.
class ShortcutDirProvider final : public DirProvider {
 public:
  using DirProvider::DirProvider;

  bool IsVirtualDir(const FileId& id) const override;
  bool GetParentAndName(const FileId& id, FileId* parent, std::string* name) const override;
  /// Finds any share by its display name (also one not listed because its
  /// parent is readable); the directory is not consulted.
  bool LookupVirtualChild(const FileId& dir, const std::string& name, std::string* storedName,
                          EntryKey* key) const override;
  void VisitVirtualChildren(const FileId& dir, const ChildVisitor& visitor) const override;
  void AwaitBuildVirtualTree() override;

  /// The name a share is presented under: its display name, or the text of
  /// its root id when it has none.
  static std::string DisplayName(const ShareAccess& share);
};

/// The tree of kelsums from format 6 on: the real path of every visible
/// share, each directory on the way under its real name.
class FullPathDirProvider final : public DirProvider {
 public:
  using DirProvider::DirProvider;

  bool IsVirtualDir(const FileId& id) const override;
  bool GetParentAndName(const FileId& id, FileId* parent, std::string* name) const override;
  bool LookupVirtualChild(const FileId& dir, const std::string& name, std::string* storedName,
                          EntryKey* key) const override;
  void VisitVirtualChildren(const FileId& dir, const ChildVisitor& visitor) const override;
  /// Walks up from every visible share to the root; a directory reached by
  /// two walks is entered once and collects both children. A share whose
  /// parent and name cannot be read is left out (logged as an error).
  void AwaitBuildVirtualTree() override;

 private:
  struct VirtualChild {
    FileId id;
    std::string name;
  };
  struct VirtualDirNode {
    /// Empty key material; `isVirtual` set for presented shares only.
    EntryKey key;
    std::string name;
    FileId parent;
    std::vector<VirtualChild> children;
  };
  struct FileIdHash {
    size_t operator()(const FileId& id) const noexcept { return static_cast<size_t>(id.ToInode()); }
  };

  VirtualDirNode& SetNode(const FileId& id, bool isShare, const std::string& name, const FileId& parent);

  std::unordered_map<FileId, VirtualDirNode, FileIdHash> nodes_;
};

/// The provider of the kelsum's format: shortcuts below 6, full paths from 6.
std::unique_ptr<DirProvider> MakeDirProvider(const FileSystemManagerBase& manager, const ShareAccessList& shares);
