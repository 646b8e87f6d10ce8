// Pinning through the whole client: the file-system actor of one client over
// its real chain (the client metadata store on LMDB synchronised with the hub
// for tests, the file store, the data cache and the S3 server of the tests)
// with its preload manager "Preloader", in the same run:
//
//   - the latency of a user's read of one cached block through the actor,
//     alone and while the pin preload of a tree that only the bucket holds
//     runs at the same time (its fetches travel at priority -5, at most 64
//     in flight, and should not slow the user's read much): once served from
//     the file store's memory cache, once with that cache off, so that every
//     read reaches the data cache, whose mailbox the pin's fetches queue in;
//   - the pin of that tree (the preload manager walking it through the actor
//     and pinning every block and the tree's metadata) against the data cache
//     fetching and pinning the very same blocks itself (the same requests, 64
//     in flight at the same priority, sent from an actor of the same system).
//
// Before each pin and each direct fetch, outside the timed region, every page
// of the tree is unpinned and dropped, so both read every block from the
// bucket. The reads are timed one by one (manual time); the check that a
// preload is running, and the restart of one that ended, lie outside the
// timed part on both sides.
//
// The tree holds --mib=<n> MiB (64 by default) in files of 1 MiB.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "BlockStore/CacheAdapter/CacheControl.h"
#include "BlockStore/Common/BlockRequests.h"
#include "BlockStore/Pipeline/MemCache/MemCacheBlockStore.h"
#include "DirectFetcher.h"
#include "FileStoreChain.h"
#include "FileSystem/Actor/FileSystemActorInterfaces.h"
#include "FileSystem/Preloader/PreloadFileSystem.h"
#include "FileSystem/Preloader/PreloadManager.h"
#include "FileSystemActorChain.h"

namespace {

using fs_test::FsClient;
using fs_test::kBlockSize;
using Path = boost::filesystem::path;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint32_t kPinFlags =
    BlockStore::GetRequest::kPrefetchRead | BlockStore::GetRequest::kFetchOnly | BlockStore::GetRequest::kPin;

uint64_t treeMiB = 64;

std::string RandomBytes(size_t size, uint64_t seed) {
  std::string bytes(size, '\0');
  std::mt19937_64 random(seed);
  for (char& byte : bytes) {
    byte = static_cast<char>(random());
  }
  return bytes;
}

class Runtime {
 public:
  Runtime() {
    if (!fs_.Ready()) {
      throw std::runtime_error("The S3 server did not start: run ./dev deps");
    }
    fs_test::FsClientOptions options;
    options.localSettings = {Config::Setting("DataCache.Size", static_cast<uint32_t>(2 * treeMiB + 64))};
    client_ = &fs_.AddClient(options);
    chain_test::FileStoreChain& chain = client_->Chain();
    manager_ = chain.System().CreateActorOf(
        chain.System().GetDispatcher(), "Preloader",
        MakePreloadManagerBuilder(client_->Actor(), chain.DataCache(), chain.MetaStore()));
    CallExternal(0, client_->Actor(), &FileSystemControl::InitPinningManager, ActorRefWeak(manager_));
    fetcher_ = chain.System().CreateActorOf(chain.System().GetDispatcher(), "Fetcher", [this] {
      fetcherActor_ = new bench_support::DirectFetcher();
      return fetcherActor_;
    });

    // The user's file: read whole once, so that its blocks are cached.
    hot_ = client_->WriteFile("/hot", RandomBytes(kMiB, 1));
    client_->CreateDir("/tree");
    const uint64_t files = treeMiB;
    for (uint64_t i = 0; i < files; ++i) {
      const FileHandle handle = client_->WriteFile("/tree/f" + std::to_string(i), RandomBytes(kMiB, i + 2));
      treeFiles_.push_back(handle.fileId);
    }
    client_->FlushAll();
    chain.FlushToStorage();
    // The requests the pin preloader makes of each block of the tree, with
    // the key it reads them with.
    const SecureString key = CallExternal(-5, client_->Actor(), &PreloadFileSystem::GetShareKey, LinkOf("/tree"));
    for (const FileId& file : treeFiles_) {
      for (uint64_t block = 0; block < kMiB / kBlockSize; ++block) {
        BlockStore::GetRequest request;
        request.id = BlockStore::ExtendedObjectId(file, BlockStore::ExtendedObjectId::kNoSnapshot);
        request.interval.first = block;
        request.interval.end = block + 1;
        request.key = key;
        request.flags = kPinFlags;
        requests_.push_back(request);
      }
    }
    Cold();
  }
  ~Runtime() {
    for (const ActorRef& actor : {fetcher_, manager_}) {
      client_->Chain().System().StopActor(actor, std::chrono::seconds(60));
    }
  }

