// The host layer of a kelsum client that has none: the file system runs
// with nothing told to the operating system.
#pragma once

#include "FileSystem/Client/HostOS.h"

/// Stateless: any thread may call it, concurrently.
class NullHostOS final : public HostOS {
 public:
  void Mount(const Path& /*mountPoint*/) override {}
  void NotifyClientAction() override {}
  void Unmount() override {}
  void NotifyEntryChanged(const Path& /*path*/, const FileId& /*id*/) override {}
  void NotifyEntryRemoved(const Path& /*path*/, const FileId& /*id*/) override {}
  void NotifyMetadataChanged(const Path& /*path*/) override {}
  void NotifyAttributeChanged(const Path& /*path*/, const FileId& /*id*/,
                              const std::string& /*attribute*/) override {}
  void NotifyTreeChanged(const std::vector<std::string>& /*first*/,
                         const std::vector<std::string>& /*second*/) override {}
  void UpdateShares(const std::vector<ShareAccess>& /*shares*/, bool /*flag*/) override {}
  void OnCacheStateChanged(bool /*flag*/) override {}
  void NotifyEntryEvicted(const FileId& /*id*/) override {}
  void OnHeartbeatStateChanged(bool /*flag*/) override {}
  void OnObjectStoreStateChanged(bool /*flag*/) override {}
  void NotifyAllInvalidated() override {}
};
