// The data cache engine's data path against the plain file calls beneath it,
// in the same run, over the same bytes:
//   - a cached read of 4 KiB (one block) and of 1 MiB (256 blocks of 4 KiB)
//     through the engine, every block served from its page of the data file,
//     against one pread of as many bytes from a local file;
//   - a write of 4 KiB and of 1 MiB through the engine (into pages the blocks
//     already have, marked dirty), against one pwrite of as many bytes.
// The engine runs over the real page index on LMDB and the data file, its
// stage below the log store over the in-memory object store, as in the
// tests; the blocks are built before the timed loops. A read hands its
// blocks back in their buffers, as the engine gives them to its caller; the
// pread fills one buffer of as many bytes.
//
// The paired benchmarks run the engine and its baseline in turns within each
// iteration (the order alternating), so that the load of a shared machine
// falls on both alike, and report each side's mean and their ratio
// (engine ÷ baseline).
//
//   bench_DataCache
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "unit/DataCache/DataPathFixture.h"

namespace {

constexpr uint32_t kBlockBytes = 4096;
constexpr uint32_t kLargeBlocks = 256;  // 1 MiB of 4 KiB blocks

const FileId kFile(50, 1);

std::string Bytes(uint32_t index) { return std::string(kBlockBytes, static_cast<char>('a' + index % 26)); }

/// An engine with 1 MiB of the file cached, and a local file of the same
/// bytes; built once.
class Setup final : public datacache_test::DataPathFixture {
 public:
  Setup() {
    Options options;
    options.pages = 1024;
    OpenOverBackend(options);
    EnsureFile(kFile);
    for (uint32_t i = 0; i < kLargeBlocks; ++i) {
      blocks.push_back(datacache_test::TaggedBlock(i, Bytes(i), "tag-" + std::to_string(i)));
    }
    Write(kFile, blocks);
    const std::string path = (scratch_.Path() / "plain").string();
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    for (uint32_t i = 0; i < kLargeBlocks; ++i) {
      const std::string bytes = Bytes(i);
      if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(i) * kBlockBytes) !=
          static_cast<ssize_t>(bytes.size())) {
        fd = -1;
        return;
      }
    }
    buffer.resize(kLargeBlocks * kBlockBytes);
  }
  ~Setup() override {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  void TestBody() override {}

  /// Runs `reads` cached reads of `count` blocks inside one call of the
  /// engine's actor; false when a block did not come from its page.
  bool ReadCached(uint32_t count, int64_t reads) {
    bool served = true;
    InCache([&](BlockStore::Cache& cache) {
      for (int64_t i = 0; i < reads; ++i) {
        BlockStore::RetrieveRequest request(&cache, ReadOf(kFile, {0, count}, 0));
        const std::vector<BlockStore::Block> read = request.AwaitExecute();
        served = served && request.GetHitBlocks() == count && read.size() == count &&
                 read.back().buffer.Size() == kBlockBytes;
        benchmark::DoNotOptimize(read.data());
      }
    });
    return served;
  }
  bool Pread(uint32_t count, int64_t reads) {
    const size_t bytes = static_cast<size_t>(count) * kBlockBytes;
    bool read = true;
    for (int64_t i = 0; i < reads; ++i) {
      read = read && ::pread(fd, buffer.data(), bytes, 0) == static_cast<ssize_t>(bytes);
    }
    return read;
  }
  bool Pwrite(uint32_t count, int64_t writes) {
    const size_t bytes = static_cast<size_t>(count) * kBlockBytes;
    bool written = true;
    for (int64_t i = 0; i < writes; ++i) {
      written = written && ::pwrite(fd, buffer.data(), bytes, 0) == static_cast<ssize_t>(bytes);
    }
    return written;
  }
  bool WriteCached(uint32_t count, int64_t writes) {
    bool written = true;
    const std::vector<BlockStore::Block> run(blocks.begin(), blocks.begin() + count);
    InCache([&](BlockStore::Cache& cache) {
      for (int64_t i = 0; i < writes; ++i) {
        written = written && WriteInCache(cache, kFile, run, false).pagesWritten == count;
      }
    });
    return written;
  }

  std::vector<BlockStore::Block> blocks;
  int fd = -1;
  std::vector<char> buffer;

 private:
  TempDir scratch_;
};

