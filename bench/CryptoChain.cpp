// Key resolution of an entry eight directories below the root of a kelsum on
// a real client metadata store (LMDB): through a warm crypto chain, which
// answers from its key cache, and through a cold one, which reads the nine
// parent links up to the root share and unwraps the keys on the way down
// (forward) or up (backward). Same tree, same entry, same run; the cache is
// dropped outside the timed region.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "MetadataTestSupport.h"

namespace {

constexpr int kDepth = 8;

struct DeepKelsum {
  DeepKelsum() {
    LinkId parent = FileId::Root();
    for (int level = 1; level <= kDepth; ++level) {
      parent = kelsum.PutEntry(parent, "level " + std::to_string(level), FsEntry::Type::Dir).linkId;
    }
    leaf = kelsum.PutEntry(parent, "leaf", FsEntry::Type::File);
  }
  MetadataTest::MetadataTestKelsum kelsum;
  MetadataTest::TestEntry leaf;
};

DeepKelsum& Kelsum() {
  static DeepKelsum deep;
  return deep;
}

void BM_FwdKey_Cached(benchmark::State& state) {
  DeepKelsum& deep = Kelsum();
  FsCryptoContext& context = deep.kelsum.Context();
  context.GetFwdCryptoKey(deep.leaf.linkId);
  for (auto _ : state) {
    benchmark::DoNotOptimize(context.GetFwdCryptoKey(deep.leaf.linkId));
  }
}

void BM_FwdKey_Uncached(benchmark::State& state) {
  DeepKelsum& deep = Kelsum();
  FsCryptoContext& context = deep.kelsum.Context();
  const ShareAccessList shares{deep.kelsum.RootShare()};
  for (auto _ : state) {
    state.PauseTiming();
    context.UpdateKeys(shares);
    state.ResumeTiming();
    benchmark::DoNotOptimize(context.GetFwdCryptoKey(deep.leaf.linkId));
  }
}

void BM_BwdKey_Cached(benchmark::State& state) {
  DeepKelsum& deep = Kelsum();
  FsCryptoContext& context = deep.kelsum.Context();
  context.GetBwdCryptoKey(deep.leaf.linkId, {});
  for (auto _ : state) {
    benchmark::DoNotOptimize(context.GetBwdCryptoKey(deep.leaf.linkId, {}));
  }
}

void BM_BwdKey_Uncached(benchmark::State& state) {
  DeepKelsum& deep = Kelsum();
  FsCryptoContext& context = deep.kelsum.Context();
  const ShareAccessList shares{deep.kelsum.RootShare()};
  for (auto _ : state) {
    state.PauseTiming();
    context.UpdateKeys(shares);
    state.ResumeTiming();
    benchmark::DoNotOptimize(context.GetBwdCryptoKey(deep.leaf.linkId, {}));
  }
}

}  // namespace

BENCHMARK(BM_FwdKey_Cached);
BENCHMARK(BM_FwdKey_Uncached);
BENCHMARK(BM_BwdKey_Cached);
BENCHMARK(BM_BwdKey_Uncached);

BENCHMARK_MAIN();
