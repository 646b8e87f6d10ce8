// What the file-system actor tells the host operating-system layer so that
// the mount's view stays current. Each call is one-way: the implementation
// hands it on and returns without waiting for the host.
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

  // The operations in the order the host layer's interface lists them.
  // Paths are inside the kelsum, relative to its root as the caller sees
  // it, except Mount's, a local mount point. A host that keeps nothing of a
  // notification ignores it.

  /// The kelsum is to be shown at the mount point (the first step of a
  /// mount).
  virtual void Mount(const Path& /*mountPoint*/) {}
  /// The client's own notice to the host layer, which it only forwards.
  virtual void NotifyClientAction() {}
  /// The kelsum is being unmounted (the first step of an unmount).
  virtual void Unmount() {}
  /// An entry appeared or changed at the path; also a moved entry's new
  /// path.
  virtual void NotifyEntryChanged(const Path& path, const FileId& id) = 0;
  /// The entry is gone from the path; also a moved entry's former path,
  /// before its NotifyEntryChanged.
  virtual void NotifyEntryRemoved(const Path& path, const FileId& id) = 0;
  /// The metadata of the entry at the path changed.
  virtual void NotifyMetadataChanged(const Path& path) = 0;
  /// An extended attribute of the entry changed.
  virtual void NotifyAttributeChanged(const Path& path, const FileId& id, const std::string& attribute) = 0;
  /// The root or a share of the tree changed, as two lists of path
  /// components; two empty lists come before each
  /// OnObjectStoreStateChanged.
  virtual void NotifyTreeChanged(const std::vector<std::string>& /*first*/,
                                 const std::vector<std::string>& /*second*/) {}
  /// The current share-access list, after the NotifyTreeChanged of a share
  /// update, with a flag of the path manager.
  virtual void UpdateShares(const std::vector<ShareAccess>& /*shares*/, bool /*flag*/) {}
  /// The data cache's state changed.
  virtual void OnCacheStateChanged(bool /*flag*/) {}
  /// The entry's cached metadata was evicted: what the host keeps of it may
  /// be stale.
  virtual void NotifyEntryEvicted(const FileId& id) = 0;
  /// Whether the client's heartbeat reaches the hub.
  virtual void OnHeartbeatStateChanged(bool connected) = 0;
  /// The object-store scheduler's state changed.
  virtual void OnObjectStoreStateChanged(bool /*flag*/) {}
  /// All metadata was invalidated: the whole view of the host may be stale.
  virtual void NotifyAllInvalidated() = 0;
};
