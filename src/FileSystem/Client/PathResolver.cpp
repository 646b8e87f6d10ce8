/*
 * Resolves path texts to entry keys one name at a time, over the directory provider for the
 * virtual tree and the metadata manager for the stored one. ResolvePath takes the parent directory
 * from TraversePathCached, which answers from the cache or calls Walk, and looks up the last
 * component itself, so its result may be a file or a link. The checks before a create or a move
 * build on it, and DeletePath drops the cached paths at and below an entry. A change of shares
 * clears the cache and puts a new provider in place of the old one.
 */
#include "FileSystem/Client/PathResolver.h"

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Profile/Profiler.h"
#include "Common/FileSystem/NameForm.h"
#include "FileSystem/Client/PathText.h"

using PathText::IsRoot;
using PathText::SplitComponents;
using PathText::SplitParent;

// With the path cache off the cache has capacity 0, so the code below needs no second way through.
// The provider becomes visible in provider_ only after its virtual tree is built.
PathResolver::PathResolver(FileSystemManagerBase& manager, const ShareAccessList& shares, bool pathCacheOff,
                           bool nfdNames)
    : manager_(manager), names_(nfdNames), cache_(pathCacheOff ? 0 : PathCache::kDefaultCapacity) {
  std::shared_ptr<DirProvider> provider = MakeDirProvider(manager_, shares);
  if (provider->IsVirtualTreeActive()) {
    provider->AwaitBuildVirtualTree();
  }
  provider_ = std::move(provider);
}

EntryKey PathResolver::RootKey() {
  EntryKey key;
  key.fileId = FileId::Root();
  key.linkId = LinkId(FileId::Root());
  key.type = FsEntry::Type::Dir;
  return key;
}

void PathResolver::CheckDirProvider() const {
  if (!provider_) {
    ORVIK_THROW(InvalidStateException("The current state is not valid for this operation."),
                "DirProvider was not initialized!");
  }
}

// The name's own spelling is tried first, then the others in the order OtherSpellings gives them;
// the first match wins. A name that NameOf cannot convert counts as not found. On false, `key` may
// already have been written to, while `storedName` and `otherSpelling` are untouched.
bool PathResolver::GetEntryKeyByName(const LinkId& dir, const std::string& name, std::string* storedName,
                                     EntryKey* key, FsEntryAttributeList* attributes, bool* otherSpelling) {
  ORVIK_PROFILE_FUNCTION();
  CheckDirProvider();
  const std::optional<std::string> wanted = NameForm::NameOf(name);
  if (!wanted.has_value()) {
    return false;
  }
  std::string stored;
  bool other = false;
  bool found = LookUpSpelling(dir, *wanted, &stored, key, attributes);
  if (!found) {
    for (const std::string& spelling : names_.OtherSpellings(*wanted)) {
      if (LookUpSpelling(dir, spelling, &stored, key, attributes)) {
        found = true;
        other = true;
        break;
      }
    }
  }
  if (!found) {
    return false;
  }
  if (storedName != nullptr) {
    *storedName = NameForm::ComponentOf(stored);
  }
  if (otherSpelling != nullptr) {
    *otherSpelling = other;
  }
  return true;
}

// One lookup by one exact spelling, in whichever tree `dir` belongs to. A virtual directory is
// answered by the provider alone, and `attributes` is not passed to it.
bool PathResolver::LookUpSpelling(const LinkId& dir, const std::string& spelling, std::string* storedName,
                                  EntryKey* key, FsEntryAttributeList* attributes) {
  bool found = false;
  if (provider_->IsVirtualDir(FileId(dir))) {
    found = provider_->LookupVirtualChild(FileId(dir), spelling, storedName, key);
  } else {
    // Walk reuses one key for all its components, so a flag left from a virtual directory would
    // otherwise stick to the stored entries below it.
    key->isVirtual = false;
    found = manager_.TryGetEntryInfoByName(dir, spelling, storedName, &key->linkId, &key->fileId, &key->type,
                                           attributes);
  }
  // A match whose stored name is not the same as the spelling asked for is refused. Its attributes
  // are cleared, lest they stay in the caller's list when the next spelling is tried; the key's
  // fields are not reset.
  if (found && !EntryNames::Same(*storedName, spelling)) {
    if (attributes != nullptr) {
      attributes->clear();
    }
    return false;
  }
  return found;
}

