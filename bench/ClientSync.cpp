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

#include <map>
#include <string>

#include "ClientSyncSupport.h"

namespace {

using bench_support::LinkedClients;

void ThroughHub(benchmark::State& state) {
  LinkedClients clients;
  for (auto _ : state) {
    clients.Exchange(state.range(0));
  }
  if (!clients.Converged()) {
    state.SkipWithError("the clients differ");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void CommitBoth(benchmark::State& state) {
  LinkedClients clients;
  for (auto _ : state) {
    const std::map<std::string, std::string> batch = clients.batches.Next(state.range(0));
    clients.a.Put(batch);
    clients.b.Put(batch);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(ThroughHub)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(CommitBoth)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
