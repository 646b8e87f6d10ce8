// A file written and read sequentially, 1 MiB per call, through the
// file-store actor over a client's whole block path (prefetcher, memory
// cache, compressor, crypto store, data cache, log store, scheduler, router,
// S3 store against s3rver on 127.0.0.1, metadata at the hub for tests),
// against pwrite and pread of the same bytes on a local file, in the same
// run. Reads come cold (the memory cache and the data cache emptied: from
// the bucket), warm (the memory cache emptied: from the data cache) and hot
// (from the memory cache). The bytes are random, so that nothing compresses;
// the file, its bytes and the caches' state are prepared outside the timed
// region.
//
// The size is --file_mib=<MiB> (16 by default, which keeps the brief run of
// ./dev test to seconds); the documented run is
//   build/bench/bench_FileStore --file_mib=1024
// (it needs about 3 GiB of disk for the bucket, the data cache and the local
// file).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "BenchSupport.h"
#include "BlockStore/CacheAdapter/CacheControl.h"
#include "Common/Buffers/MutableBuffer.h"
#include "BlockStore/Pipeline/MemCache/MemCacheBlockStore.h"
#include "BlockStore/Pipeline/Prefetching/PrefetchTypes.h"
#include "FileStore/FileStoreBase.h"
#include "FileStore/FileStoreTypes.h"
#include "FileStoreChain.h"
#include "Metadata/FileNodeManager.h"
#include "Platform/SecureString.h"

namespace {

constexpr uint64_t kMiB = 1048576;
/// The block size and the size of every read and write call.
constexpr uint64_t kChunk = kMiB;
const FileId kFile(700, 1);
const SecureString kKey(32, 'k');

uint64_t fileMiB = 16;

uint64_t FileSize() { return fileMiB * kMiB; }

/// The chain with the file written and stored in the bucket, and the same
/// bytes in a local file; built on first use and kept for the whole run.
class Runtime {
 public:
  Runtime() {
    chain_test::SetUpChainProcess(kChunk);
    peers_ = std::make_unique<chain_test::ChainPeers>();
    if (!peers_->Ready()) {
      throw std::runtime_error("The S3 server did not start: run ./dev deps");
    }
    boost::filesystem::create_directories(dir_.Sub("client"));
    chain_test::ChainOptions options;
    options.node = 1;
    options.directory = dir_.Sub("client");
    // Both caches hold the whole file, so that warm and hot reads are served
    // where they say.
    options.cacheSizeMiB = static_cast<uint32_t>(2 * fileMiB + 64);
    options.settings = {Config::Setting("FileStore.MemCacheSize", uint64_t{(fileMiB + 64) * kMiB})};
    chain_ = std::make_unique<chain_test::FileStoreChain>(*peers_, options);
    bytes_.resize(FileSize());
    std::mt19937_64 random(35103);
    for (size_t i = 0; i + sizeof(uint64_t) <= bytes_.size(); i += sizeof(uint64_t)) {
      const uint64_t word = random();
      std::memcpy(&bytes_[i], &word, sizeof(word));
    }
    chain_->Create(kFile);
    WriteThroughFileStore();
    chain_->FlushToStorage();
    localPath_ = dir_.Sub("local.bin").string();
    local_ = ::open(localPath_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (local_ < 0) {
      throw std::runtime_error("Cannot create the local file " + localPath_);
    }
    PwriteLocal();
    buffer_ = std::make_unique<MutableBuffer>(kChunk);
  }
  ~Runtime() {
    if (local_ >= 0) {
      ::close(local_);
    }
    chain_.reset();
    peers_.reset();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void WriteThroughFileStore() {
    const ActorRef& store = chain_->FileStore();
    for (uint64_t offset = 0; offset < bytes_.size(); offset += kChunk) {
      CallExternal(0, store, &FileStore::FileStoreBase::Put, kFile, MemRange(&bytes_[offset], kChunk), offset, kKey,
                   FileStore::RequestOptions());
    }
  }

  /// The whole file, call after call into one buffer; false when a call
  /// answered other bytes than were written.
  bool ReadThroughFileStore(bool check) {
    const ActorRef& store = chain_->FileStore();
    for (uint64_t offset = 0; offset < bytes_.size(); offset += kChunk) {
      BasicMutableBuffer buffer(buffer_->Data(), kChunk);
      const MemRange read = CallExternal(0, store, &FileStore::FileStoreBase::Get, kFile, &buffer, offset, kKey,
                                         FileStore::RequestOptions());
      if (read.Size() != kChunk || (check && std::memcmp(read.Data(), &bytes_[offset], kChunk) != 0)) {
        return false;
      }
      benchmark::DoNotOptimize(read.Data());
    }
    return true;
  }

  void PwriteLocal() {
    for (uint64_t offset = 0; offset < bytes_.size(); offset += kChunk) {
      if (::pwrite(local_, &bytes_[offset], kChunk, static_cast<off_t>(offset)) != static_cast<ssize_t>(kChunk)) {
        throw std::runtime_error("pwrite failed");
      }
    }
  }

  bool PreadLocal() {
    for (uint64_t offset = 0; offset < bytes_.size(); offset += kChunk) {
      if (::pread(local_, buffer_->Data(), kChunk, static_cast<off_t>(offset)) != static_cast<ssize_t>(kChunk)) {
        return false;
      }
      benchmark::DoNotOptimize(buffer_->Data());
    }
    return true;
  }

  /// The memory cache forgets the file: the next reads come from the data
  /// cache.
  void EmptyMemoryCache() { chain_->ForgetFiles({kFile}); }
  /// Both caches forget the file (its pages are all written back): the next
  /// reads come from the bucket.
  void EmptyCaches() { chain_->DropCaches({kFile}); }
  void FlushToStorage() { chain_->FlushToStorage(); }
  uint64_t BytesReadFromBucket() { return chain_->BytesReadFromBucket(); }
  /// Blocks the prefetcher has read ahead, and blocks reads found in the
  /// memory cache, so far.
  uint64_t Prefetches() {
    return CallExternal(0, chain_->FileStore(), &BlockStore::PrefetcherControl::GetPerformance).totalPrefetches;
  }
  uint32_t PrefetchLimit() {
    return CallExternal(0, chain_->FileStore(), &BlockStore::PrefetcherControl::GetPerformance).maxIos;
  }
  uint64_t MemoryHits() {
    return CallExternal(0, chain_->FileStore(), &BlockStore::MemCacheControl::GetPerformance).hitBlocks;
  }

 private:
  bench_support::ScratchDir dir_;
  std::unique_ptr<chain_test::ChainPeers> peers_;
  std::unique_ptr<chain_test::FileStoreChain> chain_;
  std::string bytes_;
  std::string localPath_;
  int local_ = -1;
  std::unique_ptr<MutableBuffer> buffer_;
};

Runtime& Shared() {
  static Runtime runtime;
  return runtime;
}

void Count(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileSize()));
  state.counters["file_MiB"] = static_cast<double>(fileMiB);
}

/// Per read of the whole file: MiB from the bucket, blocks read ahead by
/// the prefetcher, blocks found in the memory cache.
class SourceCounters {
 public:
  explicit SourceCounters(Runtime& runtime)
      : runtime_(runtime),
        bucket_(runtime.BytesReadFromBucket()),
        prefetches_(runtime.Prefetches()),
        hits_(runtime.MemoryHits()) {}
  void Report(benchmark::State& state) {
    const auto per = [&state](uint64_t value) {
      return static_cast<double>(value) / static_cast<double>(state.iterations());
    };
    state.counters["bucket_MiB_per_read"] = per(runtime_.BytesReadFromBucket() - bucket_) / kMiB;
    state.counters["prefetched_per_read"] = per(runtime_.Prefetches() - prefetches_);
    state.counters["memory_hits_per_read"] = per(runtime_.MemoryHits() - hits_);
    state.counters["prefetch_limit"] = runtime_.PrefetchLimit();
  }

