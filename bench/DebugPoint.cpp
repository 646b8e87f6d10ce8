// The cost of debug point and condition sites, which sit on hot paths all
// over the system: with debugging off (the production case), on but not
// armed, and armed but spent.
#include <benchmark/benchmark.h>

#include "Common/Exceptions.h"
#include "DevSupport/DebugPointManager.h"

namespace {

void SetDebugging(bool enabled) { DevSupportInternal::g_debug_points_enabled.store(enabled); }

[[gnu::noinline]] void PassOffSite() { ORVIK_DEBUG_POINT("Bench.Off"); }
[[gnu::noinline]] void PassUnarmedSite() { ORVIK_DEBUG_POINT("Bench.Unarmed"); }
[[gnu::noinline]] void PassSpentSite() { ORVIK_DEBUG_POINT("Bench.Spent"); }
[[gnu::noinline]] bool CheckOffCondition() { return ORVIK_DEBUG_CONDITION("Bench.Condition"); }
[[gnu::noinline]] bool CheckUnsetCondition() { return ORVIK_DEBUG_CONDITION("Bench.Unset"); }

void BM_PointSiteDebuggingOff(benchmark::State& state) {
  SetDebugging(false);
  for (auto _ : state) {
    PassOffSite();
  }
}
BENCHMARK(BM_PointSiteDebuggingOff);

void BM_PointSiteNotArmed(benchmark::State& state) {
  SetDebugging(true);
  PassUnarmedSite();  // registers
  for (auto _ : state) {
    PassUnarmedSite();
  }
  SetDebugging(false);
}
BENCHMARK(BM_PointSiteNotArmed);

void BM_PointSiteArmedButSpent(benchmark::State& state) {
  SetDebugging(true);
  DebugPointManager::Instance().GetControl()->Arm("Bench.Spent", "RaiseIoException", 1, 1);
  try {
    PassSpentSite();
  } catch (const IoException&) {
  }
  for (auto _ : state) {
    PassSpentSite();
  }
  SetDebugging(false);
}
BENCHMARK(BM_PointSiteArmedButSpent);

void BM_ConditionSiteDebuggingOff(benchmark::State& state) {
  SetDebugging(false);
  for (auto _ : state) {
    benchmark::DoNotOptimize(CheckOffCondition());
  }
}
BENCHMARK(BM_ConditionSiteDebuggingOff);

void BM_ConditionSiteNotSet(benchmark::State& state) {
  SetDebugging(true);
  for (auto _ : state) {
    benchmark::DoNotOptimize(CheckUnsetCondition());
  }
  SetDebugging(false);
}
BENCHMARK(BM_ConditionSiteNotSet);

}  // namespace

BENCHMARK_MAIN();
