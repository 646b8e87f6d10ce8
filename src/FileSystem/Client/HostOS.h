// What the file-system actor tells the host operating-system layer so that
// the mount's view stays current. Each call is one-way: the implementation
// hands it on and returns without waiting for the host.
#pragma once

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Common/FileId/FileId.h"

class HostOS {
 public:
  using Path = boost::filesystem::path;

  virtual ~HostOS() = default;

  // What the kelsum client tells the host layer; a host that keeps no mount
  // of its own ignores them.
  /// The kelsum is to be shown at the new mount point.
  virtual void SetMountPoint(const Path& /*mountPoint*/) {}
  /// The host layer is to read its view of the mount again.
  virtual void Refresh() {}
  /// The kelsum is being unmounted.
  virtual void NotifyUnmount() {}

  /// An entry appeared or changed at the path (relative to the mount).
  virtual void NotifyEntryChanged(const Path& path, const FileId& id) = 0;
  /// The entry is gone from the path.
  virtual void NotifyEntryRemoved(const Path& path, const FileId& id) = 0;
  /// The metadata of the entry at the path changed.
  virtual void NotifyMetadataChanged(const Path& path) = 0;
  /// An extended attribute of the entry changed.
  virtual void NotifyAttributeChanged(const Path& path, const FileId& id, const std::string& attribute) = 0;
  /// The entry's cached metadata is no longer held: what the host keeps of
  /// it may be stale.
  virtual void InvalidateEntry(const FileId& id) = 0;
  /// The whole view of the host may be stale.
  virtual void InvalidateAll() = 0;
  /// Whether the client's heartbeat reaches the hub.
  virtual void SetConnected(bool connected) = 0;

  // What the host layer keeps of the actor's state; a host that keeps
  // nothing of it ignores them.
  /// Two lists of texts for the host layer.
  virtual void SetStringLists(const std::vector<std::string>& /*first*/,
                              const std::vector<std::string>& /*second*/) {}
  /// The actor's host flag.
  virtual void SetHostFlag(bool /*flag*/) {}
};
