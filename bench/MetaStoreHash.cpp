// The integrity-hash stage against the persistent adapter alone, on the same
// data in the same run:
//   - a 1,000-entry commit through hash stage and adapter against the same
//     commit through the adapter alone (the cost of folding the entries and
//     writing the record; it must not grow with the store);
//   - the full check after an unclean stop over 100k entries against a range
//     read of the same entries through the adapter (the digests' share).
//
//   bench_MetaStoreHash --benchmark_filter=Commit
#include <benchmark/benchmark.h>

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
#include "KeyStore/Common/KeyStoreCorruptionError.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "MetaStore/Common/BoxedKeyValue.h"
#include "MetaStore/Common/BoxedRange.h"
#include "MetaStore/Common/MetaStoreUpdates.h"
#include "MetaStore/Common/StageRecords.h"
#include "MetaStore/MetaStore/MetaStoreAdapter.h"
#include "MetaStore/MetaStoreHash/MetaStoreHash.h"

namespace {

// Must be a multiple of kCommitSize, because Prefilled writes whole commits: 100000 / 1000 gives
// 100 of them. A remainder would write extra entries and fail the "entries missing" checks.
constexpr int kPrefilled = 100000;
constexpr size_t kValueSize = 100;
constexpr int kCommitSize = 1000;
// Fixed rather than left to the library, so both commit benchmarks end with stores of the same
// size: 100 commits of 1,000 entries.
constexpr int kCommitIterations = 100;

using bench_support::ScratchDir;

BoxedKeyValue EntryOf(uint64_t n) {
  // Sized for the largest n: "key", up to 20 digits of a 64-bit number and the terminator make
  // exactly 24. Small numbers are zero-padded to 16 digits, so 7 and 10 sort in numeric order as
  // text.
  char key[24];
  std::snprintf(key, sizeof(key), "key%016llu", static_cast<unsigned long long>(n));
  Tuple plainKey;
  plainKey.AppendCompact(TupleElement(std::string(key)));
  Tuple plainValue;
  plainValue.AppendCompact(TupleElement(std::string(kValueSize, 'v')));
  return BoxedKeyValue::Make(BoxedIndex::App, plainKey, plainValue, nullptr);
}

std::shared_ptr<KeyStore> OpenStore(const boost::filesystem::path& path, PersistentKeyStore::ResourcePolicy policy) {
  auto store =
      std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags, nullptr);
  store->Open(path, policy);
  return store;
}

MetaStoreHashParams Params(bool emptyMetadata) {
  MetaStoreHashParams params;
  params.emptyMetadata = emptyMetadata;
  // Throwing turns a reported corruption into an exception, so the run cannot carry on and publish
  // times for a damaged store.
  params.corruptionHandler = [](KeyStoreCorruptionError, const std::string& text) {
    throw std::runtime_error(text);
  };
  return params;
}

// The hash stage linked above an adapter, as the store stacks them.
struct Chain {
  Chain(std::shared_ptr<KeyStore> store, bool emptyMetadata)
      : adapter(parent, std::move(store), 0), hash(parent, Params(emptyMetadata)) {
    // The two stages point at each other, the adapter below and the hash stage above. Both
    // directions are set before ConnectStages, where stages look up their neighbours through these
    // links.
    hash.SetLinks(nullptr, nullptr, &adapter, nullptr);
    adapter.SetLinks(nullptr, &hash, nullptr, nullptr);
    hash.ConnectStages();
  }
  ~Chain() {
    // The links are plain pointers between two members, so both are cleared before either member
    // is destroyed.
    hash.ClearLinks();
    adapter.ClearLinks();
  }
  // Declared first because both stage constructors take it; it is also destroyed last.
  Logger parent{"MetaStore"};
  MetaStoreAdapter adapter;
  MetaStoreHash hash;
};

// ---- Commit --------------------------------------------------------------------

MetaStoreUpdates CommitSet(std::mt19937_64& random) {
  MetaStoreUpdates updates;
  for (int i = 0; i < kCommitSize; ++i) {
    // Keys are random 64-bit numbers, so the puts of one commit scatter over the whole key order
    // instead of appending at its end.
    updates.AddPut(EntryOf(random()));
  }
  return updates;
}

template <class Top>
void RunCommits(benchmark::State& state, Top& top) {
  // The fixed seed gives both benchmarks the same keys in the same order, so they differ only in
  // the stage on top.
  std::mt19937_64 random(42);
  for (auto _ : state) {
    state.PauseTiming();
    MetaStoreUpdates updates = CommitSet(random);
    state.ResumeTiming();
    top.PrepareUpdates({&updates});
    top.CommitUpdates({&updates});
  }
  state.SetItemsProcessed(state.iterations() * kCommitSize);
}

