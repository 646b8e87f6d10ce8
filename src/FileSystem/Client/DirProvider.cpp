/*
 * Works out which shares a user reaches only through a virtual tree and answers lookups in it,
 * either as one flat level below the root or as the chain of real directories above each share.
 * The constructor settles only whether the tree is active; the visible list and the nodes stay
 * empty until AwaitBuildVirtualTree runs, so listings need that call first. Refused reads of keys
 * and names become false here, so that one unreadable share does not end the build.
 */
#include "FileSystem/Client/DirProvider.h"

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Utils/Utf8.h"

// The visible list starts empty rather than null, so a query made before the build can dereference
// it.
DirProvider::DirProvider(const FileSystemManagerBase& manager, const ShareAccessList& shares)
    : manager_(manager), shares_(shares), visibleShares_(std::make_shared<const ShareAccessList>()) {
  ComputeVirtualTreeActive();
}

bool DirProvider::IsShareRoot(const FileId& id) const {
  for (const ShareAccess& share : shares_) {
    if (share.rootId == id) {
      return true;
    }
  }
  return false;
}

// A single share of the kelsum root turns the tree off. With no shares at all the loop finds none,
// and the tree counts as active.
bool DirProvider::ComputeVirtualTreeActive() {
  virtualTreeActive_ = true;
  for (const ShareAccess& share : shares_) {
    if (share.rootId.IsRoot()) {
      virtualTreeActive_ = false;
      break;
    }
  }
  return virtualTreeActive_;
}

ShareAccessList DirProvider::FilterVisibleShares() const {
  ShareAccessList visible;
  for (const ShareAccess& share : shares_) {
    // A share below a readable directory is reached through the stored tree.
    if (!GuardedHasParentKey(share.rootId)) {
      visible.push_back(share);
    }
  }
  return visible;
}

// False covers both the manager's own false and a refused read; an exception of another kind
// passes through and ends the build that asked.
bool DirProvider::GuardedGetParentAndName(const FileId& id, FileId* parent, std::string* name) const {
  try {
    return manager_.TryGetEntryLink(id, FsEntryHints{}, parent, name);
  } catch (const CryptoException&) {
    return false;
  } catch (const AuthorizationException&) {
    return false;
  }
}

// A refusal counts as having no parent key, so FilterVisibleShares keeps the share in the virtual
// tree instead of dropping it.
bool DirProvider::GuardedHasParentKey(const FileId& id) const {
  try {
    return manager_.HasAccessToParent(id);
  } catch (const CryptoException&) {
    return false;
  } catch (const AuthorizationException&) {
    return false;
  }
}

// ---- Shortcuts ----------------------------------------------------------------

std::string ShortcutDirProvider::DisplayName(const ShareAccess& share) {
  return share.name.has_value() ? *share.name : share.rootId.ToString();
}

bool ShortcutDirProvider::IsVirtualDir(const FileId& id) const { return virtualTreeActive_ && id.IsRoot(); }

bool ShortcutDirProvider::GetParentAndName(const FileId& id, FileId* parent, std::string* name) const {
  if (!virtualTreeActive_) {
    return false;
  }
  const std::shared_ptr<const ShareAccessList> visible = visibleShares_;
  for (const ShareAccess& share : *visible) {
    if (share.rootId == id) {
      *parent = FileId::Root();
      *name = DisplayName(share);
      return true;
    }
  }
  return false;
}

bool ShortcutDirProvider::LookupVirtualChild(const FileId& /*dir*/, const std::string& name, std::string* storedName,
                                             EntryKey* key) const {
  const std::string wanted = Utf8ToLower(name);
  for (const ShareAccess& share : shares_) {
    const std::string display = DisplayName(share);
    // Names are compared in lower case on both sides, so "Docs" and "docs" match; where two shares
    // do, the first in share order wins.
    if (Utf8ToLower(display) != wanted) {
      continue;
    }
    // The share's own forward key is handed out here, unlike in the full-path lookup, which leaves
    // the key empty.
    key->key = share.access.fwdKey;
    key->fileId = share.rootId;
    key->linkId = LinkId(share.rootId);
    key->type = FsEntry::Type::Dir;
    key->isVirtual = true;
    if (storedName != nullptr) {
      *storedName = display;
    }
    return true;
  }
  return false;
}

void ShortcutDirProvider::VisitVirtualChildren(const FileId& dir, const ChildVisitor& visitor) const {
  if (!dir.IsRoot()) {
    return;
  }
  const std::shared_ptr<const ShareAccessList> visible = visibleShares_;
  for (const ShareAccess& share : *visible) {
    if (!visitor(DisplayName(share), share.rootId)) {
      return;
    }
  }
}

void ShortcutDirProvider::AwaitBuildVirtualTree() {
  // The active flag is not computed again: shares_ is const, so the constructor's answer still
  // holds.
  visibleShares_ = std::make_shared<const ShareAccessList>(FilterVisibleShares());
}

// ---- Full paths ---------------------------------------------------------------

