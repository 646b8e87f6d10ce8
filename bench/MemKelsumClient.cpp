// bench-links: KelsumClient FileSystemFacade Actors Common
// The in-memory kelsum client's link and unlink, each against the sum of
// its own steps' times in the same run: what the client adds around its
// steps (the order, the waits between them) is the difference.
//
//   StartToFirstRead   Start, then the first listing of the root through
//                      the facade: one item per link; step_ns is the sum
//                      of the start steps' own times (the profiler of each
//                      step) and of the listing's, ratio the whole over it
//   Stop               Stop of a started client: one item per unlink;
//                      step_ns is the sum of the times of its actor stops,
//                      ratio the whole over it
//
//   bench_MemKelsumClient
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Client/Kelsum/MemFileSystemClient.h"
#include "Common/Profile/Profiler.h"
#include "FileSystem/Facade/FileSystemAspects.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t Nanoseconds(Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
}

/// The total time of the client's profiled steps whose names match.
int64_t StepTotal(const std::string& pattern) {
  int64_t total = 0;
  for (const auto& [name, profiler] : ProfilerRegistry::Instance().FindMatching(pattern)) {
    total += profiler->GetTotal();
  }
  return total;
}

const char kStartSteps[] = "MemFileSystemClient::(SetProcessVersions|Create.*)";
const char kStopSteps[] = "MemFileSystemClient::Stop(Actor|PrincipalManager)";

struct Kelsum {
  Kelsum() {
    MemFileSystemClientSettings settings;
    settings.actorSystem = &system;
    settings.fileSystemName = "memfs";
    client = std::make_unique<MemFileSystemClient>(settings);
  }

  ActorSystem system{std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(4)};
  std::unique_ptr<MemFileSystemClient> client;
};

void BM_StartToFirstRead(benchmark::State& state) {
  SetProfilingEnabled(true);
  Kelsum kelsum;
  int64_t whole = 0;
  int64_t steps = 0;
  for (auto _ : state) {
    ProfilerRegistry::Instance().ResetAll();
    const Clock::time_point start = Clock::now();
    kelsum.client->Start({}, {});
    const Clock::time_point read = Clock::now();
    benchmark::DoNotOptimize(kelsum.client->GetFileSystemAspects()->ReadDir("/"));
    const Clock::time_point end = Clock::now();
    whole += Nanoseconds(end - start);
    steps += StepTotal(kStartSteps) + Nanoseconds(end - read);
    state.PauseTiming();
    kelsum.client->Stop();
    state.ResumeTiming();
  }
  SetProfilingEnabled(false);
  const auto count = static_cast<double>(state.iterations());
  state.counters["whole_ns"] = static_cast<double>(whole) / count;
  state.counters["step_ns"] = static_cast<double>(steps) / count;
  state.counters["ratio"] = steps != 0 ? static_cast<double>(whole) / static_cast<double>(steps) : 0;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StartToFirstRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_Stop(benchmark::State& state) {
  SetProfilingEnabled(true);
  Kelsum kelsum;
  int64_t whole = 0;
  int64_t steps = 0;
  for (auto _ : state) {
    state.PauseTiming();
    kelsum.client->Start({}, {});
    ProfilerRegistry::Instance().ResetAll();
    state.ResumeTiming();
    const Clock::time_point start = Clock::now();
    kelsum.client->Stop();
    whole += Nanoseconds(Clock::now() - start);
    steps += StepTotal(kStopSteps);
  }
  SetProfilingEnabled(false);
  const auto count = static_cast<double>(state.iterations());
  state.counters["whole_ns"] = static_cast<double>(whole) / count;
  state.counters["step_ns"] = static_cast<double>(steps) / count;
  state.counters["ratio"] = steps != 0 ? static_cast<double>(whole) / static_cast<double>(steps) : 0;
  state.SetItemsProcessed(state.iterations());
}
// Each stop needs a start outside the timed region; a fixed count keeps the run short.
BENCHMARK(BM_Stop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
