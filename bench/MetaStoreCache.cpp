// The metadata cache's bookkeeping over the index stage and the persistent
// adapter on LMDB, against plain ways of doing the same in the same run:
//   - recording reads: 1,000 reads of keys in 500 registered ranges, each
//     recorded in the access-time cache and handed to the registry by the
//     periodic flush, against giving each read's range its new cache time
//     at once (one commit per read);
//   - eviction: every one of 200 cached ranges of 10 keys evicted by the
//     evictor (index line walk, per-range reads, registry deletions, batched
//     commits), against deleting the same keys and range records in one
//     commit that already knows them.
//
//   bench_MetaStoreCache --benchmark_filter=Record
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "Common/Logging/Logger.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleComparator.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "MetaStore/Common/BoxedRange.h"
#include "MetaStore/Common/MetaStoreUpdates.h"
#include "MetaStore/Common/StageRecords.h"
#include "MetaStore/MetaStore/MetaStoreAdapter.h"
#include "MetaStore/MetaStore/MetaStoreIndex.h"
#include "MetaStore/MetaStoreCache/AccessTimeCache.h"
#include "MetaStore/MetaStoreCache/CacheEvictor.h"
#include "MetaStore/MetaStoreCache/CacheEvictorControl.h"
#include "MetaStore/MetaStoreCache/CacheIndexKeys.h"
#include "MetaStore/MetaStoreCache/CacheRegistry.h"

namespace {

constexpr int kRanges = 500;
constexpr int kReads = 1000;
constexpr int kEvictedRanges = 200;
constexpr int kKeysPerRange = 10;

class ScratchDir {
 public:
  ScratchDir()
      : path_(boost::filesystem::temp_directory_path() /
              boost::filesystem::unique_path("metastorecache-bench-%%%%-%%%%")) {}
  ~ScratchDir() {
    boost::system::error_code ignored;
    boost::filesystem::remove_all(path_, ignored);
  }
  const boost::filesystem::path& Path() const { return path_; }

 private:
  boost::filesystem::path path_;
};

std::string Name(const char* prefix, int n) {
  char name[32];
  std::snprintf(name, sizeof(name), "%s%06d", prefix, n);
  return name;
}

BoxedKey App(const std::string& key) { return BoxedKey(BoxedIndex::App, MakeTuple(key)); }
BoxedRange RangeOf(int n) { return BoxedRange(App(Name("r", n)), App(Name("r", n) + "~")); }
BoxedKey KeyOf(int range, int key) { return App(Name("r", range) + Name("-", key)); }

struct NoCalls final : CacheEvictorControl, AccessTimeFlushControl {
  void ScheduleEviction(uint64_t) override {}
  void RequestEviction() override {}
  void ScheduleAccessTimeFlush(uint64_t) override {}
};

// The stages below the cache stage, with the cache's index, on a fresh LMDB
// file, and the cache's helpers over them.
struct Chain {
  Chain() {
    auto store = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(),
                                             LMDBStore::kDefaultEnvironmentFlags, nullptr);
    store->Open(dir.Path(), PersistentKeyStore::ResourcePolicy::Recreate);
    adapter = std::make_unique<MetaStoreAdapter>(parent, store, 0);
    index = std::make_unique<MetaStoreIndex>(parent);
    index->SetLinks(nullptr, nullptr, adapter.get(), nullptr);
    adapter->SetLinks(nullptr, index.get(), nullptr, nullptr);
    index->ConnectStages();
    index->Open();
    index->RegisterIndex(CacheIndexKeys::MakeCacheTimeIndexBuilder());
    registry = std::make_unique<CacheRegistry>(
        adapter.get(), index.get(), [this] { return evictor->NextCacheTime(); }, parent);
    access =
        std::make_unique<LruAccessTimeCache>(kAccessTimeCacheCapacity, kAccessTimeBatchPercentage, registry.get());
    CacheEvictorParts parts;
    parts.parent = &parent;
    parts.registry = registry.get();
    parts.lowerAccessor = adapter.get();
    parts.lowerUpdater = index.get();
    parts.storeSize = adapter.get();
    parts.cacheControl = &calls;
    parts.accessTimeCache = access.get();
    evictor = std::make_unique<CacheEvictor>(parts);
    evictor->Init(nullptr);
  }

  void Commit(MetaStoreUpdates& set) {
    index->PrepareUpdates({&set});
    index->CommitUpdates({&set});
  }

