// File creates through the client's metadata store against raw LMDB, in the
// same run: each create is one transaction of the four keys a file create
// writes (the directory entry, the node, its attributes and the name index
// entry), committed on its own.
//
//   ClientChain/cached:C
//                 the transaction through MetaStore::Commit of the client's
//                 chain as CreateClientMetaStore builds it (partial values,
//                 version, synchroniser, snapshot, cache, procedure, view,
//                 index, integrity hash, adapter) on an LMDB store, with no
//                 hub connection. With C = 1 the four key families are
//                 registered cache ranges, as they are for a directory the
//                 client has listed; with C = 0 nothing is cached, and the
//                 cache registers each written key as a range of its own.
//                 lmdb_puts and lmdb_iterators count, per create, the keys
//                 the chain writes to LMDB and the iterators it opens there
//   RawLmdb       the same four entries, boxed as the store keeps them,
//                 written by mdb_put in one LMDB write transaction of their
//                 own with the store's environment flags and tuple order
//
//   Paired/cached:C
//                 both of the above in turns within each iteration, each
//                 timed on its own and in alternating order, so that the
//                 load of a shared machine falls on both alike: chain_us and
//                 raw_us are the mean time of one create on each side, ratio
//                 the chain's time over raw LMDB's
//
// Each iteration is kCreates creates; their keys and values are built before
// it is timed, on both sides.
//
//   bench_MetaStoreCreate
#include <benchmark/benchmark.h>
#include <lmdb.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Tuple/TupleElement.h"
#include "Common/Utils/Settings.h"
#include "KeyStore/Common/KeyStoreStats.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "KeyStore/Common/TupleRange.h"
#include "MetaStore/Common/BoxedKeyValue.h"
#include "MetaStore/MetaStore/MetaStore.h"
#include "MetaStore/MetaStore/MetaStoreParams.h"
#include "MetaStore/MetaStoreBuilder/ClientMetaStoreBuilder.h"

namespace {

constexpr int kCreates = 1000;
constexpr NodeId kNode = 7;

using bench_support::CheckLmdb;
using bench_support::ScratchDir;

// One create's four plain keys and values.
struct Create {
  std::array<Tuple, 4> keys;
  std::array<Tuple, 4> values;
};

Create CreateOf(uint64_t file) {
  const uint64_t directory = file / 100;
  const std::string name = "document-" + std::to_string(file) + ".txt";
  Create create;
  create.keys[0].Append(TupleElement(uint8_t{1})).Append(TupleElement(directory)).Append(TupleElement(name));
  create.values[0].Append(TupleElement(file));
  create.keys[1].Append(TupleElement(uint8_t{2})).Append(TupleElement(file));
  create.values[1]
      .Append(TupleElement(uint8_t{1}))
      .Append(TupleElement(directory))
      .Append(TupleElement(std::string(48, 'n')));
  create.keys[2].Append(TupleElement(uint8_t{3})).Append(TupleElement(file));
  create.values[2]
      .Append(TupleElement(uint32_t{0644}))
      .Append(TupleElement(uint64_t{0}))
      .Append(TupleElement(uint64_t{1700000000} + file))
      .Append(TupleElement(std::string(32, 'a')));
  create.keys[3].Append(TupleElement(uint8_t{4})).Append(TupleElement(name)).Append(TupleElement(file));
  create.values[3].Append(TupleElement(directory));
  return create;
}

std::vector<Create> NextCreates(uint64_t& next) {
  std::vector<Create> creates;
  creates.reserve(kCreates);
  for (int i = 0; i < kCreates; ++i) {
    creates.push_back(CreateOf(next++));
  }
  return creates;
}

// The client's chain on an LMDB store of its own; with `cached` the four key
// families are registered cache ranges.
class ChainSide {
 public:
  explicit ChainSide(bool cached)
      : lmdb_(std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags,
                                          nullptr)) {
    lmdb_->Open(dir_.Sub("client"), PersistentKeyStore::ResourcePolicy::Recreate);
    MetaStoreParams params;
    params.keyStore = lmdb_;
    params.nodeId = kNode;
    params.settings = std::make_shared<BasicSettings>();
    params.hashParams.emptyMetadata = true;
    params.hashParams.corruptionHandler = [](KeyStoreCorruptionError, const std::string&) {};
    store_ = CreateClientMetaStore(params);
    store_->Open();
    if (cached) {
      auto batch = store_->CreateWriteBatch();
      for (uint8_t family = 1; family <= 4; ++family) {
        Tuple begin;
        begin.Append(TupleElement(family));
        Tuple end = begin;
        end.Append(TupleElement::Max());
        batch->RegisterCacheRange(TupleRange(begin.GetRange(), end.GetRange()));
      }
      store_->Commit(batch);
    }
  }
  ~ChainSide() { store_->Close(); }
  ChainSide(const ChainSide&) = delete;
  ChainSide& operator=(const ChainSide&) = delete;

  void Run(const std::vector<Create>& creates) {
    for (const Create& create : creates) {
      auto batch = store_->CreateWriteBatch();
      for (size_t k = 0; k < create.keys.size(); ++k) {
        batch->Put(create.keys[k], create.values[k]);
      }
      store_->Commit(batch);
    }
  }
  KeyStoreStats Counters() { return lmdb_->GetCounters(); }

 private:
  ScratchDir dir_;
  std::shared_ptr<LMDBStore> lmdb_;
  std::unique_ptr<MetaStore> store_;
};

