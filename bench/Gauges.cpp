// Cost of the statistics helpers that sit on every timed operation of the
// file-system facade and the stores.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "Common/Utils/Gauges.h"

namespace {

void BM_ThresholdGaugeUpdate(benchmark::State& state) {
  ThresholdGauge gauge(60, 0.99);
  gauge.SetThreshold(1, 10000);
  gauge.SetThreshold(2, 20000);
  gauge.SetThreshold(3, 30000);
  int64_t value = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(gauge.Update(value));
    value = (value + 7919) % 40000;
  }
}
BENCHMARK(BM_ThresholdGaugeUpdate);

void BM_BandedCounterAdd(benchmark::State& state) {
  BandedCounter<uint64_t> counter({0, 5, 10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000, 25000, 50000, 100000});
  uint64_t value = 0;
  for (auto _ : state) {
    counter.Add(value);
    value = (value + 7919) % 200000;
  }
  benchmark::DoNotOptimize(counter.Counts().data());
}
BENCHMARK(BM_BandedCounterAdd);

}  // namespace

BENCHMARK_MAIN();
