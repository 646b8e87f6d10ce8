// bench-links: FileSystemClient MetaStoreBuilder
// The user activity record's common path against its floor, in the same run:
//
//   Touch/WithinThreshold       UserActivityRecorder::Touch while the last write is
//                               less than a threshold ago: the debug switch,
//                               one reading of the system clock and one
//                               comparison; nothing is written.
//   Baseline/ClockAndCompare    the same reading through the same time
//                               source, compared with a stored time.
//
// The record is written once before the timing, into a hub's metadata store
// on LMDB.
//
//   bench_UserActivityRecorder
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "BenchSupport.h"
#include "Common/Time/TimeSource.h"
#include "FileSystem/Client/UserActivityRecorder.h"
#include "MetaStoreActors.h"

namespace {

void TouchWithinThreshold(benchmark::State& state) {
  bench_support::ScratchDir dir;
  ActorSystem system(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2));
  const ActorRef store = StoreActorsTest::StartHubStore(system, StoreActorsTest::OpenTupleLmdb(dir.Sub("hub")));
  {
    UserActivityRecorder activity(store, "principal-id", "ann.lee@example.com", 42);
    activity.Touch();
    for (auto _ : state) {
      activity.Touch();
    }
  }
  system.Stop(std::chrono::seconds(30));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(TouchWithinThreshold)->Name("Touch/WithinThreshold");

void ClockAndCompare(benchmark::State& state) {
  const TimeSourcePtr time = TimeSource::Real();
  const int64_t last =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time->SystemNow().time_since_epoch()).count();
  for (auto _ : state) {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(time->SystemNow().time_since_epoch()).count();
    bool due = now - last >= UserActivityRecorder::kDefaultThresholdSeconds * 1'000'000'000;
    benchmark::DoNotOptimize(due);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ClockAndCompare)->Name("Baseline/ClockAndCompare");

}  // namespace

BENCHMARK_MAIN();
