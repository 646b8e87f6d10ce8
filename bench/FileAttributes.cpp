// Setting and reading back one 1 KiB extended attribute through the
// attribute manager of the newest format (read of the entry's attribute
// records, value encrypted under the link's key, one write batch committed
// through the client's metadata store chain on LMDB, then the named read
// with decryption), against raw LMDB putting the same record (key and
// encrypted value built before the timed region) in one write transaction and
// reading it back with a cursor, in the same run.
//
//   bench_FileAttributes --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <utility>

#include "BenchSupport.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/FileId/FileId.h"
#include "Common/FileId/LinkId.h"
#include "Metadata/FileAttributeManager.h"
#include "Metadata/Helpers/SetAttribute.h"
#include "unit/Metadata/AttributeTestSupport.h"

namespace {

constexpr size_t kValueSize = 1024;

std::string Value() {
  std::string value(kValueSize, '\0');
  for (size_t i = 0; i < kValueSize; ++i) {
    value[i] = static_cast<char>('a' + i % 26);
  }
  return value;
}

void BM_AttributeSetGet_Manager(benchmark::State& state) {
  MetadataTest::AttributeParts parts;
  const FileId kFile = parts.file.fileId;
  const LinkId kLink = parts.file.linkId;
  const std::unique_ptr<FileAttributeManager> manager = parts.Manager(parts.kelsum.Store().Node());
  const std::string value = Value();
  const SetAttrParams set{"user.bench", 0, 0, 0};
  const GetAttrParams get{"user.bench", 0, 0};
  uint64_t read = 0;
  for (auto _ : state) {
    manager->SetAttribute(kLink, kFile, set, MetadataTest::Bytes(value), {});
    MutableBuffer out;
    if (!manager->GetAttribute(kLink, kFile, get, &out)) {
      state.SkipWithError("attribute missing");
    }
    read += out.Size();
  }
  if (read != kValueSize * state.iterations()) {
    state.SkipWithError("bytes missing");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AttributeSetGet_Manager)->Unit(benchmark::kMicrosecond);

void BM_AttributeSetGet_RawLmdb(benchmark::State& state) {
  // The record exactly as the manager stores it, made before the timed region.
  MetadataTest::AttributeParts parts;
  const FileId kFile = parts.file.fileId;
  const LinkId kLink = parts.file.linkId;
  NullDataStreamWriter writer;
  const std::string value = Value();
  const SetAttributeHelper request(kLink, kFile, "user.bench", 0, 0, 0, std::nullopt,
                                   SetAttributeHelper::Interface{&parts.helper, &writer});
  const Tuple key = request.MakeKey(-2);
  const Tuple record = request.MakeValue(MetadataTest::Bytes(value), MutableBuffer());
  bench_support::ScratchDir dir;
  bench_support::RawLmdb lmdb(dir.Sub("raw"), true);
  const bench_support::RawLmdb::Pairs pairs = {{key.GetRange(), record.GetRange()}};
  uint64_t read = 0;
  for (auto _ : state) {
    lmdb.PutAll(pairs);
    lmdb.Scan(key.GetRange(), key.GetRange(), [&read](MemRange, MemRange found) { read += found.Size(); });
  }
  if (read != record.DataSize() * state.iterations()) {
    state.SkipWithError("bytes missing");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AttributeSetGet_RawLmdb)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
