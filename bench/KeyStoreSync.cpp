// Changes per second from one client to another through the hub for tests
// over loopback (TLS TCP, the key-store proxy, the hub's key store), against
// the same changes moved straight from one local store to the other through
// the same store actors in the same process:
//
//   ThroughHub/N     client A commits one transaction of N keys and syncs
//                    (push to the hub), client B syncs (pull); N per
//                    iteration counted as items
//   StoreToStore/N   the same commit on A, then FetchUpdates on A's store
//                    actor and ApplyUpdates on B's, no proxy, network or hub
//
//   bench_KeyStoreSync
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "HubKeyStoreClient.h"
#include "TempDir.h"
#include "TestHub.h"

namespace {

constexpr char kKelsum[] = "00112233-4455-6677-8899-aabbccddeeff";

struct World {
  World() {
    TestHub::HubOptions options;
    // The versioned key store is the kelsum's store on key stack 1 only.
    options.keyStackVersion = KeyStackV1;
    options.stateDirectory = dir.Path() / "hub";
    options.kelsums = {kKelsum};
    hub = std::make_unique<TestHub::Hub>(options);
    a = std::make_unique<TestHub::KeyStoreClient>(*hub, kKelsum, 1, dir.Path() / "a");
    b = std::make_unique<TestHub::KeyStoreClient>(*hub, kKelsum, 2, dir.Path() / "b");
  }

  std::vector<std::pair<Tuple, std::string>> NextBatch(int64_t keys) {
    std::vector<std::pair<Tuple, std::string>> pairs;
    pairs.reserve(static_cast<size_t>(keys));
    for (int64_t i = 0; i < keys; ++i) {
      char name[32];
      std::snprintf(name, sizeof(name), "file-%012llu", static_cast<unsigned long long>(next++));
      pairs.emplace_back(TestHub::SpaceKey(9, name), std::string(64, 'v'));
    }
    return pairs;
  }

  TempDir dir;
  std::unique_ptr<TestHub::Hub> hub;
  std::unique_ptr<TestHub::KeyStoreClient> a;
  std::unique_ptr<TestHub::KeyStoreClient> b;
  uint64_t next = 0;
};

void ThroughHub(benchmark::State& state) {
  World world;
  const int64_t keys = state.range(0);
  for (auto _ : state) {
    world.a->Put(world.NextBatch(keys));
    world.a->Sync();
    world.b->Sync();
  }
  if (world.b->LocalSyncTime().GetCounterOf(1) != static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("not every change arrived");
  }
  state.SetItemsProcessed(state.iterations() * keys);
}

void StoreToStore(benchmark::State& state) {
  World world;
  const int64_t keys = state.range(0);
  VersionVector known;
  for (auto _ : state) {
    world.a->Put(world.NextBatch(keys));
    VersionVector end;
    VersionVector gcTime;
    auto updates = CallExternal(0, world.a->Local(), &V3::KeyStoreUpdater::FetchUpdates, std::ref(known),
                                std::ref(end), uint64_t{2097152}, std::ref(gcTime), V3::FetchUpdatesOptions());
    CallExternal(0, world.b->Local(), &V3::KeyStoreUpdater::ApplyUpdates, std::ref(*updates), known, end);
  }
  if (world.b->LocalSyncTime().GetCounterOf(1) != static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("not every change arrived");
  }
  state.SetItemsProcessed(state.iterations() * keys);
}

}  // namespace

BENCHMARK(ThroughHub)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(StoreToStore)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
