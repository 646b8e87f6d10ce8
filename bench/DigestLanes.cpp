// The XOR of the MD5 digests of many short ranges, as a store's checksum
// takes it for every key and value of a commit or a scan:
//
//   OneByOne           the project's MD5 of one range at a time
//                      (XorDigestInto), the baseline
//   Lanes/<kernel>     DigestLanes with each kernel this processor runs
//
// over the same 4,096 ranges per iteration, in two mixes: the shapes of a
// versioned commit (keys of 20 to 40 bytes, values of 80 to 100, one 40-byte
// index key) and lengths spread evenly over 0 to 200 bytes.
#include "Common/Utils/DigestLanes.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t kRanges = 4096;

std::vector<std::string> Ranges(bool commitShapes) {
  std::mt19937 random(7);
  std::vector<std::string> ranges;
  while (ranges.size() < kRanges) {
    std::vector<size_t> sizes;
    if (commitShapes) {
      sizes = {20 + random() % 21, 80 + random() % 21, 40};
    } else {
      sizes = {random() % 201};
    }
    for (size_t size : sizes) {
      std::string bytes(size, '\0');
      for (char& byte : bytes) {
        byte = static_cast<char>(random() & 0xff);
      }
      ranges.push_back(std::move(bytes));
    }
  }
  ranges.resize(kRanges);
  return ranges;
}

const std::vector<std::string>& Mix(int64_t commitShapes) {
  static const std::vector<std::string> commit = Ranges(true);
  static const std::vector<std::string> even = Ranges(false);
  return commitShapes != 0 ? commit : even;
}

void OneByOne(benchmark::State& state) {
  const std::vector<std::string>& ranges = Mix(state.range(0));
  for (auto _ : state) {
    Digest sum{};
    for (const std::string& range : ranges) {
      XorDigestInto(MemRange(range.data(), range.size()), sum);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kRanges));
}

void Lanes(benchmark::State& state, const CommonInternal::DigestLaneKernel& kernel) {
  const std::vector<std::string>& ranges = Mix(state.range(0));
  for (auto _ : state) {
    DigestLanes lanes(kernel);
    Digest sum{};
    for (const std::string& range : ranges) {
      lanes.Add(MemRange(range.data(), range.size()), sum);
    }
    lanes.Finish(sum);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kRanges));
}

}  // namespace

int main(int argc, char** argv) {
  // Argument 1: commit shapes; 0: lengths spread over 0 to 200 bytes.
  benchmark::RegisterBenchmark("OneByOne", OneByOne)->Arg(1)->Arg(0);
  for (const CommonInternal::DigestLaneKernel& kernel : CommonInternal::AvailableDigestLaneKernels()) {
    benchmark::RegisterBenchmark((std::string("Lanes/") + kernel.name).c_str(), Lanes, kernel)->Arg(1)->Arg(0);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
