// Turns the paths of a kelsum into the keys of its entries and back: walks a
// path component by component from the root, follows symbolic links (each
// target taken from the root, at most 16 in one walk), splices in the
// virtual tree of shares of a user who cannot read the root, and caches the
// keys of resolved directory paths. It owns no metadata: stored names come
// from the metadata manager, virtual ones from the directory provider.
//
// One resolver lives in each path manager and is used only on the turns of
// the actor that owns it; it takes no lock. Ids of entries are those their
// parent link is found under (see DirProvider.h). Names come out, and path
// components go in, in the form of PathText.h: a stored name no path could
// carry is reached by that form and by no other. Each component is looked
// up, and a new name made, by the rules of EntryNames.h: its own spelling
// first, its other normal forms only where the kelsum keeps names in NFD
// and no entry has its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <deque>
#include <string>
#include <vector>

#include "Common/FileId/FileId.h"
#include "Common/FileId/LinkId.h"
#include "FileSystem/Auth/Interface/ShareAccess.h"
#include "FileSystem/Client/DirProvider.h"
#include "FileSystem/Client/EntryNames.h"
#include "FileSystem/Client/PathCache.h"
#include "Metadata/FileSystemManagerBase.h"

/// What a resolution does beyond finding the entry; a set of the values.
enum QueryPathFlags : uint8_t {
  kQueryPathNone = 0,
  /// Follow a symbolic link met at the last component.
  kQueryPathFollowLink = 1,
  /// Also return the entry's attributes.
  kQueryPathAttributes = 2,
};

class PathResolver {
 public:
  enum class VisitCondition : uint8_t { Stop = 0, Continue = 1 };
  /// Gets (name as a path component, the child's LinkId, its FileId, its
  /// type) of each child.
  using Visitor = std::function<VisitCondition(const std::string& name, const LinkId& link, const FileId& id,
                                               FsEntry::Type type)>;

  /// The most links one walk follows.
  static constexpr int kMaxLinks = 16;

  /// `manager` is not owned and outlives the resolver. The directory
  /// provider of the kelsum's format is built (and its tree) for `shares`.
  /// `nfdNames`: the kelsum keeps names in NFD (EntryNames).
  PathResolver(FileSystemManagerBase& manager, const ShareAccessList& shares, bool pathCacheOff = false,
               bool nfdNames = false);

  /// Resolves a path lowered by PathText::Lowered; a link at the last component is followed
  /// with kQueryPathFollowLink. False when a component is missing or a file
  /// stands where a directory is needed. Throws SymlinkTooDeepException
  /// "Too many levels of symbolic links." past the link bound.
  /// `viaLink`, when given, tells whether a link was followed on the way,
  /// `otherSpelling` whether a component found an entry of another normal
  /// form than its own.
  bool ResolvePath(const std::string& path, uint8_t flags, EntryKey* key, std::string* storedName = nullptr,
                   FsEntryAttributeList* attributes = nullptr, bool* viaLink = nullptr,
                   bool* otherSpelling = nullptr);
  /// Walks a directory path from the root, uncached; links anywhere are
  /// followed.
  bool TraversePath(const std::string& path, EntryKey* key);
  /// TraversePath through the path cache, a walk the cache cannot answer
  /// going on from the nearest directory above that it holds (the parent,
  /// as a walk down the tree goes), not from the root; failures are not
  /// cached. `viaLink`, when given, tells whether a link was followed
  /// anywhere on the way, `otherSpelling` whether a component found an entry
  /// of another normal form than its own.
  bool TraversePathCached(const std::string& path, EntryKey* key, bool* viaLink = nullptr,
                          bool* otherSpelling = nullptr);
  /// Whether the entries a lower-case path reaches are named otherwise than
  /// its text names them: a link is followed on the way (in its
  /// directories, or with `followLast` at its last component), or a
  /// component found an entry of another spelling; always while the virtual
  /// tree of shares stands for the root. True where its directories do not
  /// resolve, which only a walk can tell.
  bool ReachedOtherwiseThanSpelled(const std::string& path, bool followLast);
  /// What ResolvePath finds for a lower-case path without following a link
  /// at its last component, where the path is a directory answered from the
  /// path cache: repeated creations in one directory then look up no more
  /// than the new names. A directory found is cached; a link or a file is
  /// handed back uncached, and a failure caches nothing.
  bool ResolveDirCached(const std::string& path, EntryKey* key);
  /// Looks a path component up in a directory, in the virtual tree when the
  /// directory belongs to it, else through the metadata manager, by its own
  /// spelling, then by its others (EntryNames::OtherSpellings); a component that stands
  /// for no name finds nothing. `storedName` gets the name as stored, in its
  /// component form; `otherSpelling` whether it was found by another
  /// spelling than its own.
  bool GetEntryKeyByName(const LinkId& dir, const std::string& name, std::string* storedName, EntryKey* key,
                         FsEntryAttributeList* attributes = nullptr, bool* otherSpelling = nullptr);
  /// The path of an entry from the root, as the user sees it; empty for the
  /// root. Throws InvalidKeyException "Invalid key." when the parent chain
  /// breaks.
  std::string GetEntryFullPath(const FileId& id);
  /// The target text of a link; InvalidPathException when unreadable.
  std::string ReadLink(const EntryKey& key);

