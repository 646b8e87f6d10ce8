// The versioned key stack against its baselines, each measured in the same
// run on the same kind of LMDB store (tuple order, the store's own flags):
//
//   LocalCommit1000        a 1,000-key batch committed through the versioned
//                          store (records, index entries, checksum)
//   LmdbBatch1000          the same 1,000 puts by raw LMDB calls in one
//                          write transaction
//   LmdbRecords1000        that commit's records and index entries put by
//                          raw LMDB calls
//   FetchUpdates100k       FetchUpdates of 100k changes from a store
//   LmdbScan100k           a raw LMDB cursor scan copying the same 100k
//                          value records
//   ApplyUpdates100k       ApplyUpdates of 100k incoming records on a client
//   LmdbApply100k          the same records and index entries put by raw
//                          LMDB calls in write transactions of 256
//   ChecksumRecompute      the consistent store's full checksum calculation
//   LmdbScanOnly           a raw LMDB cursor scan of the same store's
//                          files, reading every entry
//
//   bench_VersionedKeyStore --benchmark_filter=100k
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "BenchSupport.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Tuple/TupleElement.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "KeyStore/V3/ConsistentKeyStore/ConsistentKeyStore.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedKeyStore.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedRecords.h"

namespace {

constexpr int kBatchKeys = 1000;
constexpr int kChanges = 100000;

using bench_support::RawLmdb;
using bench_support::ScratchDir;

std::shared_ptr<LMDBStore> OpenLmdb(const boost::filesystem::path& path) {
  auto store =
      std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags, nullptr);
  store->Open(path, PersistentKeyStore::ResourcePolicy::Recreate);
  return store;
}

Tuple UserKey(uint64_t n) {
  char text[32];
  std::snprintf(text, sizeof(text), "file-%012llu", static_cast<unsigned long long>(n));
  Tuple key;
  key.Append(TupleElement(uint8_t{6})).Append(TupleElement(std::string(text)));
  return key;
}

Tuple UserValue(uint64_t n) {
  Tuple value;
  value.Append(TupleElement(n)).Append(TupleElement(std::string(80, 'v')));
  return value;
}

using Pairs = std::vector<std::pair<Tuple, Tuple>>;

Pairs UserPairs(uint64_t first, uint64_t count) {
  Pairs pairs;
  pairs.reserve(count);
  for (uint64_t n = first; n < first + count; ++n) {
    pairs.emplace_back(UserKey(n), UserValue(n));
  }
  return pairs;
}

/// A versioned store over a consistent store over a fresh LMDB store.
struct Stack {
  explicit Stack(const boost::filesystem::path& path, NodeId node, uint32_t gcType = 1) {
    lmdb = OpenLmdb(path);
    consistent = std::make_shared<V3::ConsistentKeyStore>(
        V3::ConsistentKeyStoreParams(0, std::shared_ptr<KeyStore>(lmdb), true, NodeInfo()));
    V3::VersionedKeyStoreParams params;
    params.store = consistent;
    params.nodeId = node;
    params.gcType = gcType;
    store = std::make_unique<V3::VersionedKeyStore>(std::move(params));
    store->Start();
  }
  ~Stack() { store->Stop(false); }

  void CommitKeys(uint64_t first, uint64_t count) { Commit(UserPairs(first, count)); }

  void Commit(const Pairs& pairs) {
    auto batch = store->CreateWriteBatch();
    for (const auto& [key, value] : pairs) {
      batch->Put(key, value);
    }
    store->Commit(batch);
  }

  std::shared_ptr<LMDBStore> lmdb;
  std::shared_ptr<V3::ConsistentKeyStore> consistent;
  std::unique_ptr<V3::VersionedKeyStore> store;
};

// The commit benchmarks time the stores alone: the caller's keys and values
// are built (and the last batch's freed) before each batch is timed, on both
// sides alike. Building them, formatting and growing the tuples, would
// otherwise take most of the raw side's time and hide how far apart the two
// stores are.
void LocalCommit1000(benchmark::State& state) {
  ScratchDir dir;
  Stack stack(dir.Sub("store"), 5);
  uint64_t next = 0;
  Pairs pairs;
  for (auto _ : state) {
    state.PauseTiming();
    pairs = UserPairs(next, kBatchKeys);
    state.ResumeTiming();
    stack.Commit(pairs);
    next += kBatchKeys;
  }
  state.SetItemsProcessed(state.iterations() * kBatchKeys);
}
// Each commit adds keys, so the store grows with the iterations: both sides
// run the same count, or the faster one would be timed on a larger store.
constexpr int kCommitIterations = 200;
BENCHMARK(LocalCommit1000)->Unit(benchmark::kMillisecond)->Iterations(kCommitIterations);

