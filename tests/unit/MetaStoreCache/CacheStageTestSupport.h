// What the access-time flush and the evictor need from the cache stage and
// the client synchroniser, as tests stand in for them: the calls the stage
// would post to its own actor, recorded to be delivered by the test, and a
// stage above the index that can refuse commits as a failing disk would.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "MetaStore/MetaStoreCache/AccessTimeCache.h"
#include "MetaStore/MetaStoreCache/CacheEvictorControl.h"
#include "StoreTestChain.h"
#include "unit/MetaStoreCache/CacheTestSupport.h"

namespace CacheTest {

/// The posted calls, in order; the test delivers them.
struct RecordedStageCalls : AccessTimeFlushControl, CacheEvictorControl {
  void ScheduleAccessTimeFlush(uint64_t delayMs) override { flushDelays.push_back(delayMs); }
  void ScheduleEviction(uint64_t delayMs) override {
    evictionDelays.push_back(delayMs);
    ++pendingEvictions;
  }
  void RequestEviction() override {
    ++evictionRequests;
    ++pendingEvictions;
  }

  std::vector<uint64_t> flushDelays;
  std::vector<uint64_t> evictionDelays;
  uint32_t evictionRequests = 0;
  /// Eviction calls posted and not yet delivered.
  uint32_t pendingEvictions = 0;
};

/// The LMDB chain with a stage above the index whose commits can be
/// refused; writers that go through Updater() meet the refusal.
struct VetoableChain {
  VetoableChain() {
    veto = std::make_unique<MetaStoreTest::PassStage>(chain.parent, "Veto", &journal);
    Link();
  }
  /// A new chain over the reopened file, as a restarted process has.
  void Reopen() {
    chain.Reopen();
    Link();
  }
  void Link() {
    veto->SetLinks(nullptr, nullptr, chain.index.get(), nullptr);
    chain.index->SetLinks(nullptr, veto.get(), chain.bottom.get(), nullptr);
    veto->ConnectStages();
    journal.clear();
  }
  MetaStoreUpdater* Updater() { return veto.get(); }
  StageAccessor* Accessor() { return chain.Accessor(); }
  void Refuse(bool refuse = true) {
    if (!refuse) {
      veto->veto = nullptr;
      return;
    }
    veto->veto = [](const std::vector<MetaStoreUpdates*>&) { throw std::runtime_error("disk refused"); };
  }

  LmdbCacheChain chain;
  MetaStoreTest::Journal journal;
  std::unique_ptr<MetaStoreTest::PassStage> veto;
};

}  // namespace CacheTest
