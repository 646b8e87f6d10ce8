// The link of a new client to a kelsum whose hub saw many names made and
// deleted, against the same link to a kelsum that saw none, in the same run.
// A link here is what the link of a kelsum asks of the client's metadata
// store: a new store (the client builder's chain, its cache included, on an
// LMDB file of its own, reaching the hub for tests over TLS on 127.0.0.1)
// opened before its session reports the hub, as a linked kelsum's is; the
// hub reported; a first read (one key, as a start reads its settings); and
// the first synchronisation cycle, which the link waits for. The store then
// stops, outside the timing. The hubs and their histories are made before
// the timing by a writer client: 10,000 live entries, and the names made and
// deleted, each pushed to the hub before it goes.
//
//   Link/H      a link to a kelsum of 10,000 live entries after H names made
//               and deleted: H = 0 (the baseline), --history / 10 and
//               --history; pulled_keys counts the records the link's first
//               cycle took from the hub. The goal is a link whose time
//               follows what the kelsum holds, not its history: each row
//               within 1.5 times the baseline (a link after 28,000 names
//               made and deleted took 7 s against 0.13 s, one after a
//               million would have taken hours).
//
// The history is --history=N names (100,000 by default, which keeps the
// brief run of ./dev test to seconds); the documented run is
//   build/bench/bench_ClientLink --history=1000000
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "BenchSupport.h"
#include "Common/Tuple/TupleElement.h"
#include "HubClient.h"
#include "HubStoreClient.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "MetaStore/Interface/MetaStoreControlInternal.h"
#include "MetaStore/Interface/MetaStoreSyncControl.h"
#include "MetaStore/MetaStore/MetaStoreRecords.h"
#include "SessionSwitch.h"
#include "TestDeadline.h"
#include "TestHub.h"

namespace {

constexpr char kKelsum[] = "3c1f7a2e-5d4b-4e6f-9a8b-7c6d5e4f3a2b";
constexpr int kLive = 10000;
// Names made, then deleted, a transaction of this many at a time.
constexpr int kBatch = 10000;
uint64_t history = 100000;

Tuple Plain(const std::string& space, int number) {
  Tuple tuple;
  tuple.Append(TupleElement(space)).Append(TupleElement(static_cast<uint64_t>(number)));
  return tuple;
}

TupleRange SpaceRange(const std::string& space) {
  Tuple begin;
  begin.Append(TupleElement(space)).Append(TupleElement::Min());
  Tuple end;
  end.Append(TupleElement(space)).Append(TupleElement::Max());
  return TupleRange(begin.GetRange(), end.GetRange());
}

/// A hub for tests of its own with the live entries and `names` made and
/// deleted, and the links of new clients to it.
class Kelsum {
 public:
  explicit Kelsum(int names) {
    TestHub::HubOptions options;
    options.stateDirectory = dir_.Sub("hub");
    options.kelsums = {kKelsum};
    hub_ = std::make_unique<TestHub::Hub>(options);
    client_ = std::make_unique<TestHub::HubClient>(hub_->CaPem(), kKelsum, hub_->Port());
    service_ = client_->Service("KeyStoreService");
    // The writer writes without fetching what it writes over: nothing of
    // it is at the hub before it.
    const ActorRef writer = StartStore(1, ActorRef(), {SpaceRange("live"), SpaceRange("gone")});
    for (int first = 0; first < kLive; first += kBatch) {
      Commit(writer, "live", first, std::min(kLive, first + kBatch), false);
    }
    for (int first = 0; first < names; first += kBatch) {
      const int end = std::min(names, first + kBatch);
      Commit(writer, "gone", first, end, false);
      CallExternal(0, writer, &SynchronizerControl::Synchronize);
      Commit(writer, "gone", first, end, true);
      CallExternal(0, writer, &SynchronizerControl::Synchronize);
    }
    CallExternal(0, writer, &SynchronizerControl::Synchronize);
    Stop(1, writer);
  }
  ~Kelsum() {
    for (const ActorRef& actor : actors_) {
      client_->System().StopActor(actor, test_support::kDeadline);
    }
  }

