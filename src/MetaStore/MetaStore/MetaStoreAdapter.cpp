#include "MetaStore/MetaStore/MetaStoreAdapter.h"

#include <utility>

#include "Common/Profile/Profiler.h"
#include "Common/Utils/ScopedAction.h"

MetaStoreAdapter::MetaStoreAdapter(const Logger& parent, std::shared_ptr<KeyStore> keyStore, int stageFlag)
    : MetaStoreAdapterCommon(parent, std::move(keyStore), stageFlag) {}

void MetaStoreAdapter::Stop() {
  if (GetStageFlag() == 0) {
    GetKeyStore().Quiesce();
  }
  MetaStoreStage::Stop();
}

void MetaStoreAdapter::PrepareUpdates(const std::vector<MetaStoreUpdates*>& updates) {
  ORVIK_PROFILE_FUNCTION();
  std::unique_ptr<SnapshotHandle> snapshot = GetKeyStore().CreateSnapshot();
  const SnapshotHandle* view = snapshot.get();
  // A handle the store does not take back dies with the guard's callable.
  ScopedAction release([this, &snapshot]() { GetKeyStore().ReleaseSnapshot(std::move(snapshot)); });
  PrepareUpdatesCommon(updates, view);
}

uint64_t MetaStoreAdapter::GetStoreSize() {
  const KeyStoreStats stats = GetKeyStore().GetCounters();
  if (stats.lmdbStats) {
    const LmdbStats& lmdb = *stats.lmdbStats;
    return uint64_t{lmdb.pageSize} * (lmdb.branchPages + lmdb.leafPages + lmdb.overflowPages);
  }
  if (stats.wiredTigerStats) {
    const WiredTigerStats& engine = *stats.wiredTigerStats;
    return engine.branchPages * engine.branchPageSize + engine.leafPages * engine.leafPageSize +
           engine.overflowPages * engine.overflowPageSize;
  }
  return 0;
}

void MetaStoreAdapter::Backup(const boost::filesystem::path& target) { GetKeyStore().Backup(target); }

void MetaStoreAdapter::Reconfigure(const Config::SettingList& settings) { GetKeyStore().Reconfigure(settings); }