  /// Throws DirExistsException or FileExistsException when `name` in `dir`
  /// is held by an entry other than `allowed` (nil: by any entry), under
  /// any of its spellings.
  void ThrowIfPresent(const LinkId& dir, const std::string& name, const FileId& allowed);
  /// The same for the spellings of `name` other than its own, which the
  /// metadata manager's make does not look at.
  void ThrowIfOtherSpellingPresent(const LinkId& dir, const std::string& name);
  /// The key of the parent directory of a path about to be created.
  EntryKey CreatePathCommon(const std::string& path);
  /// The LinkId of the parent of a new path; unless `skipNameCheck`, the
  /// name must be free.
  LinkId CheckCreatePath(const std::string& path, bool skipNameCheck);
  /// The id of the parent of a path being deleted; drops the cached paths of
  /// a deleted directory or link. `storedName` is the entry's name as
  /// stored, in its component form; empty where unknown.
  FileId DeletePath(const std::string& path, FsEntry::Type type, const std::string& storedName);
  /// Checks both ends of a move; the destination name may be held only by
  /// the moved entry itself (a change of letter case). `storedName` as for
  /// DeletePath.
  void CheckMovePath(const FileId& moved, FsEntry::Type type, const std::string& source,
                     const std::string& destination, bool skipNameCheck, const std::string& storedName);

  /// The children of a directory in listing order until the visitor stops.
  void VisitChildren(const FileId& dir, const Visitor& visitor);
  void VisitVirtualDir(const FileId& dir, const Visitor& visitor);
  bool IsDirEmpty(const FileId& dir);

  /// The parent and name (as a path component) as the user sees them (virtual tree first); false
  /// for the root and for an unknown entry. Takes a FileId or a LinkId; the
  /// parent comes out as the link its children are kept under.
  bool GetParentAndName(const FileId& id, FileId* parent, std::string* name);
  /// The parent as the user sees it, as the link its children are kept
  /// under; nil when there is none.
  FileId GetVisibleParentId(const FileId& id);
  /// The link under which an entry is kept: the one its link record names,
  /// else the id itself (a LinkId, or an entry of a format whose links equal
  /// their ids).
  LinkId LinkOf(const FileId& id) const;
  bool IsVirtualDir(const FileId& id) const;
  bool IsShareRoot(const FileId& id) const;
  bool IsVirtualTreeActive() const;

  /// Hands the shares to the metadata manager, empties the path cache and
  /// replaces the directory provider; true when the presented shares
  /// changed (or the virtual tree came or went).
  bool ResetSharesVisibility(const ShareAccessList& shares);
  bool AwaitResetSharesVisibility(const ShareAccessList& shares);

  void InvalidatePathPrefix(const std::string& path) { cache_.InvalidatePrefix(path); }
  /// Forgets the cached paths that a deleted entry takes with it: those that
  /// lead to a directory, by whatever text; every one, for a link, as the
  /// paths through it are kept under where it leads.
  void ForgetDeletedEntry(const LinkId& link, FsEntry::Type type);
  void ClearPathCache() { cache_.Clear(); }
  /// Forgets the paths that reached an entry through another spelling: a
  /// new entry of their own spelling may have come.
  void DropOtherSpellings() { cache_.DropOtherSpellings(); }
  const EntryNames& Names() const { return names_; }
  const PathCacheStats& GetPathCacheStats() const { return cache_.Stats(); }
  /// Throws InvalidStateException when no directory provider is set.
  void CheckDirProvider() const;

  /// The current provider, shared so that a visit keeps the one it began
  /// with while a new one is swapped in.
  std::shared_ptr<const DirProvider> GetDirProvider() const { return provider_; }

 private:
  static EntryKey RootKey();
  // `throughLink`, when given, tells whether the walk followed a link at
  // the path's last component, `viaLink` at any.
  bool TraversePath(const std::string& path, EntryKey* key, bool* throughLink, bool* viaLink = nullptr);
  // Called as a walk has reached the directory of its own component number
  // `index` (a link there followed to its end), with its key, whether that
  // component was a link, whether one was followed up to there, and whether
  // a component up to there found an entry of another spelling.
  using DirectoryReached =
      std::function<void(size_t index, const EntryKey& key, bool linkAtIt, bool anyLink, bool otherSpelling)>;
  // How many of the last directories of a walk from the root the cache
  // keeps besides the path itself.
  static constexpr size_t kKeptPrefixes = 256;
  // Walks `components` of `path` down from the directory of `key`,
  // following links anywhere; `throughLink` and `viaLink` as for
  // TraversePath, of this walk, and `otherSpelling` whether a component
  // found an entry of another spelling; `reached`, when set, at every
  // directory of its own components.
  bool Walk(const std::string& path, std::deque<std::string> components, EntryKey* key, bool* throughLink,
            bool* viaLink, bool* otherSpelling, const DirectoryReached& reached);
  // One spelling of a name looked up in `dir`: a stored name that the
  // store's hash finds but that is another name (EntryNames::Same) is none.
  bool LookUpSpelling(const LinkId& dir, const std::string& spelling, std::string* storedName, EntryKey* key,
                      FsEntryAttributeList* attributes);

  FileSystemManagerBase& manager_;
  EntryNames names_;
  PathCache cache_;
  std::shared_ptr<DirProvider> provider_;
};
