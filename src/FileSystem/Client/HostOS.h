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

  /// An entry appeared or changed at the path (relative to the mount).
  virtual void NotifyEntryChanged(const Path& path, const FileId& id) = 0;
  /// The entry is gone from the path.
  virtual void NotifyEntryRemoved(const Path& path, const FileId& id) = 0;
  /// The metadata of the entry at the path changed.
  virtual void NotifyMetadataChanged(const Path& path) = 0;
  /// An extended attribute of the entry changed.
  virtual void NotifyAttributeChanged(const Path& path, const FileId& id, const std::string& attribute) = 0;

  // What the host layer keeps of the actor's state; a host that keeps
  // nothing of it ignores them.
  /// Two lists of texts for the host layer.
  virtual void SetStringLists(const std::vector<std::string>& /*first*/,
                              const std::vector<std::string>& /*second*/) {}
  /// The actor's host flag.
  virtual void SetHostFlag(bool /*flag*/) {}
};
