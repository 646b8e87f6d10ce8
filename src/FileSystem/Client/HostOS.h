// What the file system of a linked kelsum tells the host operating-system
// layer so that the mount's view stays current. Every operation is a
// notification: the implementation hands it on and returns without waiting
// for the host, and the caller never learns what the host made of it.
// The order of the operations is the interface's slot order; keep it.
#pragma once

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Common/FileId/FileId.h"
#include "FileSystem/Auth/Interface/ShareAccess.h"

class HostOS {
 public:
  using Path = boost::filesystem::path;

  virtual ~HostOS() = default;

  /// The kelsum is shown at the local mount point (never a kelsum path).
  virtual void Mount(const Path& mountPoint) = 0;
  /// The kelsum client's host action; its meaning is the host's.
  virtual void NotifyClientAction() = 0;
  /// The kelsum is being unmounted.
  virtual void Unmount() = 0;

  // Paths are relative to the kelsum's root as the caller sees it.
  /// An entry exists at the path after a change other than a deletion;
  /// also a moved entry's new path.
  virtual void NotifyEntryChanged(const Path& path, const FileId& id) = 0;
  /// The entry is gone from the path; also a moved entry's former path,
  /// before its NotifyEntryChanged.
  virtual void NotifyEntryRemoved(const Path& path, const FileId& id) = 0;
  /// The metadata of the entry at the path changed.
  virtual void NotifyMetadataChanged(const Path& path) = 0;
  /// An extended attribute of the entry changed.
  virtual void NotifyAttributeChanged(const Path& path, const FileId& id, const std::string& attribute) = 0;
  /// Parts of the tree changed: each list holds path components (the shares
  /// handler's before and after, the root point's new and old); two empty
  /// lists precede each object-store state change.
  virtual void NotifyTreeChanged(const std::vector<std::string>& first, const std::vector<std::string>& second) = 0;
  /// The shares the tree presents now, and whether the virtual tree is on.
  virtual void UpdateShares(const std::vector<ShareAccess>& shares, bool flag) = 0;

  /// The data cache's state, as the file-system actor was given it.
  virtual void OnCacheStateChanged(bool flag) = 0;
  /// The entry's cached metadata was evicted: what the host keeps of it may
  /// be stale.
  virtual void NotifyEntryEvicted(const FileId& id) = 0;
  /// Whether the client's heartbeat reaches the hub.
  virtual void OnHeartbeatStateChanged(bool flag) = 0;
  /// The object-store scheduler's state, as the file-system actor was given
  /// it.
  virtual void OnObjectStoreStateChanged(bool flag) = 0;
  /// All metadata was invalidated: the whole view of the host may be stale.
  virtual void NotifyAllInvalidated() = 0;
};