  /// Ranges [first, first + count), each with `keys` keys, registered.
  void Fill(int first, int count, int keys) {
    MetaStoreUpdates set;
    RangeUpdates ranges;
    for (int r = first; r < first + count; ++r) {
      for (int k = 0; k < keys; ++k) {
        set.AddPut(KeyOf(r, k), BoxedValue(MakeTuple(std::string(100, 'v'))));
      }
      ranges.push_back(RangeUpdate{RangeUpdate::kAdd, RangeOf(r)});
    }
    registry->UpdateRanges(ranges, &set, evictor->NextCacheTime());
    Commit(set);
  }

  uint64_t Count(const BoxedRange& range) {
    StageQuery query{BoxedRange(range), kNoSnapshotId, UINT64_MAX, UINT64_MAX};
    uint64_t count = 0;
    auto found = adapter->GetIterator(query);
    for (found->MoveFirst(); found->IsValid(); found->MoveNext()) {
      ++count;
    }
    return count;
  }

  ScratchDir dir;
  Logger parent{"MetaStore"};
  std::unique_ptr<MetaStoreAdapter> adapter;
  std::unique_ptr<MetaStoreIndex> index;
  NoCalls calls;
  std::unique_ptr<CacheRegistry> registry;
  std::unique_ptr<LruAccessTimeCache> access;
  std::unique_ptr<CacheEvictor> evictor;
};

std::vector<int> ReadOrder() {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> pick(0, kRanges - 1);
  std::vector<int> order(kReads);
  for (int& range : order) {
    range = pick(random);
  }
  return order;
}

// ---- Recording reads -------------------------------------------------------

void BM_CacheRecordReads_AccessTimeCache(benchmark::State& state) {
  Chain chain;
  chain.Fill(0, kRanges, 1);
  const std::vector<int> order = ReadOrder();
  AccessTimeFlush flush(*chain.access, *chain.registry, chain.calls, chain.parent);
  for (auto _ : state) {
    for (int range : order) {
      chain.access->Touch(BoxedRange::FromKey(KeyOf(range, 0)));
    }
    // The flushes that follow hand every record to the registry.
    while (chain.access->GetCount() > 0) {
      flush.Flush();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kReads);
}
BENCHMARK(BM_CacheRecordReads_AccessTimeCache)->Unit(benchmark::kMillisecond);

void BM_CacheRecordReads_CommitPerRead(benchmark::State& state) {
  Chain chain;
  chain.Fill(0, kRanges, 1);
  const std::vector<int> order = ReadOrder();
  for (auto _ : state) {
    for (int range : order) {
      chain.registry->SetRangeCacheTime(RangeOf(range), chain.evictor->NextCacheTime());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kReads);
}
BENCHMARK(BM_CacheRecordReads_CommitPerRead)->Unit(benchmark::kMillisecond);

// ---- Eviction --------------------------------------------------------------

void BM_CacheEvictRanges_Evictor(benchmark::State& state) {
  Chain chain;
  for (auto _ : state) {
    state.PauseTiming();
    chain.Fill(0, kEvictedRanges, kKeysPerRange);
    state.ResumeTiming();
    chain.evictor->EvictAllMetadata();
  }
  if (chain.Count(BoxedRange::WholeIndex(BoxedIndex::App)) != 0) {
    state.SkipWithError("keys left");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kEvictedRanges);
}
BENCHMARK(BM_CacheEvictRanges_Evictor)->Unit(benchmark::kMillisecond);

void BM_CacheEvictRanges_KnownDeletes(benchmark::State& state) {
  Chain chain;
  for (auto _ : state) {
    state.PauseTiming();
    chain.Fill(0, kEvictedRanges, kKeysPerRange);
    state.ResumeTiming();
    MetaStoreUpdates set;
    for (int r = 0; r < kEvictedRanges; ++r) {
      for (int k = 0; k < kKeysPerRange; ++k) {
        set.AddDelete(KeyOf(r, k));
      }
      set.AddDelete(CacheIndexKeys::CacheRangeKey(RangeOf(r)));
    }
    chain.Commit(set);
  }
  if (chain.Count(BoxedRange::WholeIndex(BoxedIndex::App)) != 0) {
    state.SkipWithError("keys left");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kEvictedRanges);
}
BENCHMARK(BM_CacheEvictRanges_KnownDeletes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
