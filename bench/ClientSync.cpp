// Changes per second from one client's metadata store to another's through a
// hub store (the client synchroniser on both sides, the hub's stage behind a
// direct link, every store on its own LMDB file), against the same changes
// committed straight into both client stores in the same run:
//
//   ThroughHub/N     client A commits one transaction of N keys, A runs a
//                    cycle (push), B runs a cycle (pull); N items per
//                    iteration
//   CommitBoth/N     the same transaction committed on A and on B, no
//                    synchronisation: what the change costs locally
//
//   bench_ClientSync
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "unit/MetaStoreSynchronizer/ClientSyncTestSupport.h"

namespace {

struct World {
  ClientSyncTest::Hub hub;
  ClientSyncTest::Client a{1, hub.store.get()};
  ClientSyncTest::Client b{2, hub.store.get()};
  uint64_t next = 0;

  std::map<std::string, std::string> NextBatch(int64_t keys) {
    std::map<std::string, std::string> entries;
    for (int64_t i = 0; i < keys; ++i) {
      char name[32];
      std::snprintf(name, sizeof(name), "file-%012llu", static_cast<unsigned long long>(next++));
      entries.emplace(name, std::string(64, 'v'));
    }
    return entries;
  }
};

void ThroughHub(benchmark::State& state) {
  World world;
  for (auto _ : state) {
    world.a.Put(world.NextBatch(state.range(0)));
    world.a.store->Synchronize();
    world.b.store->Synchronize();
  }
  if (world.b.Entries() != world.a.Entries()) state.SkipWithError("the clients differ");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void CommitBoth(benchmark::State& state) {
  World world;
  for (auto _ : state) {
    const std::map<std::string, std::string> batch = world.NextBatch(state.range(0));
    world.a.Put(batch);
    world.b.Put(batch);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(ThroughHub)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(CommitBoth)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
