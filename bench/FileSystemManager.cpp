// The file-system manager over the client's metadata store on LMDB against
// raw LMDB holding the same records, in the same run:
//
//   Create/Manager   100,000 files created in one directory through
//                    FileSystemManager::Create: identifiers, the name hashed
//                    and the name and keys encrypted, the check that the name
//                    is free, the entry's batch (its parent link derived by
//                    the store's index) and the link record's batch.
//   Create/RawLmdb   the same records as the manager stored them (entry,
//                    parent link, link record; captured from a manager run
//                    before the timed region), written by mdb_put in two
//                    write transactions per entry as the manager commits.
//   Lookup/Manager   kLookups names looked up in that directory by
//                    TryGetEntryInfoByName ("GetEntryInfo", the name checked
//                    against its hash), names in another letter case.
//   Lookup/RawLmdb   mdb_get of the same directory-entry keys.
//   List/Manager     QueryDir of the directory: every name decrypted.
//   List/RawLmdb     a cursor over the same directory-entry records.
//
// Items per second are entries; every input is built before the timing.
//
//   bench_FileSystemManager
#include <benchmark/benchmark.h>
#include <lmdb.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "unit/Metadata/FsManagerFixture.h"

namespace {

constexpr size_t kEntries = 100000;
constexpr size_t kLookups = 10000;

using bench_support::RawLmdb;
using bench_support::ScratchDir;

std::string NameOf(size_t i) { return "Document " + std::to_string(i) + ".txt"; }

/// A manager as the file-system actor holds it, over a fresh kelsum, with
/// one directory to fill.
class Manager {
 public:
  Manager()
      : directory_(
            kelsum_.Manager().Create(FsManagerTest::Entry(FsEntry::Type::Dir, FileId::Root(), "Archive")).linkId) {}

  void CreateAll() {
    for (size_t i = 0; i < kEntries; ++i) {
      kelsum_.Manager().Create(FsManagerTest::Entry(FsEntry::Type::File, directory_, NameOf(i)));
    }
  }

  /// Every record the creates stored: the entries, then for each its parent
  /// link and its link record.
  std::vector<std::pair<Tuple, Tuple>> Records() {
    std::vector<std::pair<Tuple, Tuple>> records;
    auto collect = [&](const MutableBufferPair& range) {
      for (auto it = kelsum_.Store().GetIterator(MakeMetadataQuery(range)); it->IsValid(); it->MoveNext()) {
        records.emplace_back(Tuple(it->GetKey()), Tuple(it->GetValue()));
      }
    };
    const NodeKvHelper& helper = kelsum_.Helper();
    collect(helper.MakeChildrenRange(directory_));
    const size_t entries = records.size();
    for (size_t i = 0; i < entries; ++i) {
      LinkId link;
      FileId file;
      helper.Fwd().ParseValue(records[i].second, KvValueOutputs{.linkId = &link, .fileId = &file});
      collect(helper.MakeParentLinkRange(link));
      records.emplace_back(helper.MakeLinkRecordKey(file, link), Tuple());
    }
    return records;
  }

  FileSystemManager& Get() { return kelsum_.Manager(); }
  const NodeKvHelper& Helper() const { return kelsum_.Helper(); }
  const LinkId& Directory() const { return directory_; }

 private:
  FsManagerTest::ManagedKelsum kelsum_;
  LinkId directory_;
};

/// A directory of kEntries files, made once, and its records in raw LMDB.
struct Corpus {
  Corpus() : raw(scratch.Sub("raw"), true) {
    manager.CreateAll();
    records = manager.Records();
    RawLmdb::Pairs pairs;
    for (const auto& [key, value] : records) {
      pairs.emplace_back(key.GetRange(), value.GetRange());
    }
    raw.PutAll(pairs);
  }
  ScratchDir scratch;
  Manager manager;
  std::vector<std::pair<Tuple, Tuple>> records;
  RawLmdb raw;
};

Corpus& TheCorpus() {
  static Corpus corpus;
  return corpus;
}

void CreateManager(benchmark::State& state) {
  for (auto _ : state) {
    Manager manager;
    const auto start = std::chrono::steady_clock::now();
    manager.CreateAll();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEntries));
}