bool PathResolver::TraversePath(const std::string& path, EntryKey* key) { return TraversePath(path, key, nullptr); }

bool PathResolver::TraversePath(const std::string& path, EntryKey* key, bool* throughLink, bool* viaLink) {
  *key = RootKey();
  return Walk(path, SplitComponents(path), key, throughLink, viaLink, nullptr, {});
}

// Starts in the directory `key` holds on entry, so the caller must set it, and leaves the
// directory reached in it. Anything but a directory or a link fails the walk, even as the last
// component. `path` serves the error text alone. On false, `viaLink` and `otherSpelling` are not
// written and `key` is of no use.
bool PathResolver::Walk(const std::string& path, std::deque<std::string> components, EntryKey* key,
                        bool* throughLink, bool* viaLink, bool* otherSpelling, const DirectoryReached& reached) {
  LinkId current = key->linkId;
  int links = 0;
  // Link targets go in front of the path's own components: those still to
  // come are always the last ones of the queue.
  const size_t own = components.size();
  size_t ownLeft = own;
  bool linkAtOwn = false;
  bool anyLink = false;
  bool anyOther = false;
  if (throughLink != nullptr) {
    *throughLink = false;
  }
  while (!components.empty()) {
    // Take "a/b" with "a" a link to "x/y". "a" is own (2 left of 2), then ownLeft is 1 while the
    // queue holds x, y, b. "x" and "y" meet sizes 3 and 2, so they are not own; "b" meets size 1
    // and is.
    const bool isOwn = components.size() == ownLeft;
    if (isOwn) {
      --ownLeft;
      // Reset at own components only, so it stays true while the target of a link at one of them
      // is walked.
      linkAtOwn = false;
    }
    const std::string component = std::move(components.front());
    components.pop_front();
    bool other = false;
    if (!GetEntryKeyByName(current, component, nullptr, key, nullptr, &other)) {
      return false;
    }
    anyOther = anyOther || other;
    switch (key->type) {
      case FsEntry::Type::Dir:
        current = key->linkId;
        break;
      case FsEntry::Type::Link: {
        if (isOwn) {
          linkAtOwn = true;
        }
        // Only a link at the path's own last component counts here; one met inside a target sets
        // anyLink alone.
        if (isOwn && ownLeft == 0 && throughLink != nullptr) {
          *throughLink = true;
        }
        anyLink = true;
        // The count covers the whole walk, links inside targets included, which also ends a cycle
        // of links: kMaxLinks of them pass and the next one throws.
        if (++links > kMaxLinks) {
          ORVIK_THROW(SymlinkTooDeepException("Too many levels of symbolic links."), path);
        }
        std::string target;
        if (!manager_.TryGetLinkTarget(FileId(key->linkId), &target)) {
          return false;
        }
        // The target is walked before the rest of the path, from the root.
        std::deque<std::string> spliced = SplitComponents(target);
        // Without this, a link to the root as last component would end the loop with the link's
        // own key in `key`.
        if (spliced.empty()) {
          // A link to the root has reached it.
          *key = RootKey();
        }
        components.insert(components.begin(), spliced.begin(), spliced.end());
        current = LinkId(FileId::Root());
        break;
      }
      default:
        // Hence a successful walk ends on a directory, and what TraversePathCached caches are
        // directories.
        return false;
    }
    // Every own component walked, a link's target included: the directory
    // of the path up to it.
    if (reached && components.size() == ownLeft) {
      // In the example of "a/b" this runs after "y" with index 2 - 1 - 1 = 0, giving "a" the key
      // of the directory its link leads to, and after "b" with index 1.
      reached(own - ownLeft - 1, *key, linkAtOwn, anyLink, anyOther);
    }
  }
  if (viaLink != nullptr) {
    *viaLink = anyLink;
  }
  if (otherSpelling != nullptr) {
    *otherSpelling = anyOther;
  }
  return true;
}