std::unique_ptr<Setup>& SharedSlot() {
  static std::unique_ptr<Setup> setup;
  return setup;
}

Setup& Shared() {
  std::unique_ptr<Setup>& setup = SharedSlot();
  if (!setup) {
    setup = std::make_unique<Setup>();
  }
  return *setup;
}

// Each timed iteration is a batch of calls inside one actor call, so that
// the test thread's round trip to the actor is not what is measured; the
// engine works on the actor's thread, so wall time is what counts, on both
// sides.
constexpr int64_t kBatch = 64;

void BM_CachedRead(benchmark::State& state) {
  Setup& setup = Shared();
  const auto count = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    if (!setup.ReadCached(count, kBatch)) {
      state.SkipWithError("a block was not served from its page");
    }
  }
  state.SetBytesProcessed(state.iterations() * kBatch * count * kBlockBytes);
}
BENCHMARK(BM_CachedRead)->Arg(1)->Arg(kLargeBlocks)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Pread(benchmark::State& state) {
  Setup& setup = Shared();
  const auto bytes = static_cast<size_t>(state.range(0)) * kBlockBytes;
  for (auto _ : state) {
    for (int64_t i = 0; i < kBatch; ++i) {
      if (::pread(setup.fd, setup.buffer.data(), bytes, 0) != static_cast<ssize_t>(bytes)) {
        state.SkipWithError("short read");
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Pread)->Arg(1)->Arg(kLargeBlocks)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_CachedWrite(benchmark::State& state) {
  Setup& setup = Shared();
  const auto count = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    if (!setup.WriteCached(count, kBatch)) {
      state.SkipWithError("a block was not written");
    }
  }
  state.SetBytesProcessed(state.iterations() * kBatch * count * kBlockBytes);
}
BENCHMARK(BM_CachedWrite)->Arg(1)->Arg(kLargeBlocks)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Pwrite(benchmark::State& state) {
  Setup& setup = Shared();
  const auto bytes = static_cast<size_t>(state.range(0)) * kBlockBytes;
  for (auto _ : state) {
    for (int64_t i = 0; i < kBatch; ++i) {
      if (::pwrite(setup.fd, setup.buffer.data(), bytes, 0) != static_cast<ssize_t>(bytes)) {
        state.SkipWithError("short write");
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Pwrite)->Arg(1)->Arg(kLargeBlocks)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Engine and baseline in turns, each timed on its own.
void Paired(benchmark::State& state, const std::function<bool()>& engine, const std::function<bool()>& baseline) {
  using Clock = std::chrono::steady_clock;
  Clock::duration engineTime{};
  Clock::duration baselineTime{};
  bool engineFirst = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      const bool runEngine = (side == 0) == engineFirst;
      const Clock::time_point start = Clock::now();
      if (!(runEngine ? engine() : baseline())) {
        state.SkipWithError("a side failed");
        return;
      }
      (runEngine ? engineTime : baselineTime) += Clock::now() - start;
    }
    engineFirst = !engineFirst;
  }
  const double calls = static_cast<double>(state.iterations() * kBatch);
  const double engineUs = std::chrono::duration<double, std::micro>(engineTime).count() / calls;
  const double baselineUs = std::chrono::duration<double, std::micro>(baselineTime).count() / calls;
  state.counters["engine_us"] = engineUs;
  state.counters["baseline_us"] = baselineUs;
  state.counters["ratio"] = engineUs / baselineUs;
}

void BM_Paired_Read(benchmark::State& state) {
  Setup& setup = Shared();
  const auto count = static_cast<uint32_t>(state.range(0));
  Paired(
      state, [&] { return setup.ReadCached(count, kBatch); }, [&] { return setup.Pread(count, kBatch); });
}
BENCHMARK(BM_Paired_Read)->Arg(1)->Arg(kLargeBlocks)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Paired_Write(benchmark::State& state) {
  Setup& setup = Shared();
  const auto count = static_cast<uint32_t>(state.range(0));
  Paired(
      state, [&] { return setup.WriteCached(count, kBatch); }, [&] { return setup.Pwrite(count, kBatch); });
}
BENCHMARK(BM_Paired_Write)->Arg(1)->Arg(kLargeBlocks)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return bench_support::RunBenchmarks(argc, argv, [] { SharedSlot().reset(); });
}