void CreateRawLmdb(benchmark::State& state) {
  const std::vector<std::pair<Tuple, Tuple>>& records = TheCorpus().records;
  // Entry i, its parent link (kEntries + i) and its link record: the
  // manager's two commits per create.
  const size_t entries = records.size() / 3;
  std::vector<RawLmdb::Pairs> commits;
  for (size_t i = 0; i < entries; ++i) {
    commits.push_back({{records[i].first.GetRange(), records[i].second.GetRange()},
                       {records[entries + 2 * i].first.GetRange(), records[entries + 2 * i].second.GetRange()}});
    commits.push_back(
        {{records[entries + 2 * i + 1].first.GetRange(), records[entries + 2 * i + 1].second.GetRange()}});
  }
  for (auto _ : state) {
    ScratchDir scratch;
    RawLmdb raw(scratch.Sub("raw"), true);
    const auto start = std::chrono::steady_clock::now();
    for (const RawLmdb::Pairs& commit : commits) {
      raw.PutAll(commit);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * entries));
}

std::vector<size_t> LookupOrder() {
  std::mt19937 random(7);
  std::vector<size_t> order(kLookups);
  for (size_t& i : order) {
    i = random() % kEntries;
  }
  return order;
}

void LookupManager(benchmark::State& state) {
  Corpus& corpus = TheCorpus();
  std::vector<std::string> names;
  for (size_t i : LookupOrder()) {
    names.push_back("document " + std::to_string(i) + ".TXT");
  }
  for (auto _ : state) {
    for (const std::string& name : names) {
      std::string stored;
      FileId id;
      FsEntry::Type type;
      if (!corpus.manager.Get().TryGetEntryInfoByName(corpus.manager.Directory(), name, &stored, nullptr, &id, &type,
                                                      nullptr)) {
        state.SkipWithError("a name was not found");
        return;
      }
      benchmark::DoNotOptimize(stored);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLookups));
}

void LookupRawLmdb(benchmark::State& state) {
  Corpus& corpus = TheCorpus();
  std::vector<Tuple> keys;
  for (size_t i : LookupOrder()) {
    keys.push_back(corpus.manager.Get().MakeEncryptedChildKey(corpus.manager.Directory(), NameOf(i), nullptr));
  }
  for (auto _ : state) {
    size_t found = 0;
    for (const Tuple& key : keys) {
      corpus.raw.Scan(key.GetRange(), key.GetRange(), [&](MemRange, MemRange value) {
        benchmark::DoNotOptimize(value.Data());
        ++found;
      });
    }
    if (found != keys.size()) {
      state.SkipWithError("a key was not found");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLookups));
}

void ListManager(benchmark::State& state) {
  Corpus& corpus = TheCorpus();
  for (auto _ : state) {
    const QueryDirResult entries = corpus.manager.Get().QueryDir(corpus.manager.Directory());
    if (entries.size() != kEntries) {
      state.SkipWithError("the listing is incomplete");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEntries));
}

void ListRawLmdb(benchmark::State& state) {
  Corpus& corpus = TheCorpus();
  const MutableBufferPair range = corpus.manager.Helper().MakeChildrenRange(corpus.manager.Directory());
  for (auto _ : state) {
    size_t count = 0;
    corpus.raw.Scan(range.first.GetRange(), range.second.GetRange(), [&](MemRange key, MemRange value) {
      benchmark::DoNotOptimize(key.Data());
      benchmark::DoNotOptimize(value.Data());
      ++count;
    });
    if (count != kEntries) {
      state.SkipWithError("the scan is incomplete");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEntries));
}

BENCHMARK(CreateManager)->Name("Create/Manager")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(CreateRawLmdb)->Name("Create/RawLmdb")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(LookupManager)->Name("Lookup/Manager")->Unit(benchmark::kMillisecond);
BENCHMARK(LookupRawLmdb)->Name("Lookup/RawLmdb")->Unit(benchmark::kMillisecond);
BENCHMARK(ListManager)->Name("List/Manager")->Unit(benchmark::kMillisecond);
BENCHMARK(ListRawLmdb)->Name("List/RawLmdb")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
