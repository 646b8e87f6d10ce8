// What the object-store scheduler adds to a call: the same object reads and
// writes awaited by one actor, straight from a store actor and through the
// scheduler in front of it (throttler, retry loop, counters, connection
// state). Both sides do the same store work on the same memory.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallableActor.h"
#include "Actors/Mailbox.h"
#include "Actors/ResumableActorHostBase.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "BenchMain.h"
#include "Common/Buffers/MutableBuffer.h"
#include "ObjectStore/ObjectStoreScheduler/ObjectStoreScheduler.h"
#include "SchedulerSettingsActor.h"

namespace {

// The stored object, the read buffer and the written payload all have this size, so a read fills
// its buffer exactly.
constexpr uint64_t kObjectSize = 4096;
// One call from the benchmark thread carries this many awaited calls, which spreads the cost of
// entering the actor system: 50 us per entry would add 50 ns to each call.
constexpr int kCallsPerBatch = 1000;

using Settings = SchedulerSettingsActor;

/// Holds one object and copies it into every reader's buffer.
class Store : public CallableActor<ObjectStore> {
 public:
  Type GetType() const override { return Type::Memory; }
  std::string ConstructBucketName(std::string prefix, std::string kelsumId) const override {
    return prefix + kelsumId;
  }
  bool BucketExists(const std::string&, const std::string&) override { return true; }
  void CreateBucket(const std::string&, const std::string&) override {}
  void EmptyBucket(const std::string&) override {}
  void DeleteBucket(const std::string&, const std::string&) override {}
  MemRange GetObject(const std::string&, const std::string&, BasicMutableBuffer* buffer, uint64_t,
                     GetObjectOptions) override {
    return buffer->Copy(MemRange(object_.data(), object_.size()));
  }
  // Touches the last byte (index 4095 of 4096) and keeps nothing, so writes never change what
  // reads return. An empty range would make the index wrap below zero.
  void PutObject(const std::string&, const std::string&, MemRange data, ObjectStoreRetryStrategy) override {
    benchmark::DoNotOptimize(data.Data()[data.Size() - 1]);
  }
  ObjectInfo HeadObject(const std::string&, const std::string& key) override {
    return ObjectInfo{key, 0, object_.size()};
  }
  void DeleteObject(const std::string&, const std::string&) override {}
  std::vector<ObjectInfo> ListObjects(const std::string&, const std::string&, ListObjectsContext*) override {
    return {};
  }

