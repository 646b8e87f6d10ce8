// The S3 store against curl's own transfers of the same objects from the
// same S3 server (@20minutes/s3rver on 127.0.0.1), in the same run: a 4 MiB
// GET and PUT (the store signs, streams into and out of the caller's memory
// and completes an actor query; curl's easy interface signs with its own
// SigV4 and copies into the same kind of buffer); 1,000 small writes over 16
// connections (1,000 calls in flight at the store, 16 threads of curl); and
// what the scheduler adds to a call of the store.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstring>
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
#include "ObjectStore/ObjectStoreScheduler/ObjectSchedulerSettings.h"
#include "ObjectStore/ObjectStoreScheduler/ObjectStoreScheduler.h"
#include "ObjectStore/S3Store/AwsSdkManager.h"
#include "ObjectStore/S3Store/S3Store.h"
#include "CurlS3.h"
#include "S3rverPeer.h"
#include "SchedulerSettingsActor.h"

namespace {

constexpr size_t kLargeSize = 4 << 20;
constexpr size_t kSmallSize = 4096;
constexpr int kSmallObjects = 1000;
constexpr int kConnections = 16;
const std::string kBucket = "benchbucket";

using Settings = SchedulerSettingsActor;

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
    store =
        system.CreateActorOf(system.GetDispatcher(), "S3Store",
                             MakeS3StoreBuilder(provider, ObjectStoreConcurrency{kConnections / 2, kConnections / 2},
                                                StorageClass::Standard, std::nullopt, false));
    settings = system.CreateActorOf(system.GetDispatcher(), "Settings", [] { return new Settings({}); });
    scheduler = system.CreateActorOf(system.GetDispatcher(), "ObjectScheduler", [this] {
      return new ObjectStoreScheduler(kBucket, "", store, settings, nullptr,
                                      std::make_shared<ObjectStore::RetryOnlyRetriableErrors>(), 3600000, true,
                                      kLargeSize);
    });
    const std::string large(kLargeSize, 'L');
    const std::string small(kSmallSize, 's');
    CallExternal(0, store, &ObjectStore::PutObject, kBucket, std::string("large"),
                 MemRange(large.data(), large.size()), ObjectStoreRetryStrategy::NoRetry);
    CallExternal(0, store, &ObjectStore::PutObject, kBucket, std::string("small"),
                 MemRange(small.data(), small.size()), ObjectStoreRetryStrategy::NoRetry);
  }
  S3rverPeer peer;
  ActorSystem system;
  ActorRef store;
  ActorRef settings;
  ActorRef scheduler;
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

std::string Url(const std::string& key) {
  return "http://" + TheRuntime().peer.Endpoint() + "/" + kBucket + "/" + key;
}

// -- curl's own transfers ------------------------------------------------------

using bench_support::Easy;
using bench_support::Memory;

void BM_Get4MiB_CurlEasy(benchmark::State& state) {
  TheRuntime();
  std::vector<char> buffer(kLargeSize);
  Memory memory{buffer.data(), buffer.size(), 0};
  Easy easy;
  const std::string url = Url("large");
  for (auto _ : state) {
    if (!easy.Get(url, memory) || memory.used != kLargeSize) {
      state.SkipWithError("GET failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeSize));
}

void BM_Put4MiB_CurlEasy(benchmark::State& state) {
  TheRuntime();
  std::vector<char> data(kLargeSize, 'p');
  Memory memory{data.data(), data.size(), 0};
  Easy easy;
  const std::string url = Url("put-curl");
  for (auto _ : state) {
    if (!easy.Put(url, memory)) {
      state.SkipWithError("PUT failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeSize));
}

void BM_Put1000Small_CurlEasy16Threads(benchmark::State& state) {
  TheRuntime();
  std::vector<std::unique_ptr<Easy>> handles;
  for (int i = 0; i < kConnections; ++i) {
    handles.push_back(std::make_unique<Easy>());
  }
  std::vector<char> data(kSmallSize, 'q');
  for (auto _ : state) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kConnections; ++t) {
      threads.emplace_back([&, t] {
        Memory memory{data.data(), data.size(), 0};
        for (int i = t; i < kSmallObjects; i += kConnections) {
          if (!handles[t]->Put(Url("small-curl/" + std::to_string(i)), memory)) {
            ++failures;
          }
        }
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    if (failures != 0) {
      state.SkipWithError("PUT failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kSmallObjects);
}

// -- The store -----------------------------------------------------------------

MemRange ReadThrough(const ActorRef& target, const std::string& key, BasicMutableBuffer& buffer) {
  return CallExternal(0, target, &ObjectStore::GetObject, kBucket, key, &buffer, uint64_t{0}, GetObjectOptions());
}

void BM_Get4MiB_S3Store(benchmark::State& state) {
  Runtime& runtime = TheRuntime();
  std::vector<char> memory(kLargeSize);
  BasicMutableBuffer buffer(memory.data(), memory.size());
  for (auto _ : state) {
    if (ReadThrough(runtime.store, "large", buffer).Size() != kLargeSize) {
      state.SkipWithError("GET failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeSize));
}

void BM_Put4MiB_S3Store(benchmark::State& state) {
  Runtime& runtime = TheRuntime();
  const std::vector<char> data(kLargeSize, 'p');
  for (auto _ : state) {
    CallExternal(0, runtime.store, &ObjectStore::PutObject, kBucket, std::string("put-store"),
                 MemRange(data.data(), data.size()), ObjectStoreRetryStrategy::NoRetry);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeSize));
}

void BM_Put1000Small_S3Store16Connections(benchmark::State& state) {
  Runtime& runtime = TheRuntime();
  const std::vector<char> data(kSmallSize, 'q');
  std::vector<std::string> keys;
  for (int i = 0; i < kSmallObjects; ++i) {
    keys.push_back("small-store/" + std::to_string(i));
  }
  for (auto _ : state) {
    std::vector<std::future<void>> calls;
    calls.reserve(kSmallObjects);
    for (const std::string& key : keys) {
      calls.push_back(MakeExternalCall(0, runtime.store, &ObjectStore::PutObject, kBucket, key,
                                       MemRange(data.data(), data.size()), ObjectStoreRetryStrategy::NoRetry));
    }
    for (std::future<void>& call : calls) {
      call.get();
    }
  }
  state.SetItemsProcessed(state.iterations() * kSmallObjects);
}

void BM_GetSmall_S3Store(benchmark::State& state) {
  Runtime& runtime = TheRuntime();
  std::vector<char> memory(kSmallSize);
  BasicMutableBuffer buffer(memory.data(), memory.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(ReadThrough(runtime.store, "small", buffer));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_GetSmall_SchedulerOverS3Store(benchmark::State& state) {
  Runtime& runtime = TheRuntime();
  std::vector<char> memory(kSmallSize);
  BasicMutableBuffer buffer(memory.data(), memory.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(ReadThrough(runtime.scheduler, "small", buffer));
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Get4MiB_CurlEasy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Get4MiB_S3Store)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Put4MiB_CurlEasy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Put4MiB_S3Store)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Put1000Small_CurlEasy16Threads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Put1000Small_S3Store16Connections)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetSmall_S3Store)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GetSmall_SchedulerOverS3Store)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench_support::RunBenchmarks(argc, argv, [] { runtime.reset(); });
}
