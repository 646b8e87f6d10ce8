// Key resolution of an entry 8 and 20 directories below the root of a kelsum
// on a real client metadata store (LMDB): through a warm crypto chain, which
// answers from its key cache, and through a cold one, which reads the parent
// links up to the root share and unwraps the keys on the way down (forward)
// or up (backward); beside them the one unwrap that each level costs at
// least. Same trees, same entries, same run; the cache is dropped outside the
// timed region.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "Crypto/AESCrypto.h"

#include "MetadataTestSupport.h"

namespace {

struct DeepKelsum {
  explicit DeepKelsum(int64_t depth) {
    LinkId parent = FileId::Root();
    for (int64_t level = 1; level <= depth; ++level) {
      parent = kelsum.PutEntry(parent, "level " + std::to_string(level), FsEntry::Type::Dir).linkId;
    }
    leaf = kelsum.PutEntry(parent, "leaf", FsEntry::Type::File);
  }
  MetadataTest::MetadataTestKelsum kelsum;
  MetadataTest::TestEntry leaf;
};

// Built once per depth for all the benchmarks of that depth, and closed by
// main while the logging their stores write to on closing still stands.
std::map<int64_t, std::unique_ptr<DeepKelsum>>& Kelsums() {
  static std::map<int64_t, std::unique_ptr<DeepKelsum>> kelsums;
  return kelsums;
}

DeepKelsum& Kelsum(int64_t depth) {
  std::unique_ptr<DeepKelsum>& deep = Kelsums()[depth];
  if (!deep) {
    deep = std::make_unique<DeepKelsum>(depth);
  }
  return *deep;
}

void BM_FwdKey_Cached(benchmark::State& state) {
  DeepKelsum& deep = Kelsum(state.range(0));
  FsCryptoContext& context = deep.kelsum.Context();
  context.GetFwdCryptoKey(deep.leaf.linkId);
  for (auto _ : state) {
    benchmark::DoNotOptimize(context.GetFwdCryptoKey(deep.leaf.linkId));
  }
}

void BM_FwdKey_Uncached(benchmark::State& state) {
  DeepKelsum& deep = Kelsum(state.range(0));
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
  DeepKelsum& deep = Kelsum(state.range(0));
  FsCryptoContext& context = deep.kelsum.Context();
  context.GetBwdCryptoKey(deep.leaf.linkId, {});
  for (auto _ : state) {
    benchmark::DoNotOptimize(context.GetBwdCryptoKey(deep.leaf.linkId, {}));
  }
}

void BM_BwdKey_Uncached(benchmark::State& state) {
  DeepKelsum& deep = Kelsum(state.range(0));
  FsCryptoContext& context = deep.kelsum.Context();
  const ShareAccessList shares{deep.kelsum.RootShare()};
  for (auto _ : state) {
    state.PauseTiming();
    context.UpdateKeys(shares);
    state.ResumeTiming();
    benchmark::DoNotOptimize(context.GetBwdCryptoKey(deep.leaf.linkId, {}));
  }
}

void BM_OneUnwrap(benchmark::State& state) {
  const AESCrypto cipher;
  const SecureString parentKey = cipher.GenerateKey();
  const std::string nonce = "0123456789ab";
  const AESEncryptedData wrapped = cipher.Encrypt(cipher.GenerateKey(), {parentKey, nonce});
  const AESCryptoParams params{parentKey, nonce};
  for (auto _ : state) {
    benchmark::DoNotOptimize(cipher.Decrypt<SecureString>(wrapped.data.GetRange(), params));
  }
}

}  // namespace

BENCHMARK(BM_FwdKey_Cached)->Arg(8)->Arg(20);
BENCHMARK(BM_FwdKey_Uncached)->Arg(8)->Arg(20);
BENCHMARK(BM_BwdKey_Cached)->Arg(8)->Arg(20);
BENCHMARK(BM_BwdKey_Uncached)->Arg(8)->Arg(20);
BENCHMARK(BM_OneUnwrap);

int main(int argc, char** argv) {
  return bench_support::RunBenchmarks(argc, argv, [] { Kelsums().clear(); });
}
