#include "FileSystem/Client/PathManager.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/FileSystem/FsUtils.h"
#include "Common/Profile/Profiler.h"
#include "FileSystem/Client/PathText.h"

namespace {

std::string Normalized(const PathManagerBase::Path& path) { return FsUtils::NormalizePath(path).generic_string(); }

}  // namespace

PathManager::PathManager(const PathManagerParams& params, bool pathCacheOff)
    : manager_(*params.manager),
      resolver_(*params.manager, params.shares, pathCacheOff, params.nfdNames),
      snapshotId_(params.snapshotId) {}

FsEntry PathManager::ToFsEntry(const EntryKey& key, std::string name, FsEntryAttributeList attributes) const {
  FsEntry entry;
  entry.linkId = key.linkId;
  entry.fileId = key.fileId;
  entry.snapshotId = snapshotId_;
  entry.type = key.type;
  entry.isRoot = key.type == FsEntry::Type::Dir && name.empty();
  entry.isVirtual = key.isVirtual;
  // A share is the root of a directory shared with the user; the whole
  // kelsum shared with an administrator is its root, not a share in it.
  entry.isShared = !key.fileId.IsRoot() && resolver_.IsShareRoot(key.fileId);
  entry.name = std::move(name);
  entry.attributes = std::move(attributes);
  return entry;
}

FileId PathManager::GetVisibleParentId(const FileId& id) { return resolver_.GetVisibleParentId(id); }

PathManagerBase::Path PathManager::GetEntryFullPath(const FileId& id) { return resolver_.GetEntryFullPath(id); }

bool PathManager::IsAncestor(const FileId& candidate, const FileId& id) {
  if (id.IsRoot() || id == candidate) {
    return false;
  }
  // The tree is walked by links, the form the parent links keep; either
  // argument may be given as a FileId or as a LinkId.
  std::vector<FileId> chain;
  FileId current = id;
  while (!current.IsRoot()) {
    current = GetParentId(current);
    if (current == candidate) {
      return true;
    }
    chain.push_back(current);
  }
  if (candidate.IsRoot()) {
    return true;
  }
  // The walk compared links: a candidate with a parent link is one, and the
  // walk has decided.
  const FileId candidateLink = GetChainForm(candidate);
  return candidateLink != candidate && std::find(chain.begin(), chain.end(), candidateLink) != chain.end();
}

FileId PathManager::GetChainForm(const FileId& id) {
  if (id.IsRoot() || id.IsNil()) {
    return id;
  }
  // Only an entry given by its FileId has a link record to read; asked for
  // a link's id, the store would find no such node, and ask the hub again at
  // every call.
  try {
    static_cast<void>(manager_.GetParentId(id));
    return id;
  } catch (const InvalidKeyException&) {
  }
  return FileId(resolver_.LinkOf(id));
}

FileId PathManager::GetParentId(const FileId& id) {
  if (id.IsRoot()) {
    return FileId();
  }
  // The parent comes out as the link it keeps its children under, the form
  // in which the actor hands entries on to the locking client. A link (what
  // the actor mostly holds) is answered by one read, as before.
  try {
    return manager_.GetParentId(id);
  } catch (const InvalidKeyException&) {
    // Not a link: the link record is read after the handler, as a read of
    // the store may await the hub.
  }
  const LinkId link = resolver_.LinkOf(id);
  return manager_.GetParentId(FileId(link));
}

ShareAccessList PathManager::GetVisibleShares() const {
  resolver_.CheckDirProvider();
  return *resolver_.GetDirProvider()->GetVisibleShares();
}

ShareAccessList PathManager::GetShares() const {
  resolver_.CheckDirProvider();
  return resolver_.GetDirProvider()->GetShares();
}

bool PathManager::IsVirtualTreeActive() const { return resolver_.IsVirtualTreeActive(); }

bool PathManager::IsVirtualDir(const FileId& id) const { return resolver_.IsVirtualDir(id); }

bool PathManager::IsShareRoot(const FileId& id) const { return resolver_.IsShareRoot(id); }

FsEntry PathManager::GetEntryById(const FileId& id) {
  EntryKey key;
  std::string name;
  bool found = true;
  if (id.IsRoot()) {
    key.fileId = FileId::Root();
    key.linkId = LinkId(FileId::Root());
    key.type = FsEntry::Type::Dir;
  } else {
    FileId parent;
    std::string plain;
    found = resolver_.GetParentAndName(id, &parent, &plain) &&
            resolver_.GetEntryKeyByName(LinkId(parent), plain, &name, &key);
  }
  if (!found) {
    ORVIK_THROW(InvalidPathException("The path is invalid."), id);
  }
  return ToFsEntry(key, std::move(name), {});
}

FsEntry PathManager::GetEntry(const Path& path, uint8_t flags) {
  ORVIK_PROFILE_FUNCTION();
  const std::string lower = PathText::Lowered(Normalized(path));
  EntryKey key;
  std::string name;
  FsEntryAttributeList attributes;
  const bool withAttributes = (flags & kQueryPathAttributes) != 0;
  if (!resolver_.ResolvePath(lower, flags, &key, &name, withAttributes ? &attributes : nullptr)) {
    ORVIK_THROW(InvalidPathException("The path is invalid."), path, static_cast<uint32_t>(flags));
  }
  return ToFsEntry(key, std::move(name), std::move(attributes));
}

