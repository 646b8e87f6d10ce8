// The main of a benchmark program that takes no flags of its own.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>

namespace bench_support {

/// Runs the benchmarks the command line picks (1 for a flag it does not
/// know), then `teardown`, so that what the benchmarks share (clients, hubs,
/// servers) goes down before the process does.
inline int RunBenchmarks(int argc, char** argv, const std::function<void()>& teardown = {}) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  if (teardown) {
    teardown();
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench_support