 private:
  Runtime& runtime_;
  uint64_t bucket_;
  uint64_t prefetches_;
  uint64_t hits_;
};

void BM_FileStoreWrite(benchmark::State& state) {
  Runtime& runtime = Shared();
  for (auto _ : state) {
    runtime.WriteThroughFileStore();
    // Written back outside the timed region, so that dirty pages do not pile
    // up over the iterations.
    state.PauseTiming();
    runtime.FlushToStorage();
    state.ResumeTiming();
  }
  Count(state);
}

void BM_LocalPwrite(benchmark::State& state) {
  Runtime& runtime = Shared();
  // The file's pages are in the page cache before the timed region, as the
  // data cache's are for the file store's write.
  runtime.PwriteLocal();
  for (auto _ : state) {
    runtime.PwriteLocal();
  }
  Count(state);
}

void BM_FileStoreReadCold(benchmark::State& state) {
  Runtime& runtime = Shared();
  SourceCounters sources(runtime);
  for (auto _ : state) {
    state.PauseTiming();
    runtime.EmptyCaches();
    state.ResumeTiming();
    if (!runtime.ReadThroughFileStore(false)) {
      state.SkipWithError("the file store answered a short read");
      return;
    }
  }
  Count(state);
  sources.Report(state);
}

void BM_FileStoreReadWarm(benchmark::State& state) {
  Runtime& runtime = Shared();
  if (!runtime.ReadThroughFileStore(true)) {
    state.SkipWithError("the file store answered other bytes than were written");
    return;
  }
  SourceCounters sources(runtime);
  for (auto _ : state) {
    state.PauseTiming();
    runtime.EmptyMemoryCache();
    state.ResumeTiming();
    if (!runtime.ReadThroughFileStore(false)) {
      state.SkipWithError("the file store answered a short read");
      return;
    }
  }
  Count(state);
  sources.Report(state);
}

void BM_FileStoreReadHot(benchmark::State& state) {
  Runtime& runtime = Shared();
  if (!runtime.ReadThroughFileStore(true)) {
    state.SkipWithError("the file store answered other bytes than were written");
    return;
  }
  SourceCounters sources(runtime);
  for (auto _ : state) {
    if (!runtime.ReadThroughFileStore(false)) {
      state.SkipWithError("the file store answered a short read");
      return;
    }
  }
  Count(state);
  sources.Report(state);
}

void BM_LocalPread(benchmark::State& state) {
  Runtime& runtime = Shared();
  // Read once before the timed region, as the warm and hot reads are: the
  // local file comes from the page cache.
  if (!runtime.PreadLocal()) {
    state.SkipWithError("short pread");
    return;
  }
  for (auto _ : state) {
    if (!runtime.PreadLocal()) {
      state.SkipWithError("short pread");
      return;
    }
  }
  Count(state);
}

BENCHMARK(BM_FileStoreWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LocalPwrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileStoreReadCold)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileStoreReadWarm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileStoreReadHot)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LocalPread)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench_support::RunWithMiBOption(argc, argv, "file_mib", fileMiB); }