  /// One link of a new client node; the records its first cycle pulled.
  /// One link of a new client node, timed: its duration and the records
  /// its first cycle pulled (UINT64_MAX when the read found nothing). The
  /// client stops after the timing.
  std::pair<std::chrono::steady_clock::duration, uint64_t> Link() {
    const auto start = std::chrono::steady_clock::now();
    const NodeId node = ++nodes_;
    ActorSystem& system = client_->System();
    const ActorRef session = system.CreateActorOf(system.GetDispatcher(), "ServerSession",
                                                  [] { return new test_support::SessionActor(false); });
    const ActorRef store = StartStore(node, session, {});
    CallExternal(0, session, &test_support::ConnectionSwitch::SetConnected, true);
    const Tuple first = Plain("live", 0);
    const bool read = CallExternal(0, store, &TupleKeyStore::GetIterator,
                                   KeyRangeQuery(TupleRange(first.GetRange(), first.GetRange()), kNoSnapshotId))
                          ->IsValid();
    if (read) {
      CallExternal(0, store, &SynchronizerControl::Synchronize);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    const uint64_t pulled = CallExternal(0, store, &MetaStoreControlInternal::GetMetaStorePerf).totalPulledKeys;
    Stop(node, store);
    system.StopActor(session, test_support::kDeadline);
    return {took, read ? pulled : UINT64_MAX};
  }

 private:
  ActorRef StartStore(NodeId node, const ActorRef& session, std::vector<TupleRange> writeOnly) {
    const ActorRef store = StoreActorsTest::StartHubClientStore(client_->System(), service_, node,
                                                                dir_.Sub("client" + std::to_string(node)), session,
                                                                {}, std::move(writeOnly));
    actors_.push_back(store);
    CallExternal(0, store, &SynchronizerControl::ResumeSync);
    return store;
  }
  /// The store of `node` and its proxy.
  void Stop(NodeId node, const ActorRef& store) {
    ActorSystem& system = client_->System();
    system.StopActor(store, test_support::kDeadline);
    std::erase(actors_, store);
    system.StopActor(system.GetActorRef("RemoteKeystore" + std::to_string(node)), test_support::kDeadline);
  }
  static void Commit(const ActorRef& store, const std::string& space, int first, int end, bool remove) {
    auto batch = CallExternal(0, store, &TupleKeyStore::CreateWriteBatch);
    for (int i = first; i < end; ++i) {
      if (remove) {
        batch->Delete(Plain(space, i));
      } else {
        batch->Put(Plain(space, i), Plain("value", i));
      }
    }
    CallExternal(0, store, &TupleKeyStore::Commit, batch);
  }

  bench_support::ScratchDir dir_;
  std::unique_ptr<TestHub::Hub> hub_;
  std::unique_ptr<TestHub::HubClient> client_;
  ActorRef service_;
  std::vector<ActorRef> actors_;
  NodeId nodes_ = 1;
};

void Link(benchmark::State& state) {
  Kelsum kelsum(static_cast<int>(state.range(0)));
  uint64_t pulled = 0;
  for (auto _ : state) {
    std::pair<std::chrono::steady_clock::duration, uint64_t> link;
    try {
      link = kelsum.Link();
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    const auto [took, keys] = link;
    if (keys == UINT64_MAX) {
      state.SkipWithError("the live entry was not read");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    pulled = keys;
  }
  state.counters["pulled_keys"] = static_cast<double>(pulled);
  state.SetItemsProcessed(state.iterations());
}

void RegisterRows() {
  benchmark::RegisterBenchmark("Link", Link)
      ->Arg(0)
      ->Arg(static_cast<int64_t>(history / 10))
      ->Arg(static_cast<int64_t>(history))
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  return bench_support::RunWithNumberOption(argc, argv, "history", history, "a number of names", RegisterRows);
}
