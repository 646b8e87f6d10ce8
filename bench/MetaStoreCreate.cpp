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
// Each iteration is kCreates creates; their keys and values are built before
// it is timed, on both sides.
//
//   bench_MetaStoreCreate
#include <benchmark/benchmark.h>
#include <lmdb.h>

#include <array>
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

void ClientChain(benchmark::State& state) {
  ScratchDir dir;
  auto lmdb =
      std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags, nullptr);
  lmdb->Open(dir.Sub("client"), PersistentKeyStore::ResourcePolicy::Recreate);
  MetaStoreParams params;
  params.keyStore = lmdb;
  params.nodeId = kNode;
  params.settings = std::make_shared<BasicSettings>();
  params.hashParams.emptyMetadata = true;
  params.hashParams.corruptionHandler = [](KeyStoreCorruptionError, const std::string&) {};
  std::unique_ptr<MetaStore> store = CreateClientMetaStore(params);
  store->Open();
  if (state.range(0) != 0) {
    auto batch = store->CreateWriteBatch();
    for (uint8_t family = 1; family <= 4; ++family) {
      Tuple begin;
      begin.Append(TupleElement(family));
      Tuple end = begin;
      end.Append(TupleElement::Max());
      batch->RegisterCacheRange(TupleRange(begin.GetRange(), end.GetRange()));
    }
    store->Commit(batch);
  }
  uint64_t next = 0;
  const KeyStoreStats before = lmdb->GetCounters();
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<Create> creates = NextCreates(next);
    state.ResumeTiming();
    for (const Create& create : creates) {
      auto batch = store->CreateWriteBatch();
      for (size_t k = 0; k < create.keys.size(); ++k) {
        batch->Put(create.keys[k], create.values[k]);
      }
      store->Commit(batch);
    }
  }
  // What each create costs the store below the chain, counted there: keys
  // written (the four entries, their sync-time index entries and the
  // checksum record) and iterators opened (the previous values, and the
  // cache's reads of its register).
  const KeyStoreStats after = lmdb->GetCounters();
  const auto perCreate = [&](uint64_t count) {
    return static_cast<double>(count) / static_cast<double>(state.iterations() * kCreates);
  };
  state.counters["lmdb_puts"] = perCreate(after.puts - before.puts);
  state.counters["lmdb_iterators"] = perCreate(after.getIterators - before.getIterators);
  store->Close();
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

void RawLmdb(benchmark::State& state) {
  ScratchDir dir;
  boost::filesystem::create_directories(dir.Sub("raw"));
  MDB_env* env = nullptr;
  CheckLmdb(mdb_env_create(&env));
  CheckLmdb(mdb_env_set_mapsize(env, size_t{1} << 30));
  CheckLmdb(mdb_env_open(env, dir.Sub("raw").c_str(), LMDBStore::kDefaultEnvironmentFlags, 0664));
  MDB_dbi dbi = 0;
  {
    MDB_txn* txn = nullptr;
    CheckLmdb(mdb_txn_begin(env, nullptr, 0, &txn));
    CheckLmdb(mdb_dbi_open(txn, nullptr, 0, &dbi));
    CheckLmdb(mdb_set_compare(txn, dbi, CompareTuples));
    CheckLmdb(mdb_txn_commit(txn));
  }
  uint64_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Key, value, key, value... four pairs a create.
    std::vector<std::string> entries;
    entries.reserve(kCreates * 8);
    for (const Create& create : NextCreates(next)) {
      for (size_t k = 0; k < create.keys.size(); ++k) {
        AddBoxed(create.keys[k], create.values[k], next, entries);
      }
    }
    state.ResumeTiming();
    for (size_t first = 0; first < entries.size(); first += 8) {
      MDB_txn* txn = nullptr;
      CheckLmdb(mdb_txn_begin(env, nullptr, 0, &txn));
      for (size_t e = first; e < first + 8; e += 2) {
        MDB_val key{entries[e].size(), entries[e].data()};
        MDB_val value{entries[e + 1].size(), entries[e + 1].data()};
        CheckLmdb(mdb_put(txn, dbi, &key, &value, 0));
      }
      CheckLmdb(mdb_txn_commit(txn));
    }
  }
  mdb_env_close(env);
  state.SetItemsProcessed(state.iterations() * kCreates);
}

}  // namespace

BENCHMARK(ClientChain)->ArgName("cached")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(RawLmdb)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
