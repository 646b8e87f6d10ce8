// The persistent adapter as the chains use it, and the stage interface that
// only it serves: the store's size for the cache evictor. It also hands
// changed settings to the key store.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "KeyStore/Common/MetaStoreBackup.h"
#include "MetaStore/MetaStore/MetaStoreAdapterCommon.h"
#include "MetaStore/MetaStore/StageConfigObserver.h"

/// The bytes the persistent store occupies; the cache stage finds its
/// implementer by walking down from the top.
class StageStoreSize {
 public:
  virtual ~StageStoreSize() = default;
  virtual uint64_t GetStoreSize() = 0;
};

/// The only adapter class that is instantiated. Every preparation call reads
/// one snapshot of the store, handed back on every exit. It neither opens
/// nor closes the key store; Stop quiesces it unless the stage flag is set.
/// Same threading as MetaStoreAdapterCommon.
class MetaStoreAdapter final : public MetaStoreAdapterCommon,
                               public StageStoreSize,
                               public MetaStoreBackup,
                               public StageConfigObserver {
 public:
  MetaStoreAdapter(const Logger& parent, std::shared_ptr<KeyStore> keyStore, int stageFlag);

  /// Quiesces the key store unless the stage flag is set, then stops the
  /// lower stage, if any.
  void Stop() override;
  /// Takes a snapshot and prepares every set against it; the snapshot is
  /// released however the call ends.
  void PrepareUpdates(const std::vector<MetaStoreUpdates*>& updates) override;
  /// From the key store's statistics: LMDB's pages times the page size, or
  /// the other engine's pages by their sizes, or 0 when neither is there.
  uint64_t GetStoreSize() override;
  /// Pass-throughs to the key store; its errors propagate unchanged.
  void Backup(const boost::filesystem::path& target) override;
  void Reconfigure(const Config::SettingList& settings) override;
};