bool PathManager::ReachedOtherwiseThanSpelled(const Path& path, bool followLast) {
  return resolver_.ReachedOtherwiseThanSpelled(PathText::Lowered(Normalized(path)), followLast);
}

PathManagerBase::Path PathManager::MadePath(const Path& path) const {
  if (!path.has_filename() || path.filename() == "/") {
    return path;
  }
  return path.parent_path() / resolver_.Names().Made(path.filename().string());
}

void PathManager::CheckOtherSpellingsFree(const LinkId& parent, const Path& path) {
  resolver_.ThrowIfOtherSpellingPresent(parent, path.filename().string());
}

void PathManager::DropOtherSpellings() { resolver_.DropOtherSpellings(); }

PathManagerBase::Path PathManager::StoredPath(const Path& path) {
  EntryKey key;
  bool otherSpelling = false;
  if (!resolver_.ResolvePath(PathText::Lowered(Normalized(path)), kQueryPathNone, &key, nullptr, nullptr, nullptr,
                             &otherSpelling) ||
      !otherSpelling) {
    return path;
  }
  return Path("/") / resolver_.GetEntryFullPath(FileId(key.linkId));
}

FsEntry PathManager::GetDirEntry(const Path& path) {
  ORVIK_PROFILE_FUNCTION();
  const std::string lower = PathText::Lowered(Normalized(path));
  EntryKey key;
  if (!resolver_.ResolveDirCached(lower, &key)) {
    ORVIK_THROW(InvalidPathException("The path is invalid."), path, static_cast<uint32_t>(kQueryPathNone));
  }
  FsEntry entry = ToFsEntry(key, std::string(), {});
  // Without the stored name, the root is told by its path.
  entry.isRoot = key.type == FsEntry::Type::Dir && PathText::IsRoot(lower);
  return entry;
}

PathManagerBase::Path PathManager::ReadLink(const EntryKey& key) {
  if (key.type != FsEntry::Type::Link) {
    ORVIK_THROW(InvalidPathException("The path is invalid."), key.fileId);
  }
  return resolver_.ReadLink(key);
}

void PathManager::CheckCreatePath(const Path& path, bool skipNameCheck, LinkId* parent) {
  *parent = resolver_.CheckCreatePath(Normalized(path), skipNameCheck);
}

void PathManager::DeleteEntry(const FsEntry& entry, const Path& path) {
  if (entry.isRoot || entry.fileId.IsRoot()) {
    ORVIK_THROW(InvalidPathException("The path is invalid."), path);
  }
  if (entry.type == FsEntry::Type::Dir && !resolver_.IsDirEmpty(FileId(entry.linkId))) {
    ORVIK_THROW(DirNotEmptyException("The directory is not empty."), path);
  }
  // By the entry, not the path: another spelling of it, or a link to it,
  // may be what the cache holds.
  resolver_.ForgetDeletedEntry(entry.linkId, entry.type);
}

bool PathManager::LookUpChild(const LinkId& dir, const std::string& name, FsEntry* entry) {
  EntryKey key;
  std::string stored;
  if (!resolver_.GetEntryKeyByName(dir, name, &stored, &key)) {
    return false;
  }
  *entry = ToFsEntry(key, std::move(stored), {});
  return true;
}

void PathManager::CheckMovePath(const FsEntry& entry, const Path& source, const Path& destination,
                                bool skipNameCheck) {
  resolver_.CheckMovePath(entry.fileId, entry.type, Normalized(source), Normalized(destination), skipNameCheck,
                          entry.name);
}

bool PathManager::IsDirEmpty(const FsEntry& entry) {
  if (entry.type != FsEntry::Type::Dir) {
    ORVIK_THROW(NotDirException("This is not a directory."), entry.fileId);
  }
  return resolver_.IsDirEmpty(FileId(entry.linkId));
}

void PathManager::VisitChildren(const Path& path, bool recursive, const Visitor& visitor) {
  ORVIK_PROFILE_FUNCTION();
  const std::string lower = PathText::Lowered(Normalized(path));
  EntryKey key;
  if (!resolver_.ResolvePath(lower, kQueryPathNone, &key)) {
    return;
  }
  VisitChildren(FileId(key.linkId), recursive, visitor);
}

void PathManager::VisitChildren(const FileId& id, bool recursive, const Visitor& visitor) {
  resolver_.VisitChildren(id,
                          [&](const std::string& name, const LinkId& link, const FileId& child, FsEntry::Type type) {
                            FsEntry entry;
                            entry.linkId = link;
                            entry.fileId = child;
                            entry.snapshotId = snapshotId_;
                            entry.name = name;
                            entry.type = type;
                            visitor(&entry);
                            if (recursive) {
                              VisitChildren(FileId(link), true, visitor);
                            }
                            return PathResolver::VisitCondition::Continue;
                          });
}

void PathManager::ClearPathCache() { resolver_.ClearPathCache(); }

bool PathManager::ResetSharesVisibility(const ShareAccessList& shares) {
  return resolver_.ResetSharesVisibility(shares);
}

bool PathManager::RefreshSharesVisibility() { return ResetSharesVisibility(GetShares()); }

bool PathManager::GetSharedTo(const FileId& id, std::vector<boost::uuids::uuid>* principals) {
  return manager_.GetSharedTo(id, principals);
}

PathCacheStats PathManager::GetPathCacheStats() const { return resolver_.GetPathCacheStats(); }
