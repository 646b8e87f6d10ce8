// What snapshots cost the hub's metadata store, against the same store
// without them, in the same run, on LMDB files in a scratch directory. The
// chain is the hub's: value versions, a sync clock standing for the
// synchroniser, the snapshot stage, procedure, view and index stages on the
// persistent adapter.
//   - a read of all 20k application keys as of a snapshot (the merge of the
//     live keys with the copies of the snapshot and every newer one; 20 % of
//     the keys changed after each of two snapshots), for the older snapshot
//     (two copy sources) and the newer one (one), against the live read of
//     the same keys;
//   - a 1,000-key commit that changes every key for the first time after a
//     new snapshot (each change also stores the previous value as a copy in
//     the same commit), against the same commit in a store that has no
//     snapshot.
//
//   bench_MetaStoreSnapshot --benchmark_filter=Read
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "Common/Logging/Logger.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Tuple/TupleElement.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "MetaStore/Common/MetaStoreUpdates.h"
#include "MetaStore/MetaStore/MetaStore.h"
#include "MetaStore/MetaStore/MetaStoreAdapter.h"
#include "MetaStore/MetaStore/MetaStoreIndex.h"
#include "MetaStore/MetaStore/MetaStoreProcedure.h"
#include "MetaStore/MetaStore/MetaStoreView.h"
#include "MetaStore/MetaStore/ServerMetaStoreVersion.h"
#include "MetaStore/MetaStoreSnapshot/ServerSnapshot.h"
#include "MetaStore/MetaStoreSynchronizer/SyncTimeProvider.h"

namespace {

constexpr int kKeys = 20000;
constexpr int kCommitKeys = 1000;
constexpr size_t kValueSize = 100;

Tuple Key(int n) {
  char text[24];
  std::snprintf(text, sizeof(text), "key%08d", n);
  Tuple key;
  key.Append(TupleElement(std::string(text)));
  return key;
}

Tuple Value(char fill) {
  Tuple value;
  value.Append(TupleElement(std::string(kValueSize, fill)));
  return value;
}

/// Stamps each commit's App entries with the next sync time, as the hub's
/// synchroniser does.
class SyncClock final : public MetaStoreStage,
                        public StageAccessor,
                        public MetaStoreUpdater,
                        public SyncTimeProvider {
 public:
  explicit SyncClock(const Logger& parent) : MetaStoreStage(parent, "SyncClock", 0) {}
  void ConnectStages() override {
    MetaStoreStage::ConnectStages();
    accessor_ = FindStage<StageAccessor>(GetLowerStage());
    updater_ = FindStage<MetaStoreUpdater>(GetLowerStage());
  }
  std::unique_ptr<StageIterator> GetIterator(const StageQuery& query) override {
    return accessor_->GetIterator(query);
  }
  std::unique_ptr<StageReverseIterator> GetReverseIterator(const StageQuery& query) override {
    return accessor_->GetReverseIterator(query);
  }
  void PrepareUpdates(const std::vector<MetaStoreUpdates*>& updates) override { updater_->PrepareUpdates(updates); }
  void CommitUpdates(const std::vector<MetaStoreUpdates*>& updates) override {
    const Version stamp(0, ++clock_);
    for (MetaStoreUpdates* set : updates) {
      for (MetaStoreUpdate& update : *set) {
        if (update.GetKey().GetIndexId() == BoxedIndex::App) {
          update.GetValue().SetSecondElement(stamp);
        }
      }
    }
    updater_->CommitUpdates(updates);
  }
  void Flush() override { updater_->Flush(); }
  Version GetCurrentSyncTime() const override { return Version(0, clock_); }
  uint64_t GetCurrentTimeMs() const override { return 0; }

 private:
  uint64_t clock_ = 0;
  StageAccessor* accessor_ = nullptr;
  MetaStoreUpdater* updater_ = nullptr;
};

/// A hub store on its own LMDB file, prefilled with kKeys keys.
class HubStore {
 public:
  explicit HubStore(const std::string& name)
      : path_(boost::filesystem::temp_directory_path() /
              boost::filesystem::unique_path("snapshot-bench-" + name + "-%%%%-%%%%")) {
    lmdb_ = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags,
                                        nullptr);
    lmdb_->Open(path_, PersistentKeyStore::ResourcePolicy::Recreate);
    MetaStoreParams params;
    params.keyStore = lmdb_;
    store_ = std::make_unique<MetaStore>(params);
    store_->AddStage(std::make_shared<MetaStoreAdapter>(parent_, lmdb_, 0));
    store_->AddStage(std::make_shared<MetaStoreIndex>(parent_));
    store_->AddStage(std::make_shared<MetaStoreView>(parent_));
    store_->AddStage(std::make_shared<MetaStoreProcedure>(parent_));
    store_->AddStage(std::make_shared<ServerSnapshot>(
        parent_, std::make_unique<SnapshotConfig>(store_.get(), KelsumVersion(4)), MetaStoreSnapshot::Params(), 0));
    store_->AddStage(std::make_shared<SyncClock>(parent_));
    store_->AddStage(std::make_shared<ServerMetaStoreVersion>(parent_, 1, std::vector<BoxedRange>(), false));
    store_->LinkStages();
    store_->Open();
    Write(0, kKeys, 'a');
  }
  ~HubStore() {
    store_.reset();
    lmdb_.reset();
    boost::system::error_code ignored;
    boost::filesystem::remove_all(path_, ignored);
  }

