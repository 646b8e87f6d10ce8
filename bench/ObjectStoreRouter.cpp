// What the object-store router adds to a read, in the same run: 4 KiB GETs of
// one object from the S3 server of the tests (@20minutes/s3rver on
// 127.0.0.1) straight to an S3 store and through a router over S3 stores of
// the same server (the direct route: no remote cache is configured), one at a
// time and sixteen in flight at once, where a router that serialised its
// reads would fall behind the store. The router's health checks run on their
// real 500 ms timer meanwhile.
#include <benchmark/benchmark.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "BenchMain.h"
#include "Common/Buffers/MutableBuffer.h"
#include "ObjectStore/HttpStore/HttpStore.h"
#include "ObjectStore/ObjectStoreRouter/ObjectStoreRouter.h"
#include "ObjectStore/S3Store/AwsSdkManager.h"
#include "ObjectStore/S3Store/S3Store.h"
#include "S3rverPeer.h"
#include "UnservedConfigManager.h"

namespace {

constexpr size_t kSize = 4096;
constexpr int kInFlight = 16;
const std::string kBucket = "routerbench";

/// The HTTP stores' one question of the configuration manager.
class FileSystemSettings : public UnservedConfigManager {
 public:
  Config::SettingList RegisterObserver(const std::string& /*observer*/, const std::string& /*target*/) override {
    return {Config::Setting("FileSystem.ExternalFilesEnabled", uint32_t{1})};
  }
};

struct Runtime {
  Runtime()
      : peer(ORVIK_S3RVER_LAUNCHER, {kBucket}),
        system(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(
            DispatcherWorkerCount(std::thread::hardware_concurrency()))) {
    AwsSdkManager::InitApi();
    const ObjectStoreProviderConfig provider({{"provider", "aws"},
                                              {"region", "us-east-1"},
                                              {"endpoint", peer.Endpoint()},
                                              {"protocol", "http"},
                                              {"accessKeyId", S3rverPeer::kAccessKeyId},
                                              {"secretKey", S3rverPeer::kSecretKey}});
    const ObjectStoreConcurrency concurrency{kInFlight, kInFlight};
    store =
        system.CreateActorOf(system.GetDispatcher(), "S3Store",
                             MakeS3StoreBuilder(provider, concurrency, StorageClass::Standard, std::nullopt, false));
    settings = system.CreateActorOf(system.GetDispatcher(), "Settings", [] { return new FileSystemSettings(); });
    ObjectStoreFactory objects = [provider, concurrency](const std::optional<RemoteCacheConfiguration>& cache) {
      return MakeS3StoreBuilder(provider, concurrency, StorageClass::Standard, cache, false);
    };
    HttpStoreFactory http = [this](const std::optional<RemoteCacheConfiguration>& cache) -> ActorBuilder {
      return [this, cache] {
        return new HttpStore(ObjectStoreConcurrency{4, 4}, HttpClientParams{}, cache, settings);
      };
    };
    router = system.CreateActorOf(system.GetDispatcher(), "ObjectStore", [objects, http] {
      return new ObjectStoreRouter(objects, http, std::nullopt, kBucket, "", 500);
    });
    const std::string data(kSize, 'r');
    CallExternal(0, store, &ObjectStore::PutObject, kBucket, std::string("block"),
                 MemRange(data.data(), data.size()), ObjectStoreRetryStrategy::NoRetry);
  }
  S3rverPeer peer;
  ActorSystem system;
  ActorRef store;
  ActorRef settings;
  ActorRef router;
};

// Made by the first benchmark that needs it and torn down after the last,
// before the process ends: its actors' threads, still running at the exit,
// would meet the process's statics as they are destroyed.
std::unique_ptr<Runtime> runtime;

Runtime& TheRuntime() {
  if (runtime == nullptr) {
    runtime = std::make_unique<Runtime>();
  }
  return *runtime;
}

/// `count` reads of the block at once through `stage`, each into its own
/// buffer; false when one failed or came back short.
bool ReadAtOnce(const ActorRef& stage, std::vector<std::vector<char>>& memories) {
  std::vector<BasicMutableBuffer> buffers;
  buffers.reserve(memories.size());
  for (std::vector<char>& memory : memories) {
    buffers.emplace_back(memory.data(), memory.size());
  }
  std::vector<std::future<MemRange>> reads;
  reads.reserve(buffers.size());
  for (BasicMutableBuffer& buffer : buffers) {
    reads.push_back(MakeExternalCall(0, stage, &ObjectStore::GetObject, kBucket, std::string("block"), &buffer,
                                     uint64_t{0}, GetObjectOptions()));
  }
  bool complete = true;
  for (std::future<MemRange>& read : reads) {
    try {
      complete = read.get().Size() == kSize && complete;
    } catch (const std::exception&) {
      complete = false;
    }
  }
  return complete;
}

void GetOneAtATime(benchmark::State& state, const ActorRef& stage) {
  std::vector<std::vector<char>> memories(1, std::vector<char>(kSize));
  for (auto _ : state) {
    if (!ReadAtOnce(stage, memories)) {
      state.SkipWithError("GET failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void GetInFlight(benchmark::State& state, const ActorRef& stage) {
  std::vector<std::vector<char>> memories(kInFlight, std::vector<char>(kSize));
  for (auto _ : state) {
    if (!ReadAtOnce(stage, memories)) {
      state.SkipWithError("GET failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kInFlight);
}

void BM_Get4KiB_S3Store(benchmark::State& state) { GetOneAtATime(state, TheRuntime().store); }
void BM_Get4KiB_RouterOverS3Stores(benchmark::State& state) { GetOneAtATime(state, TheRuntime().router); }
void BM_Get4KiB16InFlight_S3Store(benchmark::State& state) { GetInFlight(state, TheRuntime().store); }
void BM_Get4KiB16InFlight_RouterOverS3Stores(benchmark::State& state) { GetInFlight(state, TheRuntime().router); }

BENCHMARK(BM_Get4KiB_S3Store)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Get4KiB_RouterOverS3Stores)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Get4KiB16InFlight_S3Store)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Get4KiB16InFlight_RouterOverS3Stores)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench_support::RunBenchmarks(argc, argv, [] { runtime.reset(); });
}
