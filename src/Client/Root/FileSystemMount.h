// The kelsum as the host operating system sees it once mounted. This system
// has no host layer of its own: a host that offers mounting supplies the
// implementation through the client's mount factory.
#pragma once

#include <string>

/// One mount of a linked kelsum, owned by the client that mounted it. Called
/// from the daemon's threads under the daemon's lock, one call at a time.
class FileSystemMount {
 public:
  virtual ~FileSystemMount() = default;

  /// Mounts; throws on failure (the client then discards the object).
  virtual void Start() = 0;
  /// Unmounts; throws on failure (the client then keeps the object).
  virtual void Stop() = 0;
  virtual bool IsMounted() const = 0;
  /// The mount point this object keeps (empty until a host sets it).
  virtual std::string GetMountPoint() const { return mountPoint_; }
  virtual std::string GetMountPointAlias() const = 0;

 protected:
  std::string mountPoint_;
};
