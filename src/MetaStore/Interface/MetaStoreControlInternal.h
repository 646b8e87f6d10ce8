// Maintenance of a metadata store: backups, statistics, upgrades and
// configuration changes. The metadata-store actor serves the statistics to
// the outside through its own control interface.
#pragma once

#include <vector>

#include "ConfigManager/Settings/Fwd.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/Common/KeyStoreStats.h"
#include "KeyStore/Common/MetaStoreBackup.h"
#include "MetaStore/Interface/MetaStoreFwd.h"

class MetaStoreControlInternal {
 public:
  virtual ~MetaStoreControlInternal() = default;
  /// The performance record assembled from the stages.
  virtual MetaStorePerf GetMetaStorePerf() = 0;
  /// The persistent key store's counters.
  virtual KeyStoreStats GetKeyStoreStats() = 0;
  /// The cache figures.
  virtual MetaStoreInfo GetMetaStoreInfo() = 0;
  /// The integrity-hash stage's data.
  virtual IntegrityCheckData GetIntegrityCheckData() = 0;
  /// Writes the cache's pending access times out.
  virtual void FlushCacheAccessTimes() = 0;
};

class UpgradeProcedure {
 public:
  virtual ~UpgradeProcedure() = default;
  /// Deletes the keys of the range that stages keep as derived data
  /// (indices, snapshots).
  virtual void DropKeys(const KeyRangeQuery& query) = 0;
};

class MetaStoreConfigObserver {
 public:
  virtual ~MetaStoreConfigObserver() = default;
  /// Settings that changed, for the stages that observe configuration.
  virtual void OnConfigChanged(const std::vector<Config::Setting>& settings) = 0;
};
