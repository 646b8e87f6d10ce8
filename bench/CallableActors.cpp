// Costs of calling callable actors: a typed method call answered through a
// future (awaited by a resumable actor, and blocked on by an outside thread),
// and a fan-out of pieces of work over the workers of the worker pool.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "BenchMain.h"
#include "BenchSupport.h"
#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallAsync.h"
#include "Actors/CallableActor.h"
#include "Actors/Mailbox.h"
#include "Actors/ResumableActorHostBase.h"
#include "Actors/ThreadPoolDispatcher.h"

namespace {

class Counter {
 public:
  virtual ~Counter() = default;
  virtual int64_t Add(int64_t amount) = 0;
};

class CounterActor : public CallableActor<Counter> {
 public:
  int64_t Add(int64_t amount) override { return total_ += amount; }

 private:
  int64_t total_ = 0;
};

/// Runs a benchmark's inner loop inside an actor's call, where it may await.
class Driver {
 public:
  virtual ~Driver() = default;
  virtual void Run(std::function<void()> work) = 0;
};

class DriverActor : public CallableActor<Driver> {
 public:
  void Run(std::function<void()> work) override { work(); }
};

/// One actor system for all benchmarks, sized like the client's.
struct Runtime {
  Runtime()
      : system(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(
            DispatcherWorkerCount(bench_support::UsableCpus()))) {
    counter = system.CreateActorOf(system.GetDispatcher(), "Counter", [] { return new CounterActor(); });
    driver = system.CreateActorOf(system.GetDispatcher(), "Driver", [] { return new DriverActor(); });
  }
  ActorSystem system;
  ActorRef counter;
  ActorRef driver;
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

// A resumable actor awaits one typed call after another: each is a query to
// the callable actor, answered through the caller's future.
void BM_AwaitCallThroughCallableActor(benchmark::State& state) {
  Runtime& runtime = TheRuntime();
  constexpr int kCallsPerBatch = 1000;
  for (auto _ : state) {
    CallExternal(0, runtime.driver, &Driver::Run, std::function<void()>([&runtime] {
                   ResumableActor& caller = *ResumableActorHostBase::currentActor;
                   for (int i = 0; i < kCallsPerBatch; ++i) {
                     benchmark::DoNotOptimize(AwaitCall(caller, 0, runtime.counter, &Counter::Add, int64_t{1}));
                   }
                 }));
  }
  state.SetItemsProcessed(state.iterations() * kCallsPerBatch);
}
BENCHMARK(BM_AwaitCallThroughCallableActor)->UseRealTime();

// A thread outside the actors blocks on each answer (a std::future).
void BM_CallExternalThroughCallableActor(benchmark::State& state) {
  Runtime& runtime = TheRuntime();
  for (auto _ : state) {
    benchmark::DoNotOptimize(CallExternal(0, runtime.counter, &Counter::Add, int64_t{1}));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CallExternalThroughCallableActor)->UseRealTime();

// One actor posts a piece of work per worker to the worker pool and awaits
// them all; each piece spins for the given number of microseconds.
void BM_WorkerPoolFanOut(benchmark::State& state) {
  Runtime& runtime = TheRuntime();
  const int pieces = static_cast<int>(state.range(0));
  const auto spin = std::chrono::microseconds(state.range(1));
  const auto fanOut = [&runtime, pieces, spin] {
    ResumableActor& caller = *ResumableActorHostBase::currentActor;
    std::vector<FutureMessageRef> futures;
    futures.reserve(static_cast<size_t>(pieces));
    for (int i = 0; i < pieces; ++i) {
      futures.push_back(PostAsyncFunction<bool>(runtime.system, [spin] {
        const auto until = std::chrono::steady_clock::now() + spin;
        while (std::chrono::steady_clock::now() < until) {
        }
        return true;
      }));
    }
    AwaitAllFutures(caller, futures.begin(), futures.end());
    for (const FutureMessageRef& future : futures) {
      benchmark::DoNotOptimize(std::static_pointer_cast<Future<bool>>(future)->Get(caller));
    }
  };
  // Warm up: the pool grows to `pieces` workers once.
  CallExternal(0, runtime.driver, &Driver::Run, std::function<void()>(fanOut));
  for (auto _ : state) {
    CallExternal(0, runtime.driver, &Driver::Run, std::function<void()>(fanOut));
  }
  state.SetItemsProcessed(state.iterations() * pieces);
}
BENCHMARK(BM_WorkerPoolFanOut)
    ->Args({static_cast<int64_t>(DispatcherWorkerCount(bench_support::UsableCpus())), 0})
    ->Args({static_cast<int64_t>(DispatcherWorkerCount(bench_support::UsableCpus())), 50})
    ->Args({64, 0})
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench_support::RunBenchmarks(argc, argv, [] { runtime.reset(); });
}