// Tries three ways, cheapest first: the path itself in the cache, its parent in the cache plus a
// walk of one component, and a walk from the root. The flags are false when it fails. An uncached
// path that resolves counts one miss, whichever walk found it.
bool PathResolver::TraversePathCached(const std::string& path, EntryKey* key, bool* viaLink, bool* otherSpelling) {
  if (viaLink != nullptr) {
    *viaLink = false;
  }
  if (otherSpelling != nullptr) {
    *otherSpelling = false;
  }
  // The root is answered without the cache and changes no counter.
  if (path.empty()) {
    *key = RootKey();
    return true;
  }
  if (cache_.Find(path, key, viaLink, otherSpelling)) {
    return true;
  }
  // The parent, which a walk down the tree asks for just before: from it,
  // one name is looked up, not one for every level.
  const std::string parent = SplitParent(path).first;
  bool parentViaLink = false;
  bool parentOther = false;
  *key = RootKey();
  // A hit puts the parent's key into `key`, where Walk starts. A miss leaves the root's key set
  // just above, which the full walk further down starts from.
  if (!parent.empty() && cache_.Find(parent, key, &parentViaLink, &parentOther)) {
    bool throughLink = false;
    bool lastViaLink = false;
    bool lastOther = false;
    // Even a single component may take several lookups: if it is a link, its target is walked from
    // the root.
    if (!Walk(path, {SplitParent(path).second}, key, &throughLink, &lastViaLink, &lastOther, {})) {
      cache_.CountFailure();
      return false;
    }
    // A link or another spelling on the way to the parent holds for the child too, while
    // throughLink concerns the last component only. With "a" a link and "b" a plain directory,
    // "a/b" is kept with throughLink false and viaLink true.
    cache_.Insert(path, *key, throughLink, parentViaLink || lastViaLink, parentOther || lastOther);
    if (viaLink != nullptr) {
      *viaLink = parentViaLink || lastViaLink;
    }
    if (otherSpelling != nullptr) {
      *otherSpelling = parentOther || lastOther;
    }
    return true;
  }
  // From the root, the directories of the last levels are kept too: a walk
  // up the tree (a deletion from its leaves) then finds its next parents
  // cached.
  const std::deque<std::string> components = SplitComponents(path);
  // The comparison keeps the unsigned subtraction from wrapping on short paths. Were kKeptPrefixes
  // 3, a path of five components would give 2: indexes 2 and 3 are kept, and index 4 is inserted
  // as the path itself.
  const size_t firstKept = components.size() > kKeptPrefixes ? components.size() - kKeptPrefixes : 0;
  std::string prefix;
  const DirectoryReached keep = [&](size_t index, const EntryKey& reached, bool linkAtIt, bool anyLink,
                                    bool anyOther) {
    // Walk reports each own component once and in order, so the text must grow here even for the
    // levels that are not kept.
    prefix += (index == 0 ? "" : "/") + components[index];
    // Only the full path counts as a miss. Prefixes kept before a later component fails stay
    // cached, as they did resolve.
    if (index + 1 == components.size()) {
      cache_.Insert(prefix, reached, linkAtIt, anyLink, anyOther);
    } else if (index >= firstKept) {
      cache_.Keep(prefix, reached, linkAtIt, anyLink, anyOther);
    }
  };
  bool walkedViaLink = false;
  bool walkedOther = false;
  bool throughLink = false;
  // Walk empties its own copy of the queue; `keep` still reads `components` by index.
  if (!Walk(path, components, key, &throughLink, &walkedViaLink, &walkedOther, keep)) {
    cache_.CountFailure();
    return false;
  }
  if (viaLink != nullptr) {
    *viaLink = walkedViaLink;
  }
  if (otherSpelling != nullptr) {
    *otherSpelling = walkedOther;
  }
  return true;
}

