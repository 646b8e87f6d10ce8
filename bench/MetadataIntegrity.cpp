// The integrity check a link runs on the local metadata database after an
// orderly close, against a raw LMDB full scan of the very same file, in the
// same run: the check opens the store with the structure walk (every page
// read in a child process before this one maps the file) and then checks
// the clean checksum record against a checksum over every entry; the
// baseline reads every key and value once through LMDB alone.
//
// The database holds --db_mib=<MiB> of entries (64 by default, which keeps
// the brief run of `./dev test` short); the documented run is 1 GiB:
//
//   bench_MetadataIntegrity --db_mib=1024
//
// The file is written once, outside the timed region; both sides then read
// it from the page cache.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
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
#include "MetaStore/Common/MetaStoreUpdates.h"
#include "MetaStore/Common/StageRecords.h"
#include "MetaStore/MetaStore/MetaStoreAdapter.h"
#include "MetaStore/MetaStoreHash/MetaStoreHash.h"

namespace {

using bench_support::RawLmdb;
using bench_support::ScratchDir;

constexpr size_t kValueSize = 200;
constexpr int kCommitSize = 10000;
uint64_t dbMiB = 64;

uint64_t EntryCount() { return dbMiB * 1024 * 1024 / (kValueSize + 56); }

BoxedKeyValue EntryOf(uint64_t n) {
  char key[24];
  std::snprintf(key, sizeof(key), "key%016llu", static_cast<unsigned long long>(n));
  Tuple plainKey;
  plainKey.AppendCompact(TupleElement(std::string(key)));
  Tuple plainValue;
  plainValue.AppendCompact(TupleElement(std::string(kValueSize, static_cast<char>('a' + n % 26))));
  return BoxedKeyValue::Make(BoxedIndex::App, plainKey, plainValue, nullptr);
}

std::shared_ptr<LMDBStore> MakeStore(bool structureCheck) {
  auto store =
      std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags, nullptr);
  store->SetStructureCheckOnOpen(structureCheck);
  return store;
}

MetaStoreHashParams Params(bool emptyMetadata) {
  MetaStoreHashParams params;
  params.emptyMetadata = emptyMetadata;
  params.verifyCleanRecord = true;
  params.creator.version = ExecutableVersion::SemVer(1, 25, 0);
  params.corruptionHandler = [](KeyStoreCorruptionError, const std::string& text) {
    throw std::runtime_error(text);
  };
  return params;
}

// The hash stage linked above an adapter, as the store stacks them.
struct Chain {
  Chain(std::shared_ptr<KeyStore> store, bool emptyMetadata)
      : adapter(parent, std::move(store), 0), hash(parent, Params(emptyMetadata)) {
    hash.SetLinks(nullptr, nullptr, &adapter, nullptr);
    adapter.SetLinks(nullptr, &hash, nullptr, nullptr);
    hash.ConnectStages();
  }
  ~Chain() {
    hash.ClearLinks();
    adapter.ClearLinks();
  }
  Logger parent{"MetaStore"};
  MetaStoreAdapter adapter;
  MetaStoreHash hash;
};

// The database, written once per run through the hash stage and closed in
// order, so that its checksum record is clean.
struct Database {
  Database() {
    std::shared_ptr<LMDBStore> store = MakeStore(false);
    store->Open(Path(), PersistentKeyStore::ResourcePolicy::Recreate);
    Chain chain(store, true);
    chain.hash.Open();
    const uint64_t count = EntryCount();
    for (uint64_t first = 0; first < count; first += kCommitSize) {
      MetaStoreUpdates updates;
      for (uint64_t n = first; n < first + kCommitSize && n < count; ++n) {
        updates.AddPut(EntryOf(n));
      }
      chain.hash.PrepareUpdates({&updates});
      chain.hash.CommitUpdates({&updates});
    }
    chain.hash.Close();
    store->Close();
  }
  boost::filesystem::path Path() const { return dir.Sub("metadb"); }
  ScratchDir dir;
};

Database& Data() {
  static Database data;
  return data;
}

void BM_MetadataIntegrityCheck(benchmark::State& state) {
  const boost::filesystem::path path = Data().Path();
  uint64_t checked = 0;
  for (auto _ : state) {
    std::shared_ptr<LMDBStore> store = MakeStore(true);
    store->Open(path, PersistentKeyStore::ResourcePolicy::Keep);
    Chain chain(store, false);
    chain.hash.Open();
    checked += chain.hash.GetIntegrityCheckData().checkedKeys;
    chain.hash.Close();
    store->Close();
  }
  if (checked != EntryCount() * state.iterations()) {
    state.SkipWithError("entries missing");
  }
  state.SetItemsProcessed(static_cast<int64_t>(checked));
  state.SetBytesProcessed(static_cast<int64_t>(boost::filesystem::file_size(path / "data.mdb")) *
                          state.iterations());
}
BENCHMARK(BM_MetadataIntegrityCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawLmdbFullScan(benchmark::State& state) {
  const boost::filesystem::path path = Data().Path();
  uint64_t entries = 0;
  for (auto _ : state) {
    RawLmdb raw(path, false);
    uint64_t bytes = 0;
    raw.Scan(MemRange(), MemRange(), [&](MemRange key, MemRange value) {
      bytes += key.Size() + value.Size();
      ++entries;
    });
    benchmark::DoNotOptimize(bytes);
  }
  // Every entry and the checksum record.
  if (entries != (EntryCount() + 1) * state.iterations()) {
    state.SkipWithError("entries missing");
  }
  state.SetItemsProcessed(static_cast<int64_t>(entries));
  state.SetBytesProcessed(static_cast<int64_t>(boost::filesystem::file_size(path / "data.mdb")) *
                          state.iterations());
}
BENCHMARK(BM_RawLmdbFullScan)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench_support::RunWithMiBOption(argc, argv, "db_mib", dbMiB); }