// The tuples' byte ranges, for the raw side.
RawLmdb::Pairs RangesOf(const Pairs& pairs) {
  RawLmdb::Pairs ranges;
  ranges.reserve(pairs.size());
  for (const auto& [key, value] : pairs) {
    ranges.emplace_back(key.GetRange(), value.GetRange());
  }
  return ranges;
}

void LmdbBatch1000(benchmark::State& state) {
  ScratchDir dir;
  RawLmdb raw(dir.Sub("raw"), true);
  uint64_t next = 0;
  Pairs pairs;
  RawLmdb::Pairs ranges;
  for (auto _ : state) {
    state.PauseTiming();
    pairs = UserPairs(next, kBatchKeys);
    ranges = RangesOf(pairs);
    RawLmdb::SortByKey(ranges);
    state.ResumeTiming();
    raw.PutAll(ranges);
    next += kBatchKeys;
  }
  state.SetItemsProcessed(state.iterations() * kBatchKeys);
}
BENCHMARK(LmdbBatch1000)->Unit(benchmark::kMillisecond)->Iterations(kCommitIterations);

// The records and index entries LocalCommit1000 writes, straight to the LMDB
// store: what the versioned layout costs LMDB itself (a record lands inside
// the tree, before the index entries, not at its end), apart from the work
// of the stores above it.
void LmdbRecords1000(benchmark::State& state) {
  ScratchDir dir;
  RawLmdb raw(dir.Sub("raw"), true);
  uint64_t next = 0;
  Pairs records;
  RawLmdb::Pairs ranges;
  const char op = V3::IndexValueByte(KeyStoreOperation::Put);
  for (auto _ : state) {
    state.PauseTiming();
    records.clear();
    const Version version(5, next / kBatchKeys + 1);
    for (auto& [key, value] : UserPairs(next, kBatchKeys)) {
      records.emplace_back(V3::MakeDataKey(V3::RecordKind::Value, key, version, version), std::move(value));
      records.emplace_back(V3::MakeIndexKey(version, key, version), Tuple());
    }
    ranges = RangesOf(records);
    for (size_t i = 1; i < ranges.size(); i += 2) {
      ranges[i].second = MemRange(&op, 1);
    }
    RawLmdb::SortByKey(ranges);
    state.ResumeTiming();
    raw.PutAll(ranges);
    next += kBatchKeys;
  }
  state.SetItemsProcessed(state.iterations() * kBatchKeys);
}
BENCHMARK(LmdbRecords1000)->Unit(benchmark::kMillisecond)->Iterations(kCommitIterations);

// 100k changes in transactions of 100 keys.
void Fill(Stack& stack) {
  for (uint64_t n = 0; n < kChanges; n += 100) {
    stack.CommitKeys(n, 100);
  }
}

