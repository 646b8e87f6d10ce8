#include "FileSystem/Client/PathResolver.h"

#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Profile/Profiler.h"
#include "Common/FileSystem/NameForm.h"
#include "FileSystem/Client/PathText.h"

using PathText::IsRoot;
using PathText::SplitComponents;
using PathText::SplitParent;

PathResolver::PathResolver(FileSystemManagerBase& manager, const ShareAccessList& shares, bool pathCacheOff)
    : manager_(manager), cache_(pathCacheOff ? 0 : PathCache::kDefaultCapacity) {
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

bool PathResolver::GetEntryKeyByName(const LinkId& dir, const std::string& name, std::string* storedName,
                                     EntryKey* key, FsEntryAttributeList* attributes) {
  ORVIK_PROFILE_FUNCTION();
  CheckDirProvider();
  const std::optional<std::string> stored = NameForm::NameOf(name);
  if (!stored.has_value()) {
    return false;
  }
  bool found = false;
  if (provider_->IsVirtualDir(FileId(dir))) {
    found = provider_->LookupVirtualChild(FileId(dir), *stored, storedName, key);
  } else {
    key->isVirtual = false;
    found =
        manager_.TryGetEntryInfoByName(dir, *stored, storedName, &key->linkId, &key->fileId, &key->type, attributes);
  }
  if (found && storedName != nullptr) {
    *storedName = NameForm::ComponentOf(*storedName);
  }
  return found;
}

bool PathResolver::TraversePath(const std::string& path, EntryKey* key) { return TraversePath(path, key, nullptr); }

bool PathResolver::TraversePath(const std::string& path, EntryKey* key, bool* throughLink) {
  *key = RootKey();
  LinkId current = LinkId(FileId::Root());
  int links = 0;
  std::deque<std::string> components = SplitComponents(path);
  // Link targets go in front of the path's own components: those still to
  // come are always the last ones of the queue.
  size_t ownLeft = components.size();
  if (throughLink != nullptr) {
    *throughLink = false;
  }
  while (!components.empty()) {
    const bool own = components.size() == ownLeft;
    if (own) {
      --ownLeft;
    }
    const std::string component = std::move(components.front());
    components.pop_front();
    if (!GetEntryKeyByName(current, component, nullptr, key)) {
      return false;
    }
    switch (key->type) {
      case FsEntry::Type::Dir:
        current = key->linkId;
        break;
      case FsEntry::Type::Link: {
        if (own && ownLeft == 0 && throughLink != nullptr) {
          *throughLink = true;
        }
        if (++links > kMaxLinks) {
          ORVIK_THROW(SymlinkTooDeepException("Too many levels of symbolic links."), path);
        }
        std::string target;
        if (!manager_.TryGetLinkTarget(FileId(key->linkId), &target)) {
          return false;
        }
        // The target is walked before the rest of the path, from the root.
        std::deque<std::string> spliced = SplitComponents(target);
        components.insert(components.begin(), spliced.begin(), spliced.end());
        current = LinkId(FileId::Root());
        if (components.empty()) {
          *key = RootKey();
        }
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

bool PathResolver::TraversePathCached(const std::string& path, EntryKey* key) {
  if (path.empty()) {
    *key = RootKey();
    return true;
  }
  if (cache_.Find(path, key)) {
    return true;
  }
  bool throughLink = false;
  if (!TraversePath(path, key, &throughLink)) {
    cache_.CountFailure();
    return false;
  }
  cache_.Insert(path, *key, throughLink);
  return true;
}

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
  if (!ResolvePath(path, kQueryPathNone, key)) {
    return false;
  }
  if (key->type == FsEntry::Type::Dir) {
    cache_.Insert(path, *key);
  }
  return true;
}

bool PathResolver::ResolvePath(const std::string& path, uint8_t flags, EntryKey* key, std::string* storedName,
                               FsEntryAttributeList* attributes) {
  ORVIK_PROFILE_FUNCTION();
  std::string current = path;
  int passes = kMaxLinks;
  while (true) {
    if (IsRoot(current)) {
      *key = RootKey();
      if (storedName != nullptr) {
        storedName->clear();
      }
      return true;
    }
    auto [parent, last] = SplitParent(current);
    EntryKey parentKey;
    if (!TraversePathCached(parent, &parentKey)) {
      return false;
    }
    std::string name;
    if (!GetEntryKeyByName(parentKey.linkId, last, &name, key, attributes)) {
      return false;
    }
    if (key->type == FsEntry::Type::Link && (flags & kQueryPathFollowLink) != 0) {
      std::string target;
      if (!manager_.TryGetLinkTarget(FileId(key->linkId), &target)) {
        return false;
      }
      if (--passes == 0) {
        ORVIK_THROW(SymlinkTooDeepException("Too many levels of symbolic links."), path);
      }
      current = PathText::Lowered(target);
      continue;
    }
    if (storedName != nullptr) {
      *storedName = std::move(name);
    }
    return true;
  }
}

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
    return FileId();
  }
  return parent;
}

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

void PathResolver::ThrowIfPresent(const LinkId& dir, const std::string& name, const FileId& allowed) {
  EntryKey existing;
  if (!GetEntryKeyByName(dir, name, nullptr, &existing)) {
    return;
  }
  if (!allowed.IsNil() && existing.fileId == allowed) {
    return;
  }
  if (existing.type == FsEntry::Type::Dir) {
    ORVIK_THROW(DirExistsException("There is a directory already present."), name);
  }
  ORVIK_THROW(FileExistsException("There is a file already present."), name);
}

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
    ThrowIfPresent(parent.linkId, SplitParent(path).second, FileId());
  }
  return parent.linkId;
}

FileId PathResolver::DeletePath(const std::string& path, FsEntry::Type type) {
  if (IsRoot(path)) {
    ORVIK_THROW(InvalidPathException("The path is invalid."), path);
  }
  const std::string lower = PathText::Lowered(path);
  const std::string parent = SplitParent(lower).first;
  EntryKey key;
  if (!ResolvePath(parent, kQueryPathFollowLink, &key)) {
    ORVIK_THROW(InvalidPathException("The path is invalid."), parent);
  }
  if (type != FsEntry::Type::File) {
    InvalidatePathPrefix(lower);
  }
  return key.fileId;
}

void PathResolver::CheckMovePath(const FileId& moved, FsEntry::Type type, const std::string& source,
                                 const std::string& destination, bool skipNameCheck) {
  DeletePath(source, type);
  const EntryKey parent = CreatePathCommon(destination);
  if (!skipNameCheck) {
    ThrowIfPresent(parent.linkId, SplitParent(destination).second, moved);
  }
}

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
  provider->VisitVirtualChildren(dir, [&](const std::string& name, const FileId& child) {
    return visitor(NameForm::ComponentOf(name), LinkId(child), child, FsEntry::Type::Dir) ==
           VisitCondition::Continue;
  });
}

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
  const std::shared_ptr<const ShareAccessList> before =
      provider_ ? provider_->GetVisibleShares() : std::make_shared<const ShareAccessList>();
  const std::shared_ptr<const ShareAccessList> after = next->GetVisibleShares();
  if (before->size() != after->size()) {
    return true;
  }
  for (const ShareAccess& share : *after) {
    bool matched = false;
    for (const ShareAccess& old : *before) {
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
