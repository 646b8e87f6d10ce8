// Reads through the metadata cache of a client against the hub for tests
// over TLS on 127.0.0.1, in the same run:
//   - cold: 10,000 keys read in 100 ranges of 100 keys right after the
//     cache was dropped, so every range is fetched from the hub first;
//   - warm: the same reads with every range cached, served from local data.
//
//   bench_MetaStoreCacheReads
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "BenchMain.h"
#include "unit/MetaStoreCache/CacheClientSupport.h"

namespace {

constexpr int kKeys = 10000;
constexpr int kRangeKeys = 100;

std::string Key(int i) {
  std::string number = std::to_string(i);
  return "k" + std::string(5 - number.size(), '0') + number;
}

/// The hub with 10,000 keys and a reading client, built once.
class Setup final : public CacheClientTest::CacheClientFixture {
 public:
  Setup() {
    std::map<std::string, std::string> data;
    for (int i = 0; i < kKeys; ++i) {
      data[Key(i)] = "value of " + Key(i);
    }
    CacheClientTest::CacheClient& writer = AddClient(1);
    // Written offline, so nothing is fetched for them.
    On(writer, [&] { writer.cache->SetOfflineMode(true); });
    Put(writer, data);
    On(writer, [&] { writer.cache->SetOfflineMode(false); });
    Sync(writer);
    reader = &AddClient(2);
    Sync(*reader);
  }
  void TestBody() override {}

  /// Reads every key, range by range; the number of keys read.
  size_t ReadAll() {
    size_t count = 0;
    for (int i = 0; i < kKeys; i += kRangeKeys) {
      count += Read(*reader, Key(i), Key(i + kRangeKeys - 1)).size();
    }
    return count;
  }
  void DropCache() {
    On(*reader, [&] { reader->store->DropCache(); });
  }

  CacheClientTest::CacheClient* reader = nullptr;
};

// Built by the first benchmark that runs; torn down by main before the
// process's static objects go, since the clients and the hub run threads.
std::unique_ptr<Setup>& SharedSlot() {
  static std::unique_ptr<Setup> setup;
  return setup;
}

Setup& Shared() {
  std::unique_ptr<Setup>& setup = SharedSlot();
  if (!setup) {
    setup = std::make_unique<Setup>();
  }
  return *setup;
}

void BM_CacheReadCold(benchmark::State& state) {
  Setup& setup = Shared();
  for (auto _ : state) {
    state.PauseTiming();
    setup.DropCache();
    state.ResumeTiming();
    if (setup.ReadAll() != kKeys) {
      state.SkipWithError("keys missing");
    }
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_CacheReadCold)->Unit(benchmark::kMillisecond);

void BM_CacheReadWarm(benchmark::State& state) {
  Setup& setup = Shared();
  setup.ReadAll();
  for (auto _ : state) {
    if (setup.ReadAll() != kKeys) {
      state.SkipWithError("keys missing");
    }
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_CacheReadWarm)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench_support::RunBenchmarks(argc, argv, [] { SharedSlot().reset(); });
}