// Errs towards true: an active virtual tree gives true without a walk, and so does a path whose
// directory cannot be reached.
bool PathResolver::ReachedOtherwiseThanSpelled(const std::string& path, bool followLast) {
  // A share of the virtual tree stands for a directory elsewhere, as a link
  // does.
  if (IsVirtualTreeActive()) {
    return true;
  }
  EntryKey key;
  bool viaLink = false;
  bool otherSpelling = false;
  if (!ResolvePath(path, followLast ? kQueryPathFollowLink : kQueryPathNone, &key, nullptr, nullptr, &viaLink,
                   &otherSpelling)) {
    // Nothing at the end, which a link may yet lead past: only the walk
    // to its directory tells.
    const auto [parent, last] = SplitParent(path);
    EntryKey parentKey;
    // The traversal resets both flags and fills them for the directory alone; it must stand first,
    // as the operands after it read them.
    return !TraversePathCached(parent, &parentKey, &viaLink, &otherSpelling) || viaLink || otherSpelling;
  }
  return viaLink || otherSpelling;
}

// Returns whatever entry is at the path, a file or a link too, but caches directories only. An
// entry cached through a final link is passed over by FindDirect, because its key is that of the
// link's target and not of the link.
bool PathResolver::ResolveDirCached(const std::string& path, EntryKey* key) {
  if (IsRoot(path)) {
    *key = RootKey();
    return true;
  }
  if (cache_.FindDirect(path, key)) {
    return true;
  }
  // Resolved as ResolvePath resolves it without following a final link:
  // the parent through the cache, the last component by one lookup.
  bool viaLink = false;
  bool otherSpelling = false;
  if (!ResolvePath(path, kQueryPathNone, key, nullptr, nullptr, &viaLink, &otherSpelling)) {
    return false;
  }
  if (key->type == FsEntry::Type::Dir) {
    // No final link was followed, so throughLink is false and the next FindDirect can use the
    // entry.
    cache_.Insert(path, *key, false, viaLink, otherSpelling);
  }
  return true;
}

// Each pass handles one path: the parent through the cache, then the last component by a lookup of
// its own, which also yields the stored name and attributes. A final link to be followed starts
// another pass with its target as the path. The two flags are written as soon as they are known,
// so they may be set even when the result is false.
bool PathResolver::ResolvePath(const std::string& path, uint8_t flags, EntryKey* key, std::string* storedName,
                               FsEntryAttributeList* attributes, bool* viaLink, bool* otherSpelling) {
  ORVIK_PROFILE_FUNCTION();
  std::string current = path;
  int passes = kMaxLinks;
  bool anyLink = false;
  bool anyOther = false;
  if (viaLink != nullptr) {
    *viaLink = false;
  }
  if (otherSpelling != nullptr) {
    *otherSpelling = false;
  }
  while (true) {
    if (IsRoot(current)) {
      *key = RootKey();
      if (storedName != nullptr) {
        // PathManager::ToFsEntry takes a directory with an empty name for the root.
        storedName->clear();
      }
      return true;
    }
    auto [parent, last] = SplitParent(current);
    EntryKey parentKey;
    bool parentViaLink = false;
    bool parentOther = false;
    if (!TraversePathCached(parent, &parentKey, &parentViaLink, &parentOther)) {
      return false;
    }
    // Kept over all passes: a link or another spelling met in an earlier pass still counts after
    // the path is replaced by a target.
    anyLink = anyLink || parentViaLink;
    if (viaLink != nullptr) {
      *viaLink = anyLink;
    }
    std::string name;
    bool lastOther = false;
    if (!GetEntryKeyByName(parentKey.linkId, last, &name, key, attributes, &lastOther)) {
      return false;
    }
    anyOther = anyOther || parentOther || lastOther;
    if (otherSpelling != nullptr) {
      *otherSpelling = anyOther;
    }
    // Without the flag the link itself is the answer. Links further up the path were followed by
    // the traversal in either case.
    if (key->type == FsEntry::Type::Link && (flags & kQueryPathFollowLink) != 0) {
      anyLink = true;
      if (viaLink != nullptr) {
        *viaLink = true;
      }
      std::string target;
      if (!manager_.TryGetLinkTarget(FileId(key->linkId), &target)) {
        return false;
      }
      // Counts final links only, apart from those Walk follows within one traversal. The
      // kMaxLinks-th of them throws, and a final link that leads back to itself ends here.
      if (--passes == 0) {
        ORVIK_THROW(SymlinkTooDeepException("Too many levels of symbolic links."), path);
      }
      // Cache texts are lower-case, and the target is about to be used as one. It replaces the
      // whole path, so it is resolved from the root and not from the link's directory.
      current = PathText::Lowered(target);
      continue;
    }
    if (storedName != nullptr) {
      *storedName = std::move(name);
    }
    return true;
  }
}