 private:
  std::string object_ = std::string(kObjectSize, 'o');
};

// Lets the benchmark thread hand arbitrary work to an actor, because AwaitCall needs a resumable
// actor as its caller.
class Driver {
 public:
  virtual ~Driver() = default;
  virtual void Run(std::function<void()> work) = 0;
};

class DriverActor : public CallableActor<Driver> {
 public:
  void Run(std::function<void()> work) override { work(); }
};

// The system is declared before the refs, so it is built before the constructor uses it and
// destroyed after they are gone.
struct Runtime {
  Runtime()
      : system(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(
            DispatcherWorkerCount(std::thread::hardware_concurrency()))) {
    store = system.CreateActorOf(system.GetDispatcher(), "Store", [] { return new Store(); });
    settings = system.CreateActorOf(system.GetDispatcher(), "Settings", [] { return new Settings({}); });
    // The builder reads `store` and `settings` through `this`, so both must be assigned before
    // this point.
    scheduler = system.CreateActorOf(system.GetDispatcher(), "ObjectScheduler", [this] {
      return new ObjectStoreScheduler("bucket", "prefix", store, settings, nullptr,
                                      std::make_shared<ObjectStore::RetryOnlyRetriableErrors>(), 3600000, true,
                                      kObjectSize);
    });
    driver = system.CreateActorOf(system.GetDispatcher(), "Driver", [] { return new DriverActor(); });
  }
  ActorSystem system;
  ActorRef store;
  ActorRef settings;
  ActorRef scheduler;
  ActorRef driver;
};

// Made by the first benchmark that needs it and torn down after the last,
// before the process ends: its actors' threads, still running at the exit,
// would meet the process's statics as they are destroyed.
std::unique_ptr<Runtime> runtime;

// The null check takes no lock, so the first call must not race another; none of the benchmarks
// here asks for several threads.
Runtime& TheRuntime() {
  if (runtime == nullptr) {
    runtime = std::make_unique<Runtime>();
  }
  return *runtime;
}

using Read = MemRange (ObjectStore::*)(const std::string&, const std::string&, BasicMutableBuffer*, uint64_t,
                                       GetObjectOptions);

// The member pointer selects the actor that is called, so both sides run the identical loop.
void Reads(benchmark::State& state, ActorRef Runtime::*target) {
  Runtime& runtime = TheRuntime();
  const ActorRef& callee = runtime.*target;
  // One buffer serves every read, which works because each call is awaited before the next begins.
  std::vector<char> memory(kObjectSize);
  BasicMutableBuffer buffer(memory.data(), memory.size());
  const std::string bucket = "bucket";
  const std::string key = "key";
  for (auto _ : state) {
    // The work captures this function's locals by reference, so they must outlive its run on the
    // driver.
    CallExternal(
        0, runtime.driver, &Driver::Run, std::function<void()>([&] {
          // Looked up inside the work, where the driver is the running actor; the benchmark thread
          // is not one.
          ResumableActor& caller = *ResumableActorHostBase::currentActor;
          for (int i = 0; i < kCallsPerBatch; ++i) {
            benchmark::DoNotOptimize(AwaitCall(caller, 0, callee, static_cast<Read>(&ObjectStore::GetObject), bucket,
                                               key, &buffer, uint64_t{0}, GetObjectOptions{}));
          }
        }));
  }
  state.SetItemsProcessed(state.iterations() * kCallsPerBatch);
  // The cast keeps the product signed: 10 iterations give 10,000 items and 40,960,000 bytes.
  state.SetBytesProcessed(state.iterations() * kCallsPerBatch * static_cast<int64_t>(kObjectSize));
}

void Writes(benchmark::State& state, ActorRef Runtime::*target) {
  Runtime& runtime = TheRuntime();
  const ActorRef& callee = runtime.*target;
  // Every call passes a range pointing into this string, so it has to live until the last await
  // returns.
  const std::string data(kObjectSize, 'd');
  const std::string bucket = "bucket";
  const std::string key = "key";
  for (auto _ : state) {
    CallExternal(0, runtime.driver, &Driver::Run, std::function<void()>([&] {
                   ResumableActor& caller = *ResumableActorHostBase::currentActor;
                   for (int i = 0; i < kCallsPerBatch; ++i) {
                     // The store ignores the retry strategy, so it can only matter on the
                     // scheduler's side.
                     AwaitCall(caller, 0, callee, &ObjectStore::PutObject, bucket, key,
                               MemRange(data.data(), data.size()), ObjectStoreRetryStrategy::RetryWithTimeout);
                   }
                 }));
  }
  state.SetItemsProcessed(state.iterations() * kCallsPerBatch);
}

// The scheduler's cost is the difference within a pair: batches of 2 ms and 3 ms would mean 1 us
// more per call.
void BM_GetObjectFromTheStore(benchmark::State& state) { Reads(state, &Runtime::store); }
void BM_GetObjectThroughTheScheduler(benchmark::State& state) { Reads(state, &Runtime::scheduler); }
void BM_PutObjectToTheStore(benchmark::State& state) { Writes(state, &Runtime::store); }
void BM_PutObjectThroughTheScheduler(benchmark::State& state) { Writes(state, &Runtime::scheduler); }

// Wall time is needed because the work runs on dispatcher threads while the benchmark thread
// waits, and its own CPU time would miss it.
BENCHMARK(BM_GetObjectFromTheStore)->UseRealTime();
BENCHMARK(BM_GetObjectThroughTheScheduler)->UseRealTime();
BENCHMARK(BM_PutObjectToTheStore)->UseRealTime();
BENCHMARK(BM_PutObjectThroughTheScheduler)->UseRealTime();

}  // namespace

// If a filter ran no benchmark, `runtime` is still null and the reset does nothing.
int main(int argc, char** argv) {
  return bench_support::RunBenchmarks(argc, argv, [] { runtime.reset(); });
}
