// The persistent adapter stage against raw LMDB on the same data in the same
// run:
//   - a range read of 100k entries through the adapter's stage iterator
//     (boxed key and value views of every entry) against a raw LMDB cursor
//     scan of the same store files, with the store's tuple comparator and an
//     end-of-range check per entry, as any range scan needs;
//   - a 1,000-entry commit through the adapter (prepare pass with one point
//     read per entry, then one write batch) against the same entries put by
//     raw LMDB calls in one write transaction.
// And the whole store, through the chain of view, index and adapter stages:
//   - the same 100k-entry range read through MetaStore::GetIterator (plain
//     keys and values), against the raw cursor scan above;
//   - a 1,000-entry commit of a MetaStoreWriteBatch through MetaStore::Commit
//     (boxing, both passes, one LMDB write batch), against the same plain
//     entries boxed and put by raw LMDB calls in one write transaction.
//
//   bench_MetaStore --benchmark_filter=RangeRead
#include <benchmark/benchmark.h>
#include <lmdb.h>

#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "BenchSupport.h"
#include "Common/Logging/Logger.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Tuple/TupleElement.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "MetaStore/Common/BoxedKeyValue.h"
#include "MetaStore/Common/BoxedRange.h"
#include "MetaStore/Common/MetaStoreUpdates.h"
#include "MetaStore/Common/StageRecords.h"
#include "MetaStore/MetaStore/MetaStore.h"
#include "MetaStore/MetaStore/MetaStoreAdapter.h"
#include "MetaStore/MetaStore/MetaStoreIndex.h"
#include "MetaStore/MetaStore/MetaStoreView.h"

namespace {

constexpr int kPrefilled = 100000;
constexpr size_t kValueSize = 100;
constexpr int kCommitSize = 1000;
constexpr int kCommitIterations = 100;

using bench_support::CheckLmdb;
using bench_support::RawLmdb;
using bench_support::ScratchDir;

BoxedKeyValue EntryOf(uint64_t n) {
  char key[24];
  std::snprintf(key, sizeof(key), "key%016llu", static_cast<unsigned long long>(n));
  Tuple plainKey;
  plainKey.AppendCompact(TupleElement(std::string(key)));
  Tuple plainValue;
  plainValue.AppendCompact(TupleElement(std::string(kValueSize, 'v')));
  BoxedKeyValue entry = BoxedKeyValue::Make(BoxedIndex::App, plainKey, plainValue, nullptr);
  entry.GetValue().SetSecondElement(Version(1, n + 1));
  entry.GetValue().SetThirdElement(Version(1, n + 1));
  entry.GetValue().SetFourthElementByte(0);
  return entry;
}

std::unique_ptr<LMDBStore> OpenStore(const boost::filesystem::path& path,
                                     PersistentKeyStore::ResourcePolicy policy) {
  auto store =
      std::make_unique<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags, nullptr);
  store->Open(path, policy);
  return store;
}

// One store of kPrefilled boxed application entries, written once per run
// and closed; each read benchmark opens the files its own way.
struct Prefilled {
  Prefilled() {
    auto store = OpenStore(dir.Sub("read"), PersistentKeyStore::ResourcePolicy::Recreate);
    for (int first = 0; first < kPrefilled; first += kCommitSize) {
      auto batch = store->CreateWriteBatch();
      for (int n = first; n < first + kCommitSize; ++n) {
        const BoxedKeyValue entry = EntryOf(static_cast<uint64_t>(n));
        batch->Put(entry.GetBoxedTuple().GetRange(), entry.GetValue().GetBoxedTuple().GetRange());
      }
      store->CommitWrites(batch);
    }
    store->Close();
  }
  boost::filesystem::path Path() const { return dir.Sub("read"); }
  ScratchDir dir;
};

Prefilled& Data() {
  static Prefilled data;
  return data;
}

// ---- Range read ------------------------------------------------------------

void BM_MetaStoreRangeRead_Adapter(benchmark::State& state) {
  std::shared_ptr<KeyStore> store = OpenStore(Data().Path(), PersistentKeyStore::ResourcePolicy::Keep);
  Logger parent("MetaStore");
  MetaStoreAdapter adapter(parent, store, 0);
  const StageQuery query(BoxedRange::WholeIndex(BoxedIndex::App), kNoSnapshotId, UINT64_MAX, UINT64_MAX);
  uint64_t entries = 0;
  for (auto _ : state) {
    auto iterator = adapter.GetIterator(query);
    for (iterator->MoveFirst(); iterator->IsValid(); iterator->MoveNext()) {
      const ConstBoxedKey key = iterator->GetKey();
      const ConstBoxedValue value = iterator->GetValue();
      benchmark::DoNotOptimize(key.GetBoxedTuple().DataSize() + value.GetBoxedTuple().DataSize());
      ++entries;
    }
  }
  if (entries != static_cast<uint64_t>(kPrefilled) * state.iterations()) {
    state.SkipWithError("entries missing");
  }
  state.SetItemsProcessed(static_cast<int64_t>(entries));
}
BENCHMARK(BM_MetaStoreRangeRead_Adapter)->Unit(benchmark::kMillisecond);