bool FullPathDirProvider::IsVirtualDir(const FileId& id) const {
  if (!virtualTreeActive_) {
    return false;
  }
  if (id.IsRoot()) {
    return true;
  }
  // With a share at /a/b, the root and a are virtual directories and b is not, though all three
  // have nodes.
  auto found = nodes_.find(id);
  // Presented shares are real directories: their names are the store's.
  return found != nodes_.end() && !found->second.key.isVirtual;
}

bool FullPathDirProvider::GetParentAndName(const FileId& id, FileId* parent, std::string* name) const {
  auto found = nodes_.find(id);
  if (found == nodes_.end()) {
    return false;
  }
  *parent = found->second.parent;
  *name = found->second.name;
  // The root answers true as well, with an empty name and a default FileId as its parent.
  return true;
}

bool FullPathDirProvider::LookupVirtualChild(const FileId& dir, const std::string& name, std::string* storedName,
                                             EntryKey* key) const {
  auto found = nodes_.find(dir);
  if (found == nodes_.end()) {
    return false;
  }
  const std::string wanted = Utf8ToLower(name);
  for (const VirtualChild& child : found->second.children) {
    if (Utf8ToLower(child.name) != wanted) {
      continue;
    }
    key->key = SecureString();
    key->fileId = child.id;
    key->linkId = LinkId(child.id);
    key->type = FsEntry::Type::Dir;
    // A child found through the tree is marked virtual whether or not it is a share, whereas the
    // flag in its node is set for shares only.
    key->isVirtual = true;
    if (storedName != nullptr) {
      *storedName = child.name;
    }
    return true;
  }
  return false;
}

void FullPathDirProvider::VisitVirtualChildren(const FileId& dir, const ChildVisitor& visitor) const {
  auto found = nodes_.find(dir);
  if (found == nodes_.end()) {
    return;
  }
  for (const VirtualChild& child : found->second.children) {
    if (!visitor(child.name, child.id)) {
      return;
    }
  }
}

FullPathDirProvider::VirtualDirNode& FullPathDirProvider::SetNode(const FileId& id, bool isShare,
                                                                  const std::string& name, const FileId& parent) {
  // Creates the node or reuses the one there; children already collected are kept, as only the
  // key, name and parent are written. The returned reference survives later insertions, because
  // unordered_map does not move its elements.
  VirtualDirNode& node = nodes_[id];
  node.key.key = SecureString();
  node.key.fileId = id;
  node.key.linkId = LinkId(id);
  node.key.type = FsEntry::Type::Dir;
  node.key.isVirtual = isShare;
  node.name = name;
  node.parent = parent;
  return node;
}

void FullPathDirProvider::AwaitBuildVirtualTree() {
  ComputeVirtualTreeActive();
  nodes_.clear();
  // Filled before the check below, so GetVisibleShares has its answer even when the tree is
  // inactive and no nodes are made.
  visibleShares_ = std::make_shared<const ShareAccessList>(FilterVisibleShares());
  if (!virtualTreeActive_) {
    return;
  }
  // The root goes in first, as the known node at which a complete climb ends at the latest.
  SetNode(FileId::Root(), false, std::string(), FileId());
  const std::shared_ptr<const ShareAccessList> visible = visibleShares_;
  for (const ShareAccess& share : *visible) {
    FileId parent;
    std::string name;
    if (!GuardedGetParentAndName(share.rootId, &parent, &name)) {
      ORVIK_LOG_ERROR(LoggingSystem::Instance(), "Could not get info for shared directory "
                                                     << share.rootId.ToString()
                                                     << ". Virtual tree might not be fully constructed.");
      continue;
    }
    SetNode(share.rootId, true, name, parent);
    FileId current = share.rootId;
    std::string currentName = name;
    // Each turn links current into its parent and moves one level up. For shares /a/b and /a/c,
    // the first walk makes a with child b and then adds a to the root; the second finds a already
    // known, adds c to it and stops, so a is listed once.
    while (true) {
      auto known = nodes_.find(parent);
      if (known != nodes_.end()) {
        known->second.children.push_back({current, currentName});
        break;
      }
      FileId grandparent;
      std::string parentName;
      if (!GuardedGetParentAndName(parent, &grandparent, &parentName)) {
        // The nodes made so far stay, unreachable from the root.
        break;
      }
      // The new node gets its child now but is itself entered into its own parent only on the next
      // turn.
      SetNode(parent, false, parentName, grandparent).children.push_back({current, currentName});
      current = parent;
      currentName = parentName;
      parent = grandparent;
    }
  }
}

// The provider comes back unbuilt; the caller still has to run AwaitBuildVirtualTree.
std::unique_ptr<DirProvider> MakeDirProvider(const FileSystemManagerBase& manager, const ShareAccessList& shares) {
  if (GetKelsumContext().GetKelsumVersion() < KelsumVersion::V6) {
    return std::make_unique<ShortcutDirProvider>(manager, shares);
  }
  return std::make_unique<FullPathDirProvider>(manager, shares);
}
