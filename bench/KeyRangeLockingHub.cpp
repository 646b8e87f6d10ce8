// Key-range locks per second through the key-range locking proxy and the
// hub for tests over loopback (TLS TCP), against the bound of that road: one
// request and its answer through the same proxy and the same hub service.
//
//   UncontendedLockUnlock   node A locks a byte range (answered) and
//                           releases it (not answered); one item per lock
//   TwoNodesContending      nodes A and B take the same Exclusive range in
//                           turn: each asks until granted, then releases;
//                           one item per granted lock, refusals counted
//   RoundTrip (baseline)    a listing of an empty lock table: one request
//                           and its answer, nothing decided
//   LockManyRanges/n        node A locks n disjoint byte ranges in one
//                           request (answered) and releases them (not
//                           answered); one item per range
//   ListManyRanges/n        the baseline of the same size: a listing of n
//   (baseline)              held ranges, as many ranges across the wire in
//                           one answer, nothing decided; one item per range
//   LoopbackPingPong        the floor under all of them: one byte there and
//                           back over a plain TCP connection on 127.0.0.1
//
//   bench_KeyRangeLockingHub
#include <benchmark/benchmark.h>

#include <memory>
#include <utility>
#include <vector>

#include "BenchSupport.h"
#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "HubClient.h"
#include "KeyRangeLocking/FileLockKeys.h"
#include "KeyRangeLocking/KeyRangeLockingProxy.h"
#include "TempDir.h"
#include "TestHub.h"

namespace {

using KeyRangeLocking::KeyRangeLockingBase;
using KeyRangeLocking::LockOwner;
using KeyRangeLocking::LockParams;
using KeyRangeLocking::LockRangeParams;
using KeyRangeLocking::LockType;
using KeyRangeLocking::UnlockRangeParams;

constexpr char kKelsum[] = "00112233-4455-6677-8899-aabbccddeeff";
const FileId kFile(Version(1, 42));

class Node {
 public:
  Node(const TestHub::Hub& hub, NodeId id) : id_(id), client_(hub.CaPem(), kKelsum, hub.Port()) {
    ActorRef service = client_.Service("KeyRangeLockingService");
    proxy_ = client_.System().CreateActorOf(client_.System().GetDispatcher(), "KeyRangeLockingProxy", [service] {
      return new KeyRangeLocking::KeyRangeLockingProxy(service, nullptr);
    });
    std::tie(lock_.start, lock_.end) = FileLockKeys::ByteRangeKeys(kFile, 0, 99);
    lock_.owner = LockOwner{id_, 0};
    lock_.lockType = LockType::Exclusive;
    params_.ranges = {lock_};
    release_ = {UnlockRangeParams{lock_.owner, lock_.start, lock_.end}};
  }

  bool Lock() { return CallExternal(0, proxy_, &KeyRangeLockingBase::Lock, params_).granted; }
  bool Lock(const LockParams& params) { return CallExternal(0, proxy_, &KeyRangeLockingBase::Lock, params).granted; }
  void UnlockOwner() {
    CallExternal(0, proxy_,
                 static_cast<void (KeyRangeLockingBase::*)(const LockOwner&)>(&KeyRangeLockingBase::Unlock),
                 lock_.owner);
  }
  /// `count` disjoint byte ranges of this node's owner.
  LockParams ManyRanges(int64_t count) const {
    LockParams params;
    for (int64_t n = 0; n < count; ++n) {
      LockRangeParams range = lock_;
      const auto first = static_cast<uint64_t>(n) * 1000;
      std::tie(range.start, range.end) = FileLockKeys::ByteRangeKeys(kFile, first, first + 99);
      params.ranges.push_back(std::move(range));
    }
    return params;
  }
  void Unlock() { CallExternal(0, proxy_, &KeyRangeLockingBase::UnlockRanges, release_); }
  size_t List() { return CallExternal(0, proxy_, &KeyRangeLockingBase::ListLockedRanges).size(); }

 private:
  NodeId id_;
  TestHub::HubClient client_;
  ActorRef proxy_;
  LockRangeParams lock_;
  LockParams params_;
  std::vector<UnlockRangeParams> release_;
};

struct World {
  World() {
    TestHub::HubOptions options;
    options.stateDirectory = dir.Path() / "hub";
    options.kelsums = {kKelsum};
    hub = std::make_unique<TestHub::Hub>(options);
    a = std::make_unique<Node>(*hub, 1);
    b = std::make_unique<Node>(*hub, 2);
    a->List();  // connected before the clock runs
    b->List();
  }
  TempDir dir;
  std::unique_ptr<TestHub::Hub> hub;
  std::unique_ptr<Node> a;
  std::unique_ptr<Node> b;
};

void UncontendedLockUnlock(benchmark::State& state) {
  World world;
  for (auto _ : state) {
    if (!world.a->Lock()) {
      state.SkipWithError("uncontended lock refused");
      break;
    }
    world.a->Unlock();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(UncontendedLockUnlock)->UseRealTime()->Unit(benchmark::kMicrosecond);

void TwoNodesContending(benchmark::State& state) {
  World world;
  Node* nodes[] = {world.a.get(), world.b.get()};
  int64_t refusals = 0;
  int turn = 0;
  for (auto _ : state) {
    Node& node = *nodes[turn];
    // The other node's release may still be on its way to the hub.
    while (!node.Lock()) {
      ++refusals;
    }
    node.Unlock();
    turn ^= 1;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["refusals_per_grant"] =
      benchmark::Counter(static_cast<double>(refusals) / static_cast<double>(state.iterations()));
}
BENCHMARK(TwoNodesContending)->UseRealTime()->Unit(benchmark::kMicrosecond);

void RoundTrip(benchmark::State& state) {
  World world;
  for (auto _ : state) {
    benchmark::DoNotOptimize(world.a->List());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void LockManyRanges(benchmark::State& state) {
  World world;
  const LockParams params = world.a->ManyRanges(state.range(0));
  for (auto _ : state) {
    if (!world.a->Lock(params)) {
      state.SkipWithError("disjoint ranges refused");
      break;
    }
    world.a->UnlockOwner();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(LockManyRanges)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

void ListManyRanges(benchmark::State& state) {
  World world;
  const auto count = static_cast<size_t>(state.range(0));
  if (!world.a->Lock(world.a->ManyRanges(state.range(0)))) {
    state.SkipWithError("disjoint ranges refused");
    return;
  }
  for (auto _ : state) {
    if (world.a->List() != count) {
      state.SkipWithError("listing lost ranges");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(ListManyRanges)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

void LoopbackPingPong(benchmark::State& state) { bench_support::RunLoopbackPingPong(state, 1, 1); }
BENCHMARK(LoopbackPingPong)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