const TupleComparator& BaselineComparator() {
  static const TupleComparator comparator;
  return comparator;
}

int CompareTuples(const MDB_val* a, const MDB_val* b) {
  return BaselineComparator().Compare(MemRange(a->mv_data, a->mv_size), MemRange(b->mv_data, b->mv_size));
}

void BM_MetaStoreRangeRead_RawCursor(benchmark::State& state) {
  MDB_env* env = nullptr;
  CheckLmdb(mdb_env_create(&env));
  CheckLmdb(mdb_env_set_maxreaders(env, 512));
  CheckLmdb(mdb_env_open(env, Data().Path().c_str(), LMDBStore::kDefaultEnvironmentFlags, 0664));
  MDB_dbi dbi = 0;
  {
    MDB_txn* txn = nullptr;
    CheckLmdb(mdb_txn_begin(env, nullptr, 0, &txn));
    CheckLmdb(mdb_dbi_open(txn, nullptr, 0, &dbi));
    CheckLmdb(mdb_set_compare(txn, dbi, CompareTuples));
    CheckLmdb(mdb_txn_commit(txn));
  }
  const BoxedRange range = BoxedRange::WholeIndex(BoxedIndex::App);
  const ConstTuple& begin = range.GetBegin().GetBoxedTuple();
  const ConstTuple& end = range.GetEnd().GetBoxedTuple();
  const MemRange endRange = end.GetRange();
  uint64_t entries = 0;
  for (auto _ : state) {
    MDB_txn* txn = nullptr;
    CheckLmdb(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn));
    MDB_cursor* cursor = nullptr;
    CheckLmdb(mdb_cursor_open(txn, dbi, &cursor));
    MDB_val key{begin.DataSize(), const_cast<char*>(begin.Data())};
    MDB_val value{0, nullptr};
    for (int rc = mdb_cursor_get(cursor, &key, &value, MDB_SET_RANGE); rc == 0;
         rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
      if (BaselineComparator().Compare(MemRange(key.mv_data, key.mv_size), endRange) > 0) {
        break;
      }
      benchmark::DoNotOptimize(key.mv_size + value.mv_size);
      ++entries;
    }
    mdb_cursor_close(cursor);
    mdb_txn_abort(txn);
  }
  mdb_env_close(env);
  if (entries != static_cast<uint64_t>(kPrefilled) * state.iterations()) {
    state.SkipWithError("entries missing");
  }
  state.SetItemsProcessed(static_cast<int64_t>(entries));
}
BENCHMARK(BM_MetaStoreRangeRead_RawCursor)->Unit(benchmark::kMillisecond);

// ---- Commit ------------------------------------------------------------------

// Both sides write the same kCommitIterations batches of the same random
// keys into a fresh store each, so they write into databases of the same
// size.
std::vector<BoxedKeyValue> CommitEntries(std::mt19937_64& random) {
  std::vector<BoxedKeyValue> entries;
  entries.reserve(kCommitSize);
  for (int i = 0; i < kCommitSize; ++i) {
    entries.push_back(EntryOf(random()));
  }
  return entries;
}

void BM_MetaStoreCommit_Adapter(benchmark::State& state) {
  ScratchDir dir;
  std::shared_ptr<KeyStore> store = OpenStore(dir.Sub("adapter"), PersistentKeyStore::ResourcePolicy::Recreate);
  Logger parent("MetaStore");
  MetaStoreAdapter adapter(parent, store, 0);
  std::mt19937_64 random(42);
  for (auto _ : state) {
    state.PauseTiming();
    MetaStoreUpdates updates;
    for (BoxedKeyValue& entry : CommitEntries(random)) {
      updates.AddPut(std::move(entry));
    }
    state.ResumeTiming();
    adapter.PrepareUpdates({&updates});
    adapter.CommitUpdates({&updates});
  }
  state.SetItemsProcessed(state.iterations() * kCommitSize);
}
BENCHMARK(BM_MetaStoreCommit_Adapter)->Iterations(kCommitIterations)->Unit(benchmark::kMillisecond);

void BM_MetaStoreCommit_WriteBatch(benchmark::State& state) {
  ScratchDir dir;
  RawLmdb raw(dir.Sub("batch"), true);
  std::mt19937_64 random(42);
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<BoxedKeyValue> entries = CommitEntries(random);
    RawLmdb::Pairs pairs;
    pairs.reserve(entries.size());
    for (const BoxedKeyValue& entry : entries) {
      pairs.emplace_back(entry.GetBoxedTuple().GetRange(), entry.GetValue().GetBoxedTuple().GetRange());
    }
    RawLmdb::SortByKey(pairs);
    state.ResumeTiming();
    raw.PutAll(pairs);
  }
  state.SetItemsProcessed(state.iterations() * kCommitSize);
}
BENCHMARK(BM_MetaStoreCommit_WriteBatch)->Iterations(kCommitIterations)->Unit(benchmark::kMillisecond);

