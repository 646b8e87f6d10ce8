// The host-OS adapter of one snapshot's child file-system actor. A child
// serves one snapshot and reports its entries by paths relative to its own
// root, while the host shows that snapshot as one directory of the
// snapshots tree: the adapter places every path it is told below that
// directory and passes everything else on unchanged.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "FileSystem/Client/HostOS.h"

/// Holds no lock and no mutable state; its calls run on the thread of the
/// child that makes them, one call on `inner` each, synchronously, with the
/// arguments in the same order. What `inner` throws passes to the caller.
class SubdirHostOS final : public HostOS {
 public:
  /// `subdirectory`: the snapshot's directory as the tree shows it.
  SubdirHostOS(std::shared_ptr<HostOS> inner, Path subdirectory);
  ~SubdirHostOS() override;

  /// The mount point is the host's own, never a path below the directory.
  void Mount(const Path& mountPoint) override;
  void NotifyClientAction() override;
  void Unmount() override;
  void NotifyEntryChanged(const Path& path, const FileId& id) override;
  void NotifyEntryRemoved(const Path& path, const FileId& id) override;
  void NotifyMetadataChanged(const Path& path) override;
  /// The attribute's name is not passed on: the host hears an empty text.
  void NotifyAttributeChanged(const Path& path, const FileId& id, const std::string& attribute) override;
  /// Both lists with every element placed below the subdirectory.
  void NotifyTreeChanged(const std::vector<std::string>& first, const std::vector<std::string>& second) override;
  void UpdateShares(const std::vector<ShareAccess>& shares, bool flag) override;
  void OnCacheStateChanged(bool flag) override;
  void NotifyEntryEvicted(const FileId& id) override;
  void OnHeartbeatStateChanged(bool flag) override;
  void OnObjectStoreStateChanged(bool flag) override;
  void NotifyAllInvalidated() override;

  /// The path appended to the subdirectory the way path `/=` appends: an
  /// empty path adds nothing, a path that does not begin with "/" gets one
  /// "/" first unless the subdirectory is empty or ends with one; the
  /// path's own text is kept as it is.
  Path Place(const Path& path) const;

 private:
  const std::shared_ptr<HostOS> inner_;
  const Path subdirectory_;
};
