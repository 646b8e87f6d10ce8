// Listing a directory of 100,000 entries page by page through the "ReadDir"
// stored procedure of a metadata store on LMDB, against raw LMDB holding the
// same records, in the same run:
//
//   ReadDir/Procedure  pages of kPage entries by "ReadDir" with its cursor:
//                      per entry the directory-entry record and the child's
//                      node records (metadata, attributes) read, one
//                      synthetic record built; every record of each answer
//                      read.
//   ReadDir/RawLmdb    the same pages by an LMDB cursor over the same
//                      directory-entry records, and per entry a cursor over
//                      the child's node records: the reads the procedure
//                      makes, without the store's layers, the record
//                      building or the answer.
//
// Items per second are entries; the store and the raw copy are filled before
// the timing.
//
//   bench_FileSystemProcs
#include <benchmark/benchmark.h>
#include <lmdb.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "BenchSupport.h"
#include "Metadata/StoredProcNames.h"
#include "unit/Metadata/ProcTestSupport.h"

namespace {

constexpr uint64_t kEntries = 100000;
constexpr uint64_t kPage = 1000;
const FileId kDir(5, 7);

using bench_support::RawLmdb;
using bench_support::ScratchDir;
using FsProcsTest::Entry;

/// The directory in both forms, made once for the run.
struct Directory {
  Directory() {
    std::vector<std::pair<Tuple, Tuple>> records;
    for (uint64_t i = 0; i < kEntries; ++i) {
      const Entry entry = store.Add(kDir, 1, FsProcsTest::NameHash(i));
      records.emplace_back(entry.Key(), entry.Value());
      records.emplace_back(entry.ParentLinkKey(), FsProcsTest::Compact({TupleElement("bwd")}));
      records.emplace_back(entry.MetadataKey(), FsProcsTest::ProcStore::Metadata(entry.file, 0));
    }
    store.Flush();
    RawLmdb::Pairs pairs;
    for (const auto& [key, value] : records) {
      pairs.emplace_back(key.GetRange(), value.GetRange());
    }
    RawLmdb::SortByKey(pairs);
    raw.PutAll(pairs);
    held = std::move(records);
  }

  FsProcsTest::ProcStore store;
  ScratchDir scratch;
  RawLmdb raw{scratch.Sub("raw"), true};
  std::vector<std::pair<Tuple, Tuple>> held;
};

Directory& Shared() {
  static Directory directory;
  return directory;
}

void ReadDirProcedure(benchmark::State& state) {
  Directory& directory = Shared();
  const Tuple args =
      FsProcsTest::Compact({FsProcsTest::Id(kDir), TupleElement(kNoSnapshotId), TupleElement(uint32_t{3})});
  for (auto _ : state) {
    uint64_t listed = 0;
    Tuple cursor;
    do {
      ProcParams params(StoredProcNames::kReadDir, args, cursor);
      params.maxKeys = kPage;
      MetaStoreProcResult page = directory.store.Store().InvokeProc(params);
      for (auto& it = *page.dataSets.front().iterator; it.IsValid(); it.MoveNext()) {
        benchmark::DoNotOptimize(it.GetValue().DataSize());
        ++listed;
      }
      cursor = std::move(page.secondValue);
    } while (cursor.DataSize() != 0);
    if (listed != kEntries) {
      state.SkipWithError("not every entry listed");
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEntries));
}

void ReadDirRawLmdb(benchmark::State& state) {
  Directory& directory = Shared();
  const NodeKvHelper& helper = FsProcsTest::Helper();
  const MutableBufferPair children = helper.MakeChildrenRange(kDir);
  for (auto _ : state) {
    uint64_t listed = 0;
    Tuple from(ConstTuple(children.first.GetRange()));
    for (bool more = true; more;) {
      // One page, and the key of the next page's first entry.
      std::vector<Tuple> page;
      more = false;
      directory.raw.ScanWhile(from.GetRange(), children.second.GetRange(), [&](MemRange key, MemRange value) {
        if (page.size() == kPage) {
          from = Tuple(ConstTuple(key));
          more = true;
          return false;
        }
        page.emplace_back(ConstTuple(value));
        return true;
      });
      for (const Tuple& value : page) {
        KvValueOutputs out;
        FileId file;
        out.fileId = &file;
        helper.Fwd().ParseValue(value, out);
        const MutableBufferPair node = helper.MakeNodeRange(file);
        directory.raw.Scan(node.first.GetRange(), node.second.GetRange(),
                           [&](MemRange, MemRange nodeValue) { benchmark::DoNotOptimize(nodeValue.Size()); });
        ++listed;
      }
    }
    if (listed != kEntries) {
      state.SkipWithError("not every entry listed");
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEntries));
}

BENCHMARK(ReadDirProcedure)->Name("ReadDir/Procedure")->Unit(benchmark::kMillisecond);
BENCHMARK(ReadDirRawLmdb)->Name("ReadDir/RawLmdb")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
