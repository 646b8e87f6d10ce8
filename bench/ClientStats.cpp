// The latency of a statistics route of the local REST API: GET
// "metastore/stats" over HTTP on 127.0.0.1, answered by the client's
// metadata-store actor (a client store on LMDB synchronising with a hub
// store of the same process), in the same run:
//   - idle: nothing else asks the actor;
//   - loaded: 8 threads read 200 keys through the same actor, one blocking
//     call after another, for as long as the route is timed.
// The statistics call travels above the readers' priority, so the loaded
// time should stay near the idle one. The readers call the metadata-store
// actor directly: a whole file-system facade is not built here.
//
//   bench_ClientStats
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Client/Stats/MetaStoreRest.h"
#include "Common/Tuple/Tuple.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "MetaStoreActors.h"
#include "Rest/RestfulService.h"
#include "RestCall.h"
#include "TempDir.h"

namespace {

constexpr int kKeys = 200;
constexpr int kReaders = 8;

Tuple Text(const std::string& text) {
  Tuple tuple;
  tuple.Append(TupleElement(text));
  return tuple;
}

/// A client store with its keys, the route over it, built once.
class Setup {
 public:
  Setup()
      : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(4)),
        service_("127.0.0.1", 0, "StatsBench") {
    hub_ = StoreActorsTest::StartHubStore(system_, StoreActorsTest::OpenTupleLmdb(dir_.Path() / "hub"));
    client_ = StoreActorsTest::StartClientStore(system_, "GlobalKeystore",
                                                StoreActorsTest::OpenTupleLmdb(dir_.Path() / "client"), 1, hub_);
    auto batch = CallExternal(0, client_, &TupleKeyStore::CreateWriteBatch);
    for (int i = 0; i < kKeys; ++i) {
      batch->Put(Text("k" + std::to_string(1000 + i)), Text("value " + std::to_string(i)));
    }
    CallExternal(0, client_, &TupleKeyStore::Commit, batch);
    service_.RegisterHandler("metastore", std::make_shared<MetaStoreClientRest>(client_));
    service_.Start();
  }
  ~Setup() {
    service_.Stop();
    system_.Stop(std::chrono::seconds(60));
  }

  /// One read of every key through the actor; the number of keys read.
  size_t ReadAll() {
    const Tuple begin = Text("k");
    const Tuple end = Text("l");
    auto found = CallExternal(0, client_, &TupleKeyStore::GetIterator,
                              KeyRangeQuery(TupleRange(begin.GetRange(), end.GetRange()), kNoSnapshotId));
    size_t count = 0;
    for (; found->IsValid(); found->MoveNext()) {
      ++count;
    }
    return count;
  }

  /// One statistics request; its body's size.
  size_t Stats() {
    const RestCallTest::Reply reply = RestCallTest::Call(service_.GetPort(), "GET", "/metastore/stats");
    if (reply.status != 200) {
      throw std::runtime_error("metastore/stats answered " + std::to_string(reply.status) + ": " + reply.body);
    }
    return reply.body.size();
  }

 private:
  TempDir dir_;
  ActorSystem system_;
  ActorRef hub_;
  ActorRef client_;
  RestfulService service_;
};

// Built by the first benchmark that runs; torn down by main before the
// process's static objects go, since the actors run threads.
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

void BM_StatsRoute(benchmark::State& state) {
  Setup& setup = Shared();
  if (setup.ReadAll() != kKeys) {
    state.SkipWithError("the store does not hold its keys");
    return;
  }
  const int readers = static_cast<int>(state.range(0));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reads{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < readers; ++i) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        setup.ReadAll();
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  // The load runs before the first timed request.
  while (readers > 0 && reads.load() < static_cast<uint64_t>(readers)) {
    std::this_thread::yield();
  }
  const uint64_t readsBefore = reads.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(setup.Stats());
  }
  const uint64_t readsDuring = reads.load() - readsBefore;
  stop = true;
  for (std::thread& thread : threads) {
    thread.join();
  }
  state.counters["loadReads"] = benchmark::Counter(static_cast<double>(readsDuring), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StatsRoute)->ArgName("readers")->Arg(0)->Arg(kReaders)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  SharedSlot().reset();
  benchmark::Shutdown();
  return 0;
}