// Climbs from the entry to the root and puts each name in front: "c", then "b/c", then "a/b/c".
// The exception carries the id at which the chain broke, which may be an ancestor of the one asked
// for.
std::string PathResolver::GetEntryFullPath(const FileId& id) {
  std::string path;
  FileId current = id;
  while (!current.IsRoot()) {
    FileId parent;
    std::string name;
    if (!GetParentAndName(current, &parent, &name)) {
      ORVIK_THROW(InvalidKeyException("Invalid key."), current);
    }
    path = path.empty() ? std::move(name) : name + "/" + path;
    current = parent;
  }
  return path;
}

// The provider is asked first, so where the virtual tree has a parent and name for an id, they win
// over the stored ones. The name is turned into a path component only when one was found.
bool PathResolver::GetParentAndName(const FileId& id, FileId* parent, std::string* name) {
  if (id.IsRoot()) {
    return false;
  }
  CheckDirProvider();
  const bool found = [&] {
    if (provider_->GetParentAndName(id, parent, name)) {
      return true;
    }
    if (manager_.TryGetEntryLink(id, FsEntryHints{}, parent, name)) {
      return true;
    }
    // Parent links are kept under the entry's link, which in the newest
    // format differs from the FileId that callers hold for every entry; the
    // link record is read only for an id that is not a link.
    const LinkId link = LinkOf(id);
    // When the link equals the id, the read above has already failed for it and is not repeated.
    return FileId(link) != id && manager_.TryGetEntryLink(FileId(link), FsEntryHints{}, parent, name);
  }();
  if (found) {
    *name = NameForm::ComponentOf(*name);
  }
  return found;
}

FileId PathResolver::GetVisibleParentId(const FileId& id) {
  FileId parent;
  std::string name;
  if (!GetParentAndName(id, &parent, &name)) {
    // The root and an unknown id both give nil.
    return FileId();
  }
  return parent;
}

// The result of the read is not needed: `link` starts as the id's own value, and that is the
// answer wherever the read leaves it alone.
LinkId PathResolver::LinkOf(const FileId& id) const {
  LinkId link(id);
  if (id.IsRoot() || id.IsNil()) {
    return link;
  }
  manager_.TryGetLinkOf(id, &link);
  return link;
}

std::string PathResolver::ReadLink(const EntryKey& key) {
  std::string target;
  if (!manager_.TryGetLinkTarget(FileId(key.linkId), &target)) {
    ORVIK_THROW(InvalidPathException("The path is invalid."), key.fileId);
  }
  return target;
}

namespace {

// Anything that is not a directory, a link included, is reported as a file.
[[noreturn]] void ThrowPresent(const EntryKey& existing, const std::string& name) {
  if (existing.type == FsEntry::Type::Dir) {
    ORVIK_THROW(DirExistsException("There is a directory already present."), name);
  }
  ORVIK_THROW(FileExistsException("There is a file already present."), name);
}

}  // namespace

// `allowed` is the entry being moved, or nil when there is none. A rename that changes only the
// letter case or normal form finds the moved entry itself under the new name, and must not fail on
// it.
void PathResolver::ThrowIfPresent(const LinkId& dir, const std::string& name, const FileId& allowed) {
  EntryKey existing;
  if (!GetEntryKeyByName(dir, name, nullptr, &existing)) {
    return;
  }
  if (!allowed.IsNil() && existing.fileId == allowed) {
    return;
  }
  ThrowPresent(existing, name);
}