  /// Keys [first, first + count) set to a value of `fill`, one commit.
  void Write(int first, int count, char fill) {
    auto batch = store_->CreateWriteBatch();
    const Tuple value = Value(fill);
    for (int n = first; n < first + count; ++n) {
      batch->Put(Key(n), value);
    }
    store_->Commit(batch);
  }

  uint32_t Snapshot() { return store_->CreateSnapshot("bench").back().id; }

  /// Entries read at the snapshot (or live).
  int64_t ReadAll(uint32_t snapshotId) {
    const Tuple begin = Key(0), end = Key(kKeys);
    auto it = store_->GetIterator(KeyRangeQuery(TupleRange(begin.GetRange(), end.GetRange()), snapshotId));
    int64_t entries = 0;
    for (; it->IsValid(); it->MoveNext()) {
      benchmark::DoNotOptimize(it->GetValue().Data());
      ++entries;
    }
    return entries;
  }

 private:
  boost::filesystem::path path_;
  Logger parent_{"MetaStore"};
  std::shared_ptr<LMDBStore> lmdb_;
  std::unique_ptr<MetaStore> store_;
};

/// One store with two snapshots, 20 % of the keys changed after each.
struct SnapshottedStore {
  SnapshottedStore() : store("reads") {
    older = store.Snapshot();
    store.Write(0, kKeys / 5, 'b');
    newer = store.Snapshot();
    store.Write(kKeys / 5, kKeys / 5, 'c');
  }
  HubStore store;
  uint32_t older = 0;
  uint32_t newer = 0;
};

SnapshottedStore& Reads() {
  static SnapshottedStore reads;
  return reads;
}

void ReadAt(benchmark::State& state, uint32_t snapshotId) {
  int64_t entries = 0;
  for (auto _ : state) {
    entries += Reads().store.ReadAll(snapshotId);
  }
  if (entries != static_cast<int64_t>(kKeys) * state.iterations()) {
    state.SkipWithError("entries missing");
  }
  state.SetItemsProcessed(entries);
}

void BM_SnapshotRead_Live(benchmark::State& state) { ReadAt(state, kNoSnapshotId); }
void BM_SnapshotRead_Newer(benchmark::State& state) { ReadAt(state, Reads().newer); }
void BM_SnapshotRead_Older(benchmark::State& state) { ReadAt(state, Reads().older); }
BENCHMARK(BM_SnapshotRead_Live)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotRead_Newer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotRead_Older)->Unit(benchmark::kMillisecond);

// Both take the same steps; only the first store has a fresh snapshot
// before each timed commit, so every change there is a first change.
void CommitAfter(benchmark::State& state, bool withSnapshot) {
  HubStore store(withSnapshot ? "cow" : "plain");
  char fill = 'd';
  for (auto _ : state) {
    state.PauseTiming();
    if (withSnapshot) {
      store.Snapshot();
    }
    fill = fill == 'd' ? 'e' : 'd';
    state.ResumeTiming();
    store.Write(0, kCommitKeys, fill);
  }
  state.SetItemsProcessed(static_cast<int64_t>(kCommitKeys) * state.iterations());
}

void BM_SnapshotCommit_CopyOnWrite(benchmark::State& state) { CommitAfter(state, true); }
void BM_SnapshotCommit_NoSnapshot(benchmark::State& state) { CommitAfter(state, false); }
BENCHMARK(BM_SnapshotCommit_CopyOnWrite)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_SnapshotCommit_NoSnapshot)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