void ClientChain(benchmark::State& state) {
  ChainSide chain(state.range(0) != 0);
  uint64_t next = 0;
  const KeyStoreStats before = chain.Counters();
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<Create> creates = NextCreates(next);
    state.ResumeTiming();
    chain.Run(creates);
  }
  // What each create costs the store below the chain, counted there: keys
  // written (the four entries, their sync-time index entries and the
  // checksum record) and iterators opened (the previous values, and the
  // cache's reads of its register).
  const KeyStoreStats after = chain.Counters();
  const auto perCreate = [&](uint64_t count) {
    return static_cast<double>(count) / static_cast<double>(state.iterations() * kCreates);
  };
  state.counters["lmdb_puts"] = perCreate(after.puts - before.puts);
  state.counters["lmdb_iterators"] = perCreate(after.getIterators - before.getIterators);
  state.SetItemsProcessed(state.iterations() * kCreates);
}

// The entry as the store keeps it: boxed into the application index with
// its version, modification time and state.
void AddBoxed(const Tuple& key, const Tuple& value, uint64_t counter, std::vector<std::string>& out) {
  BoxedKeyValue entry = BoxedKeyValue::Make(BoxedIndex::App, key, value, nullptr);
  entry.GetValue().SetSecondElement(Version(kNode, counter));
  entry.GetValue().SetThirdElement(Version(kNode, counter));
  entry.GetValue().SetFourthElementByte(0);
  const ConstTuple& boxedKey = entry.GetBoxedTuple();
  const ConstTuple& boxedValue = entry.GetValue().GetBoxedTuple();
  out.emplace_back(boxedKey.Data(), boxedKey.DataSize());
  out.emplace_back(boxedValue.Data(), boxedValue.DataSize());
}

const TupleComparator& Order() {
  static const TupleComparator comparator;
  return comparator;
}

int CompareTuples(const MDB_val* a, const MDB_val* b) {
  return Order().Compare(MemRange(a->mv_data, a->mv_size), MemRange(b->mv_data, b->mv_size));
}

// The same entries written by mdb_put, one write transaction a create, with
// the store's environment flags and tuple order.
class RawSide {
 public:
  RawSide() {
    boost::filesystem::create_directories(dir_.Sub("raw"));
    CheckLmdb(mdb_env_create(&env_));
    CheckLmdb(mdb_env_set_mapsize(env_, size_t{1} << 30));
    CheckLmdb(mdb_env_open(env_, dir_.Sub("raw").c_str(), LMDBStore::kDefaultEnvironmentFlags, 0664));
    MDB_txn* txn = nullptr;
    CheckLmdb(mdb_txn_begin(env_, nullptr, 0, &txn));
    CheckLmdb(mdb_dbi_open(txn, nullptr, 0, &dbi_));
    CheckLmdb(mdb_set_compare(txn, dbi_, CompareTuples));
    CheckLmdb(mdb_txn_commit(txn));
  }
  ~RawSide() { mdb_env_close(env_); }
  RawSide(const RawSide&) = delete;
  RawSide& operator=(const RawSide&) = delete;

  /// Key, value, key, value... four pairs a create, boxed as the store keeps
  /// them.
  static std::vector<std::string> Entries(const std::vector<Create>& creates, uint64_t counter) {
    std::vector<std::string> entries;
    entries.reserve(creates.size() * 8);
    for (const Create& create : creates) {
      for (size_t k = 0; k < create.keys.size(); ++k) {
        AddBoxed(create.keys[k], create.values[k], counter, entries);
      }
    }
    return entries;
  }

  void Run(std::vector<std::string>& entries) {
    for (size_t first = 0; first < entries.size(); first += 8) {
      MDB_txn* txn = nullptr;
      CheckLmdb(mdb_txn_begin(env_, nullptr, 0, &txn));
      for (size_t e = first; e < first + 8; e += 2) {
        MDB_val key{entries[e].size(), entries[e].data()};
        MDB_val value{entries[e + 1].size(), entries[e + 1].data()};
        CheckLmdb(mdb_put(txn, dbi_, &key, &value, 0));
      }
      CheckLmdb(mdb_txn_commit(txn));
    }
  }

 private:
  ScratchDir dir_;
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

void RawLmdb(benchmark::State& state) {
  RawSide raw;
  uint64_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<Create> creates = NextCreates(next);
    std::vector<std::string> entries = RawSide::Entries(creates, next);
    state.ResumeTiming();
    raw.Run(entries);
  }
  state.SetItemsProcessed(state.iterations() * kCreates);
}

void Paired(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  ChainSide chain(state.range(0) != 0);
  RawSide raw;
  uint64_t nextChain = 0;
  uint64_t nextRaw = 0;
  Clock::duration chainTime{};
  Clock::duration rawTime{};
  bool chainFirst = true;
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<Create> creates = NextCreates(nextChain);
    const std::vector<Create> rawCreates = NextCreates(nextRaw);
    std::vector<std::string> entries = RawSide::Entries(rawCreates, nextRaw);
    state.ResumeTiming();
    for (int side = 0; side < 2; ++side) {
      const bool runChain = (side == 0) == chainFirst;
      const Clock::time_point start = Clock::now();
      if (runChain) {
        chain.Run(creates);
      } else {
        raw.Run(entries);
      }
      (runChain ? chainTime : rawTime) += Clock::now() - start;
    }
    chainFirst = !chainFirst;
  }
  const double creates = static_cast<double>(state.iterations() * kCreates);
  const double chainUs = std::chrono::duration<double, std::micro>(chainTime).count() / creates;
  const double rawUs = std::chrono::duration<double, std::micro>(rawTime).count() / creates;
  state.counters["chain_us"] = chainUs;
  state.counters["raw_us"] = rawUs;
  state.counters["ratio"] = chainUs / rawUs;
}

}  // namespace

BENCHMARK(ClientChain)->ArgName("cached")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(RawLmdb)->Unit(benchmark::kMillisecond);
BENCHMARK(Paired)->ArgName("cached")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
