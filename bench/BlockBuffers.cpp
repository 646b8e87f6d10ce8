// bench-links: BlockStoreCommon
// Pooled block buffers against plain heap allocations of the same size, one
// taken and given back per iteration as the block stages do in steady state:
// the pool should hand out released storage without reaching the allocator.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "BlockStore/Common/BlockBuffer.h"

namespace {

constexpr size_t kDataSize = 1 << 20;

void BM_PooledBlockBuffer(benchmark::State& state) {
  BlockStore::BlockBuffer::SetBlockDataSize(kDataSize);
  for (auto _ : state) {
    BlockStore::BlockBuffer buffer(kDataSize);
    buffer.Data()[0] = 1;
    benchmark::DoNotOptimize(buffer.Data());
  }
}

// The baseline: the same bytes (data and aux area) from the heap, with the
// same work on them: a buffer's new storage has its aux area zeroed.
void BM_HeapBuffer(benchmark::State& state) {
  for (auto _ : state) {
    std::unique_ptr<char[]> raw(new char[kDataSize + BlockStore::BlockBuffer::kAuxBufferSize]);
    std::memset(raw.get(), 0, BlockStore::BlockBuffer::kAuxBufferSize);
    raw[BlockStore::BlockBuffer::kAuxBufferSize] = 1;
    benchmark::DoNotOptimize(raw.get());
  }
}

BENCHMARK(BM_PooledBlockBuffer)->Threads(1)->Threads(4)->Threads(8);
BENCHMARK(BM_HeapBuffer)->Threads(1)->Threads(4)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
