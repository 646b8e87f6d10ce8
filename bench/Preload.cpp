// A tree pinned into the data cache by the pin preloader (walking the tree
// through the file-system actor over a real metadata manager on LMDB, one
// block a request, at most 64 in flight), against the data cache fetching and
// pinning the very same blocks itself (the same requests, 64 in flight, sent
// from an actor of the same system), in the same run. Both read every block
// from the bucket of the S3 server of the tests: before each iteration, and
// outside the timed region, every page is unpinned and dropped.
//
// The tree is --files=<n> files of --blocks=<n> blocks of 64 KiB (16 and 16
// by default).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "BlockStore/CacheAdapter/CacheControl.h"
#include "BlockStore/Common/BlockRequests.h"
#include "DirectFetcher.h"
#include "FileStoreChain.h"
#include "FileSystem/Preloader/GetRequestPreloader.h"
#include "TempDir.h"
#include "unit/Preloader/PreloadTestSupport.h"

namespace {

constexpr uint64_t kBlock = 65536;
constexpr uint32_t kPinFlags =
    BlockStore::GetRequest::kPrefetchRead | BlockStore::GetRequest::kFetchOnly | BlockStore::GetRequest::kPin;

uint32_t fileCount = 16;
uint32_t blocksPerFile = 16;

class Runtime {
 public:
  Runtime() {
    chain_test::SetUpChainProcess(kBlock);
    peers_ = std::make_unique<chain_test::ChainPeers>();
    if (!peers_->Ready()) {
      throw std::runtime_error("The S3 server did not start: run ./dev deps");
    }
    tree_ = std::make_unique<PreloadTest::TreeKelsum>();
    chain_test::ChainOptions options;
    options.directory = dir_.Path() / "client";
    options.cacheSizeMiB = static_cast<uint32_t>(2 * fileCount * blocksPerFile * kBlock / 1048576 + 64);
    chain_ = std::make_unique<chain_test::FileStoreChain>(*peers_, options);
    ActorSystem& system = chain_->System();
    fileSystem_ = system.CreateActorOf(system.GetDispatcher(), "FileSystem",
                                       [this] { return new PreloadTest::TestFileSystem(*tree_); });
    ActorRef fileSystem = fileSystem_;
    ActorRef dataCache = chain_->DataCache();
    driver_ = system.CreateActorOf(system.GetDispatcher(), "Preloader", [this, fileSystem, dataCache] {
      driverActor_ = new PreloadTest::PreloadDriver(fileSystem, dataCache);
      return driverActor_;
    });
    fetcher_ = system.CreateActorOf(system.GetDispatcher(), "Fetcher", [this] {
      fetcherActor_ = new bench_support::DirectFetcher();
      return fetcherActor_;
    });

    root_ = tree_->Dir(PreloadTest::TreeKelsum::Root(), "tree");
    std::mt19937_64 random(44211);
    std::string bytes(blocksPerFile * kBlock, '\0');
    for (uint32_t f = 0; f < fileCount; ++f) {
      for (size_t i = 0; i + sizeof(uint64_t) <= bytes.size(); i += sizeof(uint64_t)) {
        const uint64_t word = random();
        std::memcpy(&bytes[i], &word, sizeof(word));
      }
      const PreloadTest::TreeEntry file = tree_->File(root_, "f" + std::to_string(f), bytes.size());
      const SecureString key = tree_->KeyOf(root_, file);
      chain_->Create(file.entry.fileId);
      chain_->Write(file.entry.fileId, 0, bytes, key);
      files_.push_back(file.entry.fileId);
      // The same requests the preloader makes of each block.
      for (uint32_t b = 0; b < blocksPerFile; ++b) {
        BlockStore::GetRequest request;
        request.id = BlockStore::ExtendedObjectId(file.entry.fileId, file.entry.snapshotId);
        request.interval.first = b;
        request.interval.end = b + 1;
        request.key = key;
        request.flags = kPinFlags;
        requests_.push_back(request);
      }
    }
    chain_->FlushToStorage();
  }
  ~Runtime() {
    for (const ActorRef& actor : {fetcher_, driver_, fileSystem_}) {
      chain_->System().StopActor(actor, std::chrono::seconds(60));
    }
  }

  /// Every page unpinned and dropped: the next fetches read the bucket.
  void Cold() {
    for (const FileId& file : files_) {
      CallExternal(0, chain_->DataCache(), &BlockStore::CacheControl::Unpin, file);
    }
    chain_->DropCaches(files_);
  }
  void Preload(benchmark::State& state) {
    PreloadTest::RunReport report;
    CallExternal(0, driver_, &callable_test::Runner::Run, std::function<void()>([&] {
                   report = driverActor_->RunPreloader(
                       [](const Preloader::Params& params) { return std::make_unique<PinPreloader>(params); },
                       PreloadType::Pin, root_, {});
                 }));
    if (report.info.totalFetches != requests_.size()) {
      state.SkipWithError("the preload did not fetch every block");
    }
  }
  void FetchDirectly(benchmark::State& state) {
    uint64_t failed = 0;
    CallExternal(0, fetcher_, &callable_test::Runner::Run,
                 std::function<void()>([&] { failed = fetcherActor_->FetchAll(chain_->DataCache(), requests_); }));
    if (failed != 0) {
      state.SkipWithError("a direct fetch failed");
    }
  }
  uint64_t Bytes() const { return requests_.size() * kBlock; }

 private:
  TempDir dir_;
  std::unique_ptr<chain_test::ChainPeers> peers_;
  std::unique_ptr<PreloadTest::TreeKelsum> tree_;
  std::unique_ptr<chain_test::FileStoreChain> chain_;
  ActorRef fileSystem_;
  ActorRef driver_;
  ActorRef fetcher_;
  PreloadTest::PreloadDriver* driverActor_ = nullptr;
  bench_support::DirectFetcher* fetcherActor_ = nullptr;
  PreloadTest::TreeEntry root_;
  std::vector<FileId> files_;
  std::vector<BlockStore::GetRequest> requests_;
};

Runtime& TheRuntime() {
  static Runtime runtime;
  return runtime;
}

void BM_PinPreloader(benchmark::State& state) {
  Runtime& runtime = TheRuntime();
  for (auto _ : state) {
    state.PauseTiming();
    runtime.Cold();
    state.ResumeTiming();
    runtime.Preload(state);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * runtime.Bytes()));
}

void BM_DataCacheFetchesItself(benchmark::State& state) {
  Runtime& runtime = TheRuntime();
  for (auto _ : state) {
    state.PauseTiming();
    runtime.Cold();
    state.ResumeTiming();
    runtime.FetchDirectly(state);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * runtime.Bytes()));
}

BENCHMARK(BM_PinPreloader)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DataCacheFetchesItself)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--files=", 0) == 0) {
      fileCount = static_cast<uint32_t>(std::stoul(arg.substr(8)));
    } else if (arg.rfind("--blocks=", 0) == 0) {
      blocksPerFile = static_cast<uint32_t>(std::stoul(arg.substr(9)));
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