void FetchUpdates100k(benchmark::State& state) {
  ScratchDir dir;
  Stack stack(dir.Sub("store"), 5, 0);
  Fill(stack);
  uint64_t fetched = 0;
  for (auto _ : state) {
    VersionVector start;
    VersionVector end;
    VersionVector gcTime;
    auto updates = stack.store->FetchUpdates(start, end, 0, gcTime, V3::FetchUpdatesOptions());
    for (; updates->IsValid(); updates->MoveNext()) {
      ++fetched;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(fetched));
}
BENCHMARK(FetchUpdates100k)->Unit(benchmark::kMillisecond);

// The files of a filled stack, closed, for raw LMDB to open.
void FillClosed(const boost::filesystem::path& path) {
  Stack stack(path, 5, 0);
  Fill(stack);
}

void LmdbScan100k(benchmark::State& state) {
  ScratchDir dir;
  FillClosed(dir.Sub("store"));
  RawLmdb raw(dir.Sub("store"), false);
  uint64_t copied = 0;
  Tuple from;
  from.Append(TupleElement(uint8_t{1}));
  Tuple to;
  to.Append(TupleElement(uint8_t{1})).Append(TupleElement::Max());
  for (auto _ : state) {
    std::vector<std::pair<Tuple, Tuple>> pairs;
    raw.Scan(from.GetRange(), to.GetRange(), [&](MemRange key, MemRange value) {
      pairs.emplace_back(Tuple(ConstTuple(key)), Tuple(ConstTuple(value)));
    });
    copied += pairs.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(copied));
}
BENCHMARK(LmdbScan100k)->Unit(benchmark::kMillisecond);

// The records a hub would send for 100k changes in transactions of 100.
std::vector<std::pair<Tuple, Tuple>> IncomingRecords() {
  std::vector<std::pair<Tuple, Tuple>> records;
  records.reserve(kChanges);
  for (uint64_t n = 0; n < kChanges; ++n) {
    const Version version(0, n / 100 + 1);
    records.emplace_back(V3::MakeDataKey(V3::RecordKind::Value, UserKey(n), version, version), UserValue(n));
  }
  return records;
}

class RecordList : public V3::RawKeyStoreIterator {
 public:
  explicit RecordList(const std::vector<std::pair<Tuple, Tuple>>* records) : records_(records) {}
  bool IsValid() override { return position_ < records_->size(); }
  bool HasMore() override { return false; }
  bool IsOffline() override { return false; }
  ConstTuple GetKey() const override { return ConstTuple((*records_)[position_].first); }
  ConstTuple GetValue() const override { return ConstTuple((*records_)[position_].second); }
  void MoveFirst() override { position_ = 0; }
  void MoveNext() override { ++position_; }

 private:
  const std::vector<std::pair<Tuple, Tuple>>* records_;
  size_t position_ = 0;
};

void ApplyUpdates100k(benchmark::State& state) {
  const auto records = IncomingRecords();
  VersionVector updateTime;
  updateTime.Add(Version(0, kChanges / 100));
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<ScratchDir>();
    auto stack = std::make_unique<Stack>(dir->Sub("store"), 5);
    RecordList input(&records);
    state.ResumeTiming();
    benchmark::DoNotOptimize(stack->store->ApplyUpdates(input, updateTime, updateTime));
    state.PauseTiming();
    stack.reset();
    dir.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kChanges);
}
BENCHMARK(ApplyUpdates100k)->Unit(benchmark::kMillisecond)->Iterations(3);

void LmdbApply100k(benchmark::State& state) {
  const auto records = IncomingRecords();
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<ScratchDir>();
    auto raw = std::make_unique<RawLmdb>(dir->Sub("raw"), true);
    state.ResumeTiming();
    const char op = 1;
    std::vector<Tuple> indexKeys;
    indexKeys.reserve(128);
    RawLmdb::Pairs pairs;
    pairs.reserve(256);
    for (const auto& [key, value] : records) {
      pairs.emplace_back(key.GetRange(), value.GetRange());
      indexKeys.push_back(V3::MakeIndexKey(V3::ParseDataRecordKey(key)));
      pairs.emplace_back(indexKeys.back().GetRange(), MemRange(&op, 1));
      if (pairs.size() >= 256) {
        raw->PutAll(pairs);
        pairs.clear();
        indexKeys.clear();
      }
    }
    raw->PutAll(pairs);
    state.PauseTiming();
    raw.reset();
    dir.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kChanges);
}
BENCHMARK(LmdbApply100k)->Unit(benchmark::kMillisecond)->Iterations(3);

void ChecksumRecompute(benchmark::State& state) {
  ScratchDir dir;
  Stack stack(dir.Sub("store"), 5, 0);
  Fill(stack);
  for (auto _ : state) {
    benchmark::DoNotOptimize(stack.consistent->CalculateActualChecksum());
  }
  state.SetItemsProcessed(state.iterations() * 2 * kChanges);
}
BENCHMARK(ChecksumRecompute)->Unit(benchmark::kMillisecond);

void LmdbScanOnly(benchmark::State& state) {
  ScratchDir dir;
  FillClosed(dir.Sub("store"));
  RawLmdb raw(dir.Sub("store"), false);
  for (auto _ : state) {
    uint64_t bytes = 0;
    raw.Scan(MemRange(), MemRange(), [&](MemRange key, MemRange value) { bytes += key.Size() + value.Size(); });
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * 2 * kChanges);
}
BENCHMARK(LmdbScanOnly)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