void BM_MetaStoreHashCommit_HashAndAdapter(benchmark::State& state) {
  // Declared before the chain so that the directory object outlives the store opened inside it.
  ScratchDir dir;
  Chain chain(OpenStore(dir.Sub("hash"), PersistentKeyStore::ResourcePolicy::Recreate), true);
  chain.hash.Open();
  RunCommits(state, chain.hash);
}
BENCHMARK(BM_MetaStoreHashCommit_HashAndAdapter)->Iterations(kCommitIterations)->Unit(benchmark::kMillisecond);

void BM_MetaStoreHashCommit_AdapterAlone(benchmark::State& state) {
  ScratchDir dir;
  Logger parent("MetaStore");
  MetaStoreAdapter adapter(parent, OpenStore(dir.Sub("adapter"), PersistentKeyStore::ResourcePolicy::Recreate), 0);
  RunCommits(state, adapter);
}
BENCHMARK(BM_MetaStoreHashCommit_AdapterAlone)->Iterations(kCommitIterations)->Unit(benchmark::kMillisecond);

// ---- Full check ------------------------------------------------------------------

// kPrefilled entries written once per run through the hash stage.
struct Prefilled {
  Prefilled() {
    // The chain is local while dir is a member: the store is let go when the constructor returns,
    // and the files stay for the benchmarks to reopen with Keep.
    Chain chain(OpenStore(dir.Sub("full"), PersistentKeyStore::ResourcePolicy::Recreate), true);
    chain.hash.Open();
    for (int first = 0; first < kPrefilled; first += kCommitSize) {
      MetaStoreUpdates updates;
      for (int n = first; n < first + kCommitSize; ++n) {
        updates.AddPut(EntryOf(static_cast<uint64_t>(n)));
      }
      chain.hash.PrepareUpdates({&updates});
      chain.hash.CommitUpdates({&updates});
    }
    chain.hash.Close();
  }
  ScratchDir dir;
};

Prefilled& Data() {
  // Built on first use, so a run filtered to the commit benchmarks never pays for the prefill.
  // Both full-check benchmarks call it before their timed loops.
  static Prefilled data;
  return data;
}

void BM_MetaStoreHashFullCheck_Calculate(benchmark::State& state) {
  Chain chain(OpenStore(Data().dir.Sub("full"), PersistentKeyStore::ResourcePolicy::Keep), true);
  for (auto _ : state) {
    // Called directly, without opening the hash stage first, so the loop times the calculation
    // alone.
    benchmark::DoNotOptimize(chain.hash.CalculateActualChecksum());
  }
  // checkedKeys adds up over the iterations: three passes must give 300,000.
  if (chain.hash.GetIntegrityCheckData().checkedKeys != static_cast<uint64_t>(kPrefilled) * state.iterations()) {
    state.SkipWithError("entries missing");
  }
  state.SetItemsProcessed(state.iterations() * kPrefilled);
}
BENCHMARK(BM_MetaStoreHashFullCheck_Calculate)->Unit(benchmark::kMillisecond);

void BM_MetaStoreHashFullCheck_AdapterRead(benchmark::State& state) {
  Logger parent("MetaStore");
  MetaStoreAdapter adapter(parent, OpenStore(Data().dir.Sub("full"), PersistentKeyStore::ResourcePolicy::Keep), 0);
  // Covers only the App index, where EntryOf puts its entries. The count below holds only if
  // nothing else, such as the checksum record, is returned.
  const StageQuery query(BoxedRange::WholeIndex(BoxedIndex::App), kNoSnapshotId, UINT64_MAX, UINT64_MAX);
  uint64_t entries = 0;
  for (auto _ : state) {
    auto iterator = adapter.GetIterator(query);
    for (iterator->MoveFirst(); iterator->IsValid(); iterator->MoveNext()) {
      // Using both sizes keeps the compiler from dropping the key and value reads.
      benchmark::DoNotOptimize(iterator->GetKey().GetBoxedTuple().DataSize() +
                               iterator->GetValue().GetBoxedTuple().DataSize());
      ++entries;
    }
  }
  if (entries != static_cast<uint64_t>(kPrefilled) * state.iterations()) {
    state.SkipWithError("entries missing");
  }
  state.SetItemsProcessed(static_cast<int64_t>(entries));
}
BENCHMARK(BM_MetaStoreHashFullCheck_AdapterRead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