  /// No pin and no page of the tree left, no preloader listed, the user's
  /// file cached again.
  void Cold() {
    if (CallExternal(0, client_->Actor(), &FileSystem::IsPinned, Path("/tree"))) {
      const size_t listed = Listed().size();
      CallExternal(0, client_->Actor(), &FileSystem::Unpin, Path("/tree"));
      AwaitSettled(listed + 1);
    }
    for (const FileId& file : treeFiles_) {
      CallExternal(0, client_->Chain().DataCache(), &BlockStore::CacheControl::Unpin, file);
    }
    client_->Chain().DropCaches(treeFiles_);
    CallExternal(0, manager_, &PreloadManagerBase::RemoveFinishedPreloaders);
    static_cast<void>(client_->ReadFile("/hot"));
  }
  /// Pins the cold tree and returns once its preload has ended; false when
  /// it did not fetch every block.
  bool Pin() {
    StartPin();
    const PreloaderInfo ended = AwaitSettled(1);
    return ended.state == PreloaderState::Completed && ended.totalFetches == requests_.size();
  }
  /// Starts the pin of the cold tree and returns at once.
  void StartPin() { CallExternal(0, client_->Actor(), &FileSystem::Pin, Path("/tree")); }
  /// Whether the manager lists a preloader that has ended (after Cold, the
  /// one preload started since).
  bool Ended() { return FindEnded().has_value(); }
  /// The data cache fetches and pins the tree's blocks itself; the number
  /// of requests that failed.
  uint64_t FetchDirectly() {
    uint64_t failed = 0;
    CallExternal(0, fetcher_, &callable_test::Runner::Run, std::function<void()>([&] {
                   failed = fetcherActor_->FetchAll(client_->Chain().DataCache(), requests_);
                 }));
    return failed;
  }
  /// One cached block of the user's file through the actor, as the user's
  /// thread reads it; the block changes with `i`.
  size_t ReadCached(uint64_t i) {
    std::string bytes(kBlockSize, '\0');
    BasicMutableBuffer buffer(bytes.data(), bytes.size());
    return CallExternal(0, client_->Actor(), &FileSystem::Read, FsClient::ContextOf(hot_), &buffer,
                        (i % (kMiB / kBlockSize)) * kBlockSize);
  }
  uint64_t TreeBytes() const { return requests_.size() * kBlockSize; }
  /// What the bucket has served so far.
  uint64_t BucketBytes() { return client_->Chain().BytesReadFromBucket(); }
  /// Switches the file store's memory cache on or off.
  void SetMemCache(bool enabled) {
    CallExternal(0, client_->Chain().FileStore(), &BlockStore::MemCacheControl::SetEnabled, enabled);
  }

 private:
  FileId LinkOf(const Path& path) {
    const FileHandle handle = client_->Open(path, 0);
    client_->Close(handle);
    return FileId(handle.linkId);
  }
  std::vector<PreloaderInfo> Listed() {
    return CallExternal(0, manager_, &PreloadManagerBase::GetPreloaders, PreloadGroup::Standard);
  }
  static bool IsFinal(const PreloaderInfo& info) {
    return info.state == PreloaderState::Completed || info.state == PreloaderState::Aborted;
  }
  std::optional<PreloaderInfo> FindEnded() {
    for (const PreloaderInfo& info : Listed()) {
      if (IsFinal(info)) {
        return info;
      }
    }
    return std::nullopt;
  }
  /// The last of at least `count` listed preloaders once all of them have
  /// ended; asks again after each answer, bounded by the number of asks,
  /// which grows with the tree.
  PreloaderInfo AwaitSettled(size_t count) {
    const uint64_t asks = 10'000'000 * std::max<uint64_t>(1, treeMiB / 64);
    for (uint64_t ask = 0; ask < asks; ++ask) {
      const std::vector<PreloaderInfo> infos = Listed();
      if (infos.size() >= count && std::all_of(infos.begin(), infos.end(), IsFinal)) {
        return infos.back();
      }
      client_->Probe();
    }
    throw std::runtime_error("the preloads never ended");
  }

