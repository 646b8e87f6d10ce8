// The host layer of a kelsum client that has none: the file system runs
// with nothing told to the operating system.
#pragma once

#include "FileSystem/Client/HostOS.h"

/// Stateless: any thread may call it, concurrently.
class NullHostOS final : public HostOS {
 public:
  void SetMountPoint(const Path& /*mountPoint*/) override {}
  void Refresh() override {}
  void NotifyUnmount() override {}
  void NotifyEntryChanged(const Path& /*path*/, const FileId& /*id*/) override {}
  void NotifyEntryRemoved(const Path& /*path*/, const FileId& /*id*/) override {}
  void NotifyMetadataChanged(const Path& /*path*/) override {}
  void NotifyAttributeChanged(const Path& /*path*/, const FileId& /*id*/,
                              const std::string& /*attribute*/) override {}
  void InvalidateEntry(const FileId& /*id*/) override {}
  void InvalidateAll() override {}
  void SetConnected(bool /*connected*/) override {}
  void SetStringLists(const std::vector<std::string>& /*first*/,
                      const std::vector<std::string>& /*second*/) override {}
  void SetHostFlag(bool /*flag*/) override {}
};
