// Changes per second from one client's metadata store to another's through
// the hub for tests over TCP (TLS on 127.0.0.1, the client's proxy, each
// client store on LMDB driven by its own actor), against the same exchange
// between stores that call a hub store directly, in the same run:
//
//   OverTcp/N        client A commits one transaction of N keys, runs a
//                    cycle (push), client B runs a cycle (pull); each a
//                    call to the client's actor; N items per iteration. At
//                    N = 1 an iteration makes three hub requests, as counted
//                    at the hub: A's fetch and apply, B's fetch; only the
//                    apply is flushed to disk there
//   StoreToStore/N   the same with the same client chains linked to a hub
//                    store in the same thread: what the exchange costs
//                    without the actors, the wire and the hub's service
//
//   bench_HubClientSync
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "ClientSyncSupport.h"
#include "TempDir.h"
#include "TestHub.h"
#include "unit/TestHub/SharedMetadataClients.h"

namespace {

constexpr char kKelsum[] = "5b0e7c22-91d4-4e38-8a6f-0c1d2e3f4a5b";

void OverTcp(benchmark::State& state) {
  TempDir dir;
  TestHub::HubOptions options;
  options.stateDirectory = dir.Path() / "hub";
  options.kelsums = {kKelsum};
  TestHub::Hub hub(options);
  auto settings = std::make_shared<BasicSettings>();
  SharedMetadataTest::Client a(1, hub.CaPem(), kKelsum, hub.Port(), dir.Path() / "a", settings);
  SharedMetadataTest::Client b(2, hub.CaPem(), kKelsum, hub.Port(), dir.Path() / "b", settings);
  bench_support::KeyBatches batches;
  // Where an iteration's time goes: A's commit, A's cycle (pull, push), B's
  // cycle (pull), each summed over the run.
  using Clock = std::chrono::steady_clock;
  Clock::duration writing{}, pushing{}, pulling{};
  for (auto _ : state) {
    const auto start = Clock::now();
    a.Write(batches.Next(state.range(0)));
    const auto written = Clock::now();
    a.Synchronize();
    const auto pushed = Clock::now();
    b.Synchronize();
    const auto pulled = Clock::now();
    writing += written - start;
    pushing += pushed - written;
    pulling += pulled - pushed;
  }
  const auto perIteration = [&](Clock::duration total) {
    return std::chrono::duration<double, std::micro>(total).count() / static_cast<double>(state.iterations());
  };
  state.counters["write_us"] = perIteration(writing);
  state.counters["push_cycle_us"] = perIteration(pushing);
  state.counters["pull_cycle_us"] = perIteration(pulling);
  if (b.Keys() != a.Keys()) {
    state.SkipWithError("the clients differ");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void StoreToStore(benchmark::State& state) {
  bench_support::LinkedClients clients;
  for (auto _ : state) {
    clients.Exchange(state.range(0));
  }
  if (!clients.Converged()) {
    state.SkipWithError("the clients differ");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(OverTcp)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StoreToStore)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
