// The key stores against their baselines: the LMDB store against raw LMDB
// calls on the same data in the same run (same environment flags, same map
// growth, one transaction per operation where the store uses one), and the
// in-memory store on its own.
//
//   bench_KeyStore --benchmark_filter=Lmdb
#include <benchmark/benchmark.h>
#include <lmdb.h>

#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "BenchSupport.h"
#include "Common/Buffers/MutableBuffer.h"
#include "KeyStore/Common/DefaultKeyComparator.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "KeyStore/MemKeyStore/MemKeyStore.h"

namespace {

// Times puts, batch commits, lookups and scans as Google Benchmark functions, in which just the
// body of the state loop is measured. Each LMDB case is a Store and Raw pair fed the same keys and
// values, so the difference between the two is the store's own cost. Write cases fill a fresh
// store of their own, while most read cases share one prefilled data set, built on first use by
// Data() or MemData() and kept for the rest of the run. Fixed random seeds make paired cases see
// identical key sequences.
constexpr int kPrefilled = 100000;
constexpr size_t kValueSize = 100;
constexpr int kBatchSize = 1000;

// Zero padding makes byte order equal numeric order for numbers of up to 16 digits, which the
// prefill and the range scans rely on: 1000 gives key0000000000001000, 19 characters. Full 64-bit
// random numbers can reach 20 digits, and 3 + 20 + the terminator just fills the 24 bytes.
std::string KeyOf(uint64_t n) {
  char key[24];
  std::snprintf(key, sizeof(key), "key%016llu", static_cast<unsigned long long>(n));
  return key;
}

// The range is built from the string's own pointer and length, so the string has to stay alive and
// unmoved while the range is in use.
MemRange Range(const std::string& text) { return MemRange(text.data(), text.size()); }

using bench_support::CheckLmdb;
using bench_support::RawLmdb;
using bench_support::RawOrder;
using bench_support::ScratchDir;

// Every LMDBStore here is opened through this function, so all of them run with the same
// comparator and environment flags.
std::unique_ptr<LMDBStore> OpenStore(const boost::filesystem::path& path) {
  auto store = std::make_unique<LMDBStore>(std::make_shared<DefaultKeyComparator>(),
                                           LMDBStore::kDefaultEnvironmentFlags, nullptr);
  store->Open(path, PersistentKeyStore::ResourcePolicy::Recreate);
  return store;
}

// Both stores filled with the same kPrefilled entries, made once per run.
struct Prefilled {
  Prefilled() : raw(dir.Sub("raw-read"), true, RawOrder::Bytes), store(OpenStore(dir.Sub("store-read"))) {
    const std::string value(kValueSize, 'v');
    // kPrefilled has to be a multiple of kBatchSize, here 100 batches of 1000. With 100500 the
    // last batch would run on to entry 100999, and the item counts of the full scans would no
    // longer match the data.
    for (int first = 0; first < kPrefilled; first += kBatchSize) {
      std::vector<std::string> keys;
      RawLmdb::Pairs pairs;
      auto batch = store->CreateWriteBatch();
      for (int n = first; n < first + kBatchSize; ++n) {
        keys.push_back(KeyOf(static_cast<uint64_t>(n)));
      }
      // Ranges are taken only once keys is complete: a growing vector moves its strings, and a
      // short string may hold its characters inside the object, so earlier ranges could dangle.
      for (const std::string& key : keys) {
        pairs.emplace_back(Range(key), Range(value));
        batch->Put(Range(key), Range(value));
      }
      // No sort is needed before this write, since ascending numbers already give ascending keys.
      raw.PutAll(pairs);
      store->CommitWrites(batch);
    }
  }
  // Declared first because raw and store are created under it in the initialiser list. Members are
  // destroyed in reverse, so the directory also outlives both.
  ScratchDir dir;
  RawLmdb raw;
  std::unique_ptr<LMDBStore> store;
};

// Destroyed at exit, which removes its directories.
Prefilled& Data() {
  // Built on the first call and then reused, even when the library calls a benchmark function
  // several times to settle its iteration count. Callers fetch it before their loop, which keeps
  // the prefill out of the timing. A run filtered to the write cases never builds it.
  static Prefilled data;
  return data;
}

// ---- Writes ------------------------------------------------------------------

void BM_LmdbPutCommit_Store(benchmark::State& state) {
  ScratchDir dir;
  auto store = OpenStore(dir.Sub("store"));
  const std::string value(kValueSize, 'v');
  uint64_t n = 0;
  for (auto _ : state) {
    // Keys ascend, so each put lands behind the last entry. Formatting the key is timed too, but
    // equally on both sides.
    const std::string key = KeyOf(n++);
    store->Put(Range(key), Range(value));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LmdbPutCommit_Store);

void BM_LmdbPutCommit_Raw(benchmark::State& state) {
  ScratchDir dir;
  RawLmdb raw(dir.Sub("raw"), true, RawOrder::Bytes);
  const std::string value(kValueSize, 'v');
  uint64_t n = 0;
  for (auto _ : state) {
    const std::string key = KeyOf(n++);
    raw.PutAll({{Range(key), Range(value)}});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LmdbPutCommit_Raw);

// One batch of kBatchSize random keys per iteration. Both sides run the same
// number of batches of the same keys, so they write into databases of the
// same size, and both sort the batch before writing, as the store does.
constexpr int kBatchIterations = 100;

void BM_LmdbBatchCommit_Store(benchmark::State& state) {
  ScratchDir dir;
  auto store = OpenStore(dir.Sub("store"));
  const std::string value(kValueSize, 'v');
  // The raw counterpart uses the same seed and therefore writes the same keys in the same order.
  std::mt19937_64 random(42);
  for (auto _ : state) {
    auto batch = store->CreateWriteBatch();
    for (int i = 0; i < kBatchSize; ++i) {
      const std::string key = KeyOf(random());
      batch->Put(Range(key), Range(value));
    }
    store->CommitWrites(batch);
  }
  state.SetItemsProcessed(state.iterations() * kBatchSize);
}
// The count is pinned because the library would otherwise pick one for each side, and the faster
// side would end up with the larger tree. 100 batches of 1000 make 100000 puts on each.
BENCHMARK(BM_LmdbBatchCommit_Store)->Iterations(kBatchIterations);

void BM_LmdbBatchCommit_Raw(benchmark::State& state) {
  ScratchDir dir;
  RawLmdb raw(dir.Sub("raw"), true, RawOrder::Bytes);
  const std::string value(kValueSize, 'v');
  std::mt19937_64 random(42);
  std::vector<std::string> keys;
  RawLmdb::Pairs pairs;
  for (auto _ : state) {
    keys.clear();
    pairs.clear();
    for (int i = 0; i < kBatchSize; ++i) {
      keys.push_back(KeyOf(random()));
    }
    // A second pass for the same reason as in the prefill: pairs points into keys, which must not
    // grow any more.
    for (const std::string& key : keys) {
      pairs.emplace_back(Range(key), Range(value));
    }
    // Random keys arrive unordered, so the sort belongs to the timed work here.
    RawLmdb::SortByKey(pairs, RawOrder::Bytes);
    raw.PutAll(pairs);
  }
  state.SetItemsProcessed(state.iterations() * kBatchSize);
}
BENCHMARK(BM_LmdbBatchCommit_Raw)->Iterations(kBatchIterations);

// ---- Reads -------------------------------------------------------------------

// A lookup without snapshot: one read transaction per lookup.
void BM_LmdbGet_Store(benchmark::State& state) {
  LMDBStore& store = *Data().store;
  std::mt19937_64 random(7);
  MutableBuffer buffer;
  for (auto _ : state) {
    // The remainder lies in 0 to 99999, so every lookup asks for a key that exists and the
    // not-found path is not measured.
    const std::string key = KeyOf(random() % kPrefilled);
    benchmark::DoNotOptimize(store.Get(Range(key), &buffer, nullptr));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LmdbGet_Store);

void BM_LmdbGet_Raw(benchmark::State& state) {
  RawLmdb& raw = Data().raw;
  std::mt19937_64 random(7);
  MutableBuffer buffer;
  for (auto _ : state) {
    const std::string key = KeyOf(random() % kPrefilled);
    MDB_txn* txn = nullptr;
    CheckLmdb(mdb_txn_begin(raw.Env(), nullptr, MDB_RDONLY, &txn));
    // MDB_val takes a non-const pointer even for input; mdb_get does not write through the key.
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v;
    CheckLmdb(mdb_get(txn, raw.Dbi(), &k, &v));
    // The value points into LMDB's memory map and is valid only until the transaction ends, so it
    // is copied before the abort.
    benchmark::DoNotOptimize(buffer.Copy(MemRange(v.mv_data, v.mv_size)));
    // Aborting is a normal way to end a read-only transaction, as there is nothing to commit.
    mdb_txn_abort(txn);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LmdbGet_Raw);

// Lookups in one snapshot: the read transaction is shared.
void BM_LmdbGetInSnapshot_Store(benchmark::State& state) {
  LMDBStore& store = *Data().store;
  // Created before the loop and held to the end of the function, so neither its creation nor its
  // release is timed.
  auto snapshot = store.CreateSnapshot();
  std::mt19937_64 random(7);
  MutableBuffer buffer;
  for (auto _ : state) {
    const std::string key = KeyOf(random() % kPrefilled);
    benchmark::DoNotOptimize(store.Get(Range(key), &buffer, snapshot.get()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LmdbGetInSnapshot_Store);

void BM_LmdbGetInSnapshot_Raw(benchmark::State& state) {
  RawLmdb& raw = Data().raw;
  MDB_txn* txn = nullptr;
  // One transaction serves all lookups and is ended after the loop, so this case differs from
  // BM_LmdbGet_Raw by the cost of beginning and ending one per lookup.
  CheckLmdb(mdb_txn_begin(raw.Env(), nullptr, MDB_RDONLY, &txn));
  std::mt19937_64 random(7);
  MutableBuffer buffer;
  for (auto _ : state) {
    const std::string key = KeyOf(random() % kPrefilled);
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v;
    CheckLmdb(mdb_get(txn, raw.Dbi(), &k, &v));
    benchmark::DoNotOptimize(buffer.Copy(MemRange(v.mv_data, v.mv_size)));
  }
  mdb_txn_abort(txn);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LmdbGetInSnapshot_Raw);

// A full forward scan per iteration.
void BM_LmdbIterate_Store(benchmark::State& state) {
  LMDBStore& store = *Data().store;
  for (auto _ : state) {
    // Opening the iterator is part of each timed scan, as opening the transaction and cursor is on
    // the raw side.
    auto iterator = store.GetIterator(KeyRange(), nullptr);
    uint64_t bytes = 0;
    for (; iterator->IsValid(); iterator->MoveNext()) {
      // Only sizes are added up, so the scan does not read the value bytes. A full pass gives
      // 100000 * (19 + 100) = 11900000.
      bytes += iterator->Key().Size() + iterator->Value().Size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kPrefilled);
}
BENCHMARK(BM_LmdbIterate_Store);

void BM_LmdbIterate_Raw(benchmark::State& state) {
  RawLmdb& raw = Data().raw;
  for (auto _ : state) {
    MDB_txn* txn = nullptr;
    CheckLmdb(mdb_txn_begin(raw.Env(), nullptr, MDB_RDONLY, &txn));
    MDB_cursor* cursor = nullptr;
    CheckLmdb(mdb_cursor_open(txn, raw.Dbi(), &cursor));
    MDB_val k;
    MDB_val v;
    uint64_t bytes = 0;
    // Past the last entry LMDB returns MDB_NOTFOUND, a nonzero code, which ends the loop.
    for (int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
      bytes += k.mv_size + v.mv_size;
    }
    benchmark::DoNotOptimize(bytes);
    // LMDB does not close the cursors of a read-only transaction along with it, so this call is
    // required.
    mdb_cursor_close(cursor);
    mdb_txn_abort(txn);
  }
  state.SetItemsProcessed(state.iterations() * kPrefilled);
}
BENCHMARK(BM_LmdbIterate_Raw);

// A bounded range: the store compares each key with the end bound.
void BM_LmdbIterateRange_Store(benchmark::State& state) {
  LMDBStore& store = *Data().store;
  const std::string start = KeyOf(1000);
  // Both bounds are inclusive: keys 1000 to 1999 are exactly kBatchSize entries, the number
  // reported as items.
  const std::string end = KeyOf(1000 + kBatchSize - 1);
  for (auto _ : state) {
    auto iterator = store.GetIterator(KeyRange(Range(start), Range(end)), nullptr);
    uint64_t count = 0;
    for (; iterator->IsValid(); iterator->MoveNext()) {
      ++count;
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(state.iterations() * kBatchSize);
}
BENCHMARK(BM_LmdbIterateRange_Store);

void BM_LmdbIterateRange_Raw(benchmark::State& state) {
  RawLmdb& raw = Data().raw;
  std::string start = KeyOf(1000);
  std::string end = KeyOf(1000 + kBatchSize - 1);
  MDB_val endValue{end.size(), end.data()};
  for (auto _ : state) {
    MDB_txn* txn = nullptr;
    CheckLmdb(mdb_txn_begin(raw.Env(), nullptr, MDB_RDONLY, &txn));
    MDB_cursor* cursor = nullptr;
    CheckLmdb(mdb_cursor_open(txn, raw.Dbi(), &cursor));
    // Set again for each scan, because the cursor calls overwrite k with the key they found.
    MDB_val k{start.size(), start.data()};
    MDB_val v;
    uint64_t count = 0;
    // MDB_SET_RANGE starts at the first key not less than start. The code is tested before
    // mdb_cmp, since k holds a found key only on success; mdb_cmp compares in the database's own
    // key order.
    for (int rc = mdb_cursor_get(cursor, &k, &v, MDB_SET_RANGE);
         rc == 0 && mdb_cmp(txn, raw.Dbi(), &k, &endValue) <= 0; rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
      ++count;
    }
    benchmark::DoNotOptimize(count);
    mdb_cursor_close(cursor);
    mdb_txn_abort(txn);
  }
  state.SetItemsProcessed(state.iterations() * kBatchSize);
}
BENCHMARK(BM_LmdbIterateRange_Raw);

// ---- In-memory store ------------------------------------------------------------

MemKeyStore& MemData() {
  // Held by pointer and never deleted, so unlike Data() no destructor runs at exit.
  static MemKeyStore* const store = [] {
    auto* made = new MemKeyStore(std::make_shared<DefaultKeyComparator>());
    const std::string value(kValueSize, 'v');
    for (int n = 0; n < kPrefilled; ++n) {
      const std::string key = KeyOf(static_cast<uint64_t>(n));
      made->Put(Range(key), Range(value));
    }
    return made;
  }();
  return *store;
}

void BM_MemPut(benchmark::State& state) {
  MemKeyStore store(std::make_shared<DefaultKeyComparator>());
  const std::string value(kValueSize, 'v');
  std::mt19937_64 random(42);
  // The iteration count is not fixed, so the store keeps growing and the result averages over its
  // sizes.
  for (auto _ : state) {
    const std::string key = KeyOf(random());
    store.Put(Range(key), Range(value));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemPut);

void BM_MemBatchCommit(benchmark::State& state) {
  MemKeyStore store(std::make_shared<DefaultKeyComparator>());
  const std::string value(kValueSize, 'v');
  std::mt19937_64 random(42);
  for (auto _ : state) {
    auto batch = store.CreateWriteBatch();
    for (int i = 0; i < kBatchSize; ++i) {
      const std::string key = KeyOf(random());
      batch->Put(Range(key), Range(value));
    }
    store.CommitWrites(batch);
  }
  state.SetItemsProcessed(state.iterations() * kBatchSize);
}
BENCHMARK(BM_MemBatchCommit);

void BM_MemGet(benchmark::State& state) {
  MemKeyStore& store = MemData();
  std::mt19937_64 random(7);
  MutableBuffer buffer;
  for (auto _ : state) {
    const std::string key = KeyOf(random() % kPrefilled);
    benchmark::DoNotOptimize(store.Get(Range(key), &buffer, nullptr));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemGet);

// Lookups while a snapshot holds the prefilled data in a frozen layer and a
// tenth of the keys changed above it: two layers to search.
void BM_MemGetOverSnapshot(benchmark::State& state) {
  // A store of its own rather than MemData(), because the changes below would otherwise show up in
  // the other in-memory cases.
  MemKeyStore store(std::make_shared<DefaultKeyComparator>());
  const std::string value(kValueSize, 'v');
  for (int n = 0; n < kPrefilled; ++n) {
    const std::string key = KeyOf(static_cast<uint64_t>(n));
    store.Put(Range(key), Range(value));
  }
  // Must come after the prefill and before the changes, and has to stay alive through the loop, as
  // its release would fold the layers together.
  auto snapshot = store.CreateSnapshot();
  // Changes 0, 10, 20 and so on up to 99990, which is 10000 keys. A lookup of 12340 finds its
  // value in the upper layer, one of 12345 has to go on to the frozen one.
  for (int n = 0; n < kPrefilled; n += 10) {
    const std::string key = KeyOf(static_cast<uint64_t>(n));
    store.Put(Range(key), Range("changed"));
  }
  std::mt19937_64 random(7);
  MutableBuffer buffer;
  for (auto _ : state) {
    const std::string key = KeyOf(random() % kPrefilled);
    // Without a snapshot argument the lookup sees the current state, including the changed values.
    benchmark::DoNotOptimize(store.Get(Range(key), &buffer, nullptr));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemGetOverSnapshot);

void BM_MemIterate(benchmark::State& state) {
  MemKeyStore& store = MemData();
  for (auto _ : state) {
    auto iterator = store.GetIterator(KeyRange(), nullptr);
    uint64_t bytes = 0;
    for (; iterator->IsValid(); iterator->MoveNext()) {
      bytes += iterator->Key().Size() + iterator->Value().Size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kPrefilled);
}
BENCHMARK(BM_MemIterate);

void BM_MemSnapshotCreateRelease(benchmark::State& state) {
  MemKeyStore& store = MemData();
  const std::string key = KeyOf(1);
  // Has the length of the prefilled values and replaces an existing key, so the shared store keeps
  // its entry count and total size for the other cases.
  const std::string value(kValueSize, 'w');
  for (auto _ : state) {
    // A write in between, so each snapshot freezes a fresh layer and its
    // release folds it back.
    store.Put(Range(key), Range(value));
    // Scoped to the loop body, so the release at the end of each iteration is timed along with the
    // put and the creation.
    auto snapshot = store.CreateSnapshot();
    benchmark::DoNotOptimize(snapshot.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemSnapshotCreateRelease);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