// Looks up the other spellings alone; an entry under the name's own spelling does not throw here.
// A name that cannot be converted has no spellings to check and passes.
void PathResolver::ThrowIfOtherSpellingPresent(const LinkId& dir, const std::string& name) {
  const std::optional<std::string> wanted = NameForm::NameOf(name);
  if (!wanted.has_value()) {
    return;
  }
  CheckDirProvider();
  for (const std::string& spelling : names_.OtherSpellings(*wanted)) {
    EntryKey existing;
    std::string stored;
    if (LookUpSpelling(dir, spelling, &stored, &existing, nullptr)) {
      ThrowPresent(existing, name);
    }
  }
}

// Gives the key of the directory that is to hold `path`, following links on the way and at its
// end. The last component is not looked up, so it may be free or taken.
EntryKey PathResolver::CreatePathCommon(const std::string& path) {
  if (IsRoot(path)) {
    ORVIK_THROW(InvalidPathException("The path is invalid."), path);
  }
  const std::string parent = PathText::Lowered(SplitParent(path).first);
  EntryKey key;
  if (!ResolvePath(parent, kQueryPathFollowLink, &key)) {
    ORVIK_THROW(InvalidPathException("The path is invalid."), parent);
  }
  if (key.type != FsEntry::Type::Dir) {
    ORVIK_THROW(NotDirException("This is not a directory."), parent);
  }
  return key;
}

LinkId PathResolver::CheckCreatePath(const std::string& path, bool skipNameCheck) {
  const EntryKey parent = CreatePathCommon(path);
  if (!skipNameCheck) {
    // The name goes in as the caller wrote it; only the parent was lowered for the cache.
    ThrowIfPresent(parent.linkId, SplitParent(path).second, FileId());
  }
  return parent.linkId;
}

// Deletes nothing in the store: it resolves the parent, drops the cached paths at and below the
// entry, and returns the parent's FileId. It does not check that the entry itself exists.
FileId PathResolver::DeletePath(const std::string& path, FsEntry::Type type, const std::string& storedName) {
  if (IsRoot(path)) {
    ORVIK_THROW(InvalidPathException("The path is invalid."), path);
  }
  const std::string lower = PathText::Lowered(path);
  const auto [parent, last] = SplitParent(lower);
  EntryKey key;
  bool otherSpelling = false;
  if (!ResolvePath(parent, kQueryPathFollowLink, &key, nullptr, nullptr, nullptr, &otherSpelling)) {
    ORVIK_THROW(InvalidPathException("The path is invalid."), parent);
  }
  // A file has no cached path, nor any beneath it. A link may have both, as the cache keeps the
  // directories reached through it.
  if (type != FsEntry::Type::File) {
    // The cached paths below the entry are those of this text unless a path
    // of the cache, or this one, reached an entry by another spelling:
    // then another text leads there as well, and all go.
    if (otherSpelling || cache_.HoldsOtherSpellings() || last != PathText::Lowered(storedName)) {
      cache_.Clear();
    } else {
      InvalidatePathPrefix(lower);
    }
  }
  return key.fileId;
}

// Complements DeletePath by going by the entry, whatever text led to it. A directory is found
// under its own link.
void PathResolver::ForgetDeletedEntry(const LinkId& link, FsEntry::Type type) {
  if (type == FsEntry::Type::Dir) {
    cache_.InvalidateEntry(link);
  } else if (type == FsEntry::Type::Link) {
    // Paths cached through a link carry the key of the directory reached, not the link's, so they
    // cannot be picked out by its id.
    cache_.Clear();
  }
}

// The source's cached paths are dropped before the destination is checked. If that check throws,
// they stay dropped, which costs later lookups a walk but changes no answer.
void PathResolver::CheckMovePath(const FileId& moved, FsEntry::Type type, const std::string& source,
                                 const std::string& destination, bool skipNameCheck, const std::string& storedName) {
  DeletePath(source, type, storedName);
  const EntryKey parent = CreatePathCommon(destination);
  if (!skipNameCheck) {
    ThrowIfPresent(parent.linkId, SplitParent(destination).second, moved);
  }
}