  fs_test::FileSystemActorChain fs_;
  FsClient* client_ = nullptr;
  ActorRef manager_;
  ActorRef fetcher_;
  bench_support::DirectFetcher* fetcherActor_ = nullptr;
  FileHandle hot_;
  std::vector<FileId> treeFiles_;
  std::vector<BlockStore::GetRequest> requests_;
};

Runtime& TheRuntime() {
  static Runtime runtime;
  return runtime;
}

/// One cached read at a time, timed alone; `preload`: a pin preload of the
/// cold tree runs meanwhile, started again (untimed) whenever it has ended;
/// `memCache`: the file store's memory cache serves the reads, else the data
/// cache does.
void CachedReads(benchmark::State& state, bool preload, bool memCache) {
  Runtime& runtime = TheRuntime();
  runtime.SetMemCache(memCache);
  runtime.Cold();
  if (preload) {
    runtime.StartPin();
  }
  const uint64_t bucketBefore = runtime.BucketBytes();
  uint64_t i = 0;
  uint64_t restarts = 0;
  for (auto _ : state) {
    // The same check on both sides; only the preloading side acts on it.
    const bool ended = runtime.Ended();
    if (preload) {
      if (ended) {
        runtime.Cold();
        runtime.StartPin();
        ++restarts;
      }
    }
    const auto start = std::chrono::steady_clock::now();
    const size_t read = runtime.ReadCached(i++);
    const auto end = std::chrono::steady_clock::now();
    if (read != kBlockSize) {
      state.SkipWithError("a cached read came back short");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.counters["preloadRestarts"] = static_cast<double>(restarts);
  if (!preload) {
    // 0 when every read was a cache hit; the pin's fetches would count too.
    state.counters["bucketBytes"] = static_cast<double>(runtime.BucketBytes() - bucketBefore);
  }
  runtime.Cold();
  runtime.SetMemCache(true);
}

void BM_CachedReadAlone(benchmark::State& state) { CachedReads(state, false, true); }
void BM_CachedReadDuringPreload(benchmark::State& state) { CachedReads(state, true, true); }
void BM_DataCacheReadAlone(benchmark::State& state) { CachedReads(state, false, false); }
void BM_DataCacheReadDuringPreload(benchmark::State& state) { CachedReads(state, true, false); }

void BM_PinTreeThroughTheFileSystem(benchmark::State& state) {
  Runtime& runtime = TheRuntime();
  for (auto _ : state) {
    state.PauseTiming();
    runtime.Cold();
    state.ResumeTiming();
    if (!runtime.Pin()) {
      state.SkipWithError("the pin preload did not fetch every block");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * runtime.TreeBytes()));
}

void BM_DataCacheFetchesTheTreeItself(benchmark::State& state) {
  Runtime& runtime = TheRuntime();
  for (auto _ : state) {
    state.PauseTiming();
    runtime.Cold();
    state.ResumeTiming();
    if (runtime.FetchDirectly() != 0) {
      state.SkipWithError("a direct fetch failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * runtime.TreeBytes()));
}

BENCHMARK(BM_CachedReadAlone)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_CachedReadDuringPreload)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_DataCacheReadAlone)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_DataCacheReadDuringPreload)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_PinTreeThroughTheFileSystem)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DataCacheFetchesTheTreeItself)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--mib=", 0) == 0) {
      treeMiB = std::stoull(arg.substr(6));
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
