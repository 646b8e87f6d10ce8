// The cache's helpers over the stages that hold its records in a client: the
// index stage above the persistent adapter on a real LMDB file, with the
// cache-time index registered as the cache stage registers it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Common/Logging/Logger.h"
#include "MetaStore/Common/BoxedRange.h"
#include "MetaStore/Common/MetaStoreUpdates.h"
#include "MetaStore/Common/StageInterfaces.h"
#include "MetaStore/Common/StageRecords.h"
#include "MetaStore/MetaStore/MetaStoreAdapter.h"
#include "MetaStore/MetaStore/MetaStoreIndex.h"
#include "MetaStore/MetaStoreCache/CacheIndexKeys.h"
#include "TempDir.h"
#include "AdapterTestSupport.h"

namespace CacheTest {

inline BoxedKey App(const std::string& key) { return BoxedKey(BoxedIndex::App, MakeTuple(key)); }
inline BoxedRange AppRange(const std::string& begin, const std::string& end) {
  return BoxedRange(App(begin), App(end));
}

struct LmdbCacheChain {
  TempDir dir;
  Logger parent{"MetaStore"};
  std::shared_ptr<LMDBStore> lmdb;
  std::unique_ptr<MetaStoreAdapter> bottom;
  std::unique_ptr<MetaStoreIndex> index;

  LmdbCacheChain() { Reopen(); }

  /// A new chain over the reopened file, as a restarted process has.
  void Reopen() {
    index.reset();
    bottom.reset();
    lmdb.reset();
    lmdb = MetaStoreTest::OpenLmdb(dir.Path() / "meta", PersistentKeyStore::ResourcePolicy::Keep);
    bottom = std::make_unique<MetaStoreAdapter>(parent, lmdb, 0);
    index = std::make_unique<MetaStoreIndex>(parent);
    index->SetLinks(nullptr, nullptr, bottom.get(), nullptr);
    bottom->SetLinks(nullptr, index.get(), nullptr, nullptr);
    index->ConnectStages();
    index->Open();
    index->RegisterIndex(CacheIndexKeys::MakeCacheTimeIndexBuilder());
  }

  /// The first accessor of the chain, as the cache stage finds it below.
  StageAccessor* Accessor() { return FindStage<StageAccessor>(index.get()); }
  MetaStoreUpdater* Updater() { return index.get(); }

  void Commit(MetaStoreUpdates& set) {
    index->PrepareUpdates({&set});
    index->CommitUpdates({&set});
    index->Flush();
  }

  /// The stored keys of the range, as texts, in key order.
  std::vector<std::string> Keys(const BoxedRange& range) {
    std::vector<std::string> keys;
    StageQuery query(BoxedRange(range), kNoSnapshotId, UINT64_MAX, UINT64_MAX);
    std::unique_ptr<StageIterator> found = Accessor()->GetIterator(query);
    for (found->MoveFirst(); found->IsValid(); found->MoveNext()) {
      keys.push_back(found->GetKey().ToString());
    }
    return keys;
  }
};

}  // namespace CacheTest