// Children come from one tree only: the provider's for a virtual directory, else the store's. The
// walk is one level deep; PathManager recurses by calling it again from its visitor.
void PathResolver::VisitChildren(const FileId& dir, const Visitor& visitor) {
  ORVIK_PROFILE_FUNCTION();
  if (IsVirtualDir(dir)) {
    VisitVirtualDir(dir, visitor);
    return;
  }
  for (const QueryDirEntry& child : manager_.QueryDir(LinkId(dir))) {
    if (visitor(NameForm::ComponentOf(child.name), child.linkId, child.fileId, child.type) == VisitCondition::Stop) {
      return;
    }
  }
}

void PathResolver::VisitVirtualDir(const FileId& dir, const Visitor& visitor) {
  CheckDirProvider();
  // The visit keeps its provider alive should the visitor swap in another.
  const std::shared_ptr<const DirProvider> provider = provider_;
  // The provider gives one id per child, which serves as both link and file id, and each child is
  // presented as a directory. Its callback returns true to go on.
  provider->VisitVirtualChildren(dir, [&](const std::string& name, const FileId& child) {
    return visitor(NameForm::ComponentOf(name), LinkId(child), child, FsEntry::Type::Dir) ==
           VisitCondition::Continue;
  });
}

// Stops at the first child, so the visitor is called once at most. Virtual directories are judged
// by their virtual children.
bool PathResolver::IsDirEmpty(const FileId& dir) {
  bool seen = false;
  VisitChildren(dir, [&](const std::string&, const LinkId&, const FileId&, FsEntry::Type) {
    seen = true;
    return VisitCondition::Stop;
  });
  return !seen;
}

bool PathResolver::IsVirtualDir(const FileId& id) const {
  CheckDirProvider();
  return provider_->IsVirtualDir(id);
}

bool PathResolver::IsShareRoot(const FileId& id) const {
  CheckDirProvider();
  return provider_->IsShareRoot(id);
}

bool PathResolver::IsVirtualTreeActive() const {
  CheckDirProvider();
  return provider_->IsVirtualTreeActive();
}

// The keys are updated before the new provider is built. The cache goes as a whole, since its
// entries were resolved through the old tree. Turning the virtual tree on or off is a change in
// itself; with it inactive before and after, the answer is false whatever the shares are.
bool PathResolver::ResetSharesVisibility(const ShareAccessList& shares) {
  manager_.UpdateKeys(shares);
  cache_.Clear();
  const bool before = IsVirtualTreeActive();
  const bool changed = AwaitResetSharesVisibility(shares);
  const bool after = IsVirtualTreeActive();
  if (before != after) {
    return true;
  }
  return after && changed;
}

// Until this returns, provider_ is still the old provider, also while the new tree is being built.
// Swap's destructor installs the new one on every way out, an exception included, and after the
// return value is computed.
bool PathResolver::AwaitResetSharesVisibility(const ShareAccessList& shares) {
  std::shared_ptr<DirProvider> next = MakeDirProvider(manager_, shares);
  // The new provider takes over whatever happens while it is built.
  struct Swap {
    std::shared_ptr<DirProvider>& current;
    std::shared_ptr<DirProvider>& next;
    ~Swap() { current = std::move(next); }
  } swap{provider_, next};
  if (!next->IsVirtualTreeActive()) {
    return false;
  }
  next->AwaitBuildVirtualTree();
  // Still the shares of the old provider, as the swap has not run yet. Without an old provider the
  // list is empty, and the first visible share counts as a change.
  const std::shared_ptr<const ShareAccessList> before =
      provider_ ? provider_->GetVisibleShares() : std::make_shared<const ShareAccessList>();
  const std::shared_ptr<const ShareAccessList> after = next->GetVisibleShares();
  if (before->size() != after->size()) {
    return true;
  }
  for (const ShareAccess& share : *after) {
    bool matched = false;
    for (const ShareAccess& old : *before) {
      // Order does not matter, but permissions do. From A read, B read to B read, A write the
      // sizes agree and B matches, while A finds no partner and the result is true.
      if (old.rootId == share.rootId && old.access.permissions == share.access.permissions) {
        matched = true;
        break;
      }
    }
    if (!matched) {
      return true;
    }
  }
  return false;
}
