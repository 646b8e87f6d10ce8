// A local metadata update of one file through the file node manager (records
// from its cache, the changed local record put into one write batch and
// committed through the client's metadata store chain on LMDB, the cache
// brought up to date), against raw LMDB putting the same record (key and
// value built before the timed region) in one write transaction, in the same
// run. Each iteration grows the file by one byte, so every update writes.
//
//   bench_FileNodes --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "BenchSupport.h"
#include "Common/FileId/FileId.h"
#include "Common/Tuple/Tuple.h"
#include "Metadata/KvHelpers/FileMetadataOperation.h"
#include "Metadata/FileNodeManager.h"
#include "Metadata/KvHelpers/FileMetadataKvHelper.h"
#include "Metadata/KvHelpers/LayoutKvHelper.h"
#include "Metadata/TieringData/Builder/TieringDataBuilder.h"
#include "MetadataTestSupport.h"

namespace {

constexpr uint32_t kNode = 7;
const FileId kFile(41, kNode);

FileMetadataOperation Grow(uint64_t size) {
  return FileMetadataOperation(1, 2 + size, 0, size, TieringData{86'400});
}

void BM_FileNodeLocalUpdate_Manager(benchmark::State& state) {
  MetadataTest::MetadataTestStore store(KelsumVersion::V11, kNode);
  const auto fileHelper = FileMetadataKvHelper::Create(KelsumVersion::V11);
  const auto layoutHelper = ObjectLayout::LayoutKvHelper::Create(KelsumVersion::V11);
  FileNodeManager::Params params;
  params.nodeIndex = kNode;
  params.fileMetadataKvHelper = fileHelper.get();
  params.nodeKvHelper = &store.Helper();
  params.tieringDataBuilder =
      TieringDataBuilderFactory::Build({nullptr, KelsumVersion::V11, TodayProviderMode::Instrumented});
  params.layoutKvHelper = layoutHelper.get();
  FileNodeManager manager(params, std::shared_ptr<TupleKeyStore>(&store.Store(), [](TupleKeyStore*) {}));
  manager.CreateFromMetadata(kFile, FileMetadata{0, 1, 1, TieringData{86'400}}, {});
  uint64_t size = 0;
  for (auto _ : state) {
    manager.UpdateLocalMetadata(kFile, Grow(++size));
  }
  FileMetadata out;
  if (!manager.GetFileMetadata(kFile, &out) || out.size != size) {
    state.SkipWithError("update missing");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileNodeLocalUpdate_Manager)->Unit(benchmark::kMicrosecond);

void BM_FileNodeLocalUpdate_RawLmdb(benchmark::State& state) {
  // The records the manager writes, one per size, made before the timed
  // region and written in turn.
  const auto fileHelper = FileMetadataKvHelper::Create(KelsumVersion::V11);
  const Tuple key = fileHelper->MakeLocalMetadataKey(kNode, kFile);
  std::vector<Tuple> values;
  for (uint64_t size = 1; size <= 4096; ++size) {
    values.push_back(fileHelper->MakeFileMetadataValue(FileMetadata{size, 1, 2 + size, TieringData{86'400}}));
  }
  bench_support::ScratchDir dir;
  bench_support::RawLmdb lmdb(dir.Sub("raw"), true);
  std::vector<bench_support::RawLmdb::Pairs> pairs;
  for (const Tuple& value : values) {
    pairs.push_back({{key.GetRange(), value.GetRange()}});
  }
  size_t next = 0;
  for (auto _ : state) {
    lmdb.PutAll(pairs[next]);
    next = (next + 1) % pairs.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileNodeLocalUpdate_RawLmdb)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
