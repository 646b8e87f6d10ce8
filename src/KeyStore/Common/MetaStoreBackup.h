// Served by metadata store actors that can copy their data for a backup.
#pragma once

namespace boost::filesystem {
class path;
}

class MetaStoreBackup {
 public:
  virtual ~MetaStoreBackup() = default;
  /// Copies the store's data to the target directory.
  virtual void Backup(const boost::filesystem::path& target) = 0;
};