// ---- Through the store ------------------------------------------------------

// A store over the key store with the view, index and adapter stages, top
// first, as the built chains have them at their bottom.
std::unique_ptr<MetaStore> OpenMetaStore(std::shared_ptr<KeyStore> keyStore, const Logger& parent) {
  MetaStoreParams params;
  params.keyStore = keyStore;
  auto store = std::make_unique<MetaStore>(params);
  store->AddStage(std::make_shared<MetaStoreAdapter>(parent, keyStore, 0));
  store->AddStage(std::make_shared<MetaStoreIndex>(parent));
  store->AddStage(std::make_shared<MetaStoreView>(parent));
  store->LinkStages();
  store->Open();
  return store;
}

Tuple PlainText(const std::string& text) {
  Tuple tuple;
  tuple.AppendCompact(TupleElement(text));
  return tuple;
}

void BM_MetaStoreRangeRead_Store(benchmark::State& state) {
  std::shared_ptr<KeyStore> keyStore = OpenStore(Data().Path(), PersistentKeyStore::ResourcePolicy::Keep);
  Logger parent("MetaStore");
  auto store = OpenMetaStore(keyStore, parent);
  // Every key of the data is "key<digits>".
  const Tuple begin = PlainText("key"), end = PlainText("kez");
  const KeyRangeQuery query(TupleRange(begin.GetRange(), end.GetRange()), kNoSnapshotId);
  uint64_t entries = 0;
  for (auto _ : state) {
    auto iterator = store->GetIterator(query);
    for (iterator->MoveFirst(); iterator->IsValid(); iterator->MoveNext()) {
      benchmark::DoNotOptimize(iterator->GetKey().DataSize() + iterator->GetValue().DataSize());
      ++entries;
    }
  }
  if (entries != static_cast<uint64_t>(kPrefilled) * state.iterations()) {
    state.SkipWithError("entries missing");
  }
  state.SetItemsProcessed(static_cast<int64_t>(entries));
}
BENCHMARK(BM_MetaStoreRangeRead_Store)->Unit(benchmark::kMillisecond);

using PlainEntries = std::vector<std::pair<Tuple, Tuple>>;

PlainEntries PlainCommitEntries(std::mt19937_64& random) {
  PlainEntries entries;
  entries.reserve(kCommitSize);
  for (int i = 0; i < kCommitSize; ++i) {
    char key[24];
    std::snprintf(key, sizeof(key), "key%016llu", static_cast<unsigned long long>(random()));
    entries.emplace_back(PlainText(key), PlainText(std::string(kValueSize, 'v')));
  }
  return entries;
}

void BM_MetaStoreCommit_Store(benchmark::State& state) {
  ScratchDir dir;
  std::shared_ptr<KeyStore> keyStore = OpenStore(dir.Sub("store"), PersistentKeyStore::ResourcePolicy::Recreate);
  Logger parent("MetaStore");
  auto store = OpenMetaStore(keyStore, parent);
  std::mt19937_64 random(42);
  for (auto _ : state) {
    state.PauseTiming();
    const PlainEntries entries = PlainCommitEntries(random);
    state.ResumeTiming();
    auto batch = store->CreateWriteBatch();
    for (const auto& [key, value] : entries) {
      batch->Put(key, value);
    }
    store->Commit(batch);
  }
  state.SetItemsProcessed(state.iterations() * kCommitSize);
}
BENCHMARK(BM_MetaStoreCommit_Store)->Iterations(kCommitIterations)->Unit(benchmark::kMillisecond);

// The baseline of the store's commit: the same plain entries, boxed into the
// application index and put by raw LMDB calls in one write transaction.
void BM_MetaStoreCommit_PlainWriteBatch(benchmark::State& state) {
  ScratchDir dir;
  RawLmdb raw(dir.Sub("plain"), true);
  std::mt19937_64 random(42);
  for (auto _ : state) {
    state.PauseTiming();
    const PlainEntries entries = PlainCommitEntries(random);
    state.ResumeTiming();
    std::vector<BoxedKeyValue> boxed;
    boxed.reserve(entries.size());
    RawLmdb::Pairs pairs;
    pairs.reserve(entries.size());
    for (const auto& [key, value] : entries) {
      boxed.push_back(BoxedKeyValue::Make(BoxedIndex::App, key, value, nullptr));
      pairs.emplace_back(boxed.back().GetBoxedTuple().GetRange(),
                         boxed.back().GetValue().GetBoxedTuple().GetRange());
    }
    raw.PutAll(pairs);
  }
  state.SetItemsProcessed(state.iterations() * kCommitSize);
}
BENCHMARK(BM_MetaStoreCommit_PlainWriteBatch)->Iterations(kCommitIterations)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
