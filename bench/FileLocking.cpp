// File locks per second through the file-locking client, its metadata
// store's way to the hub (the client's metadata-store proxy, TLS TCP on
// 127.0.0.1) and the hub's file-locking procedures, against the bound of
// that road: one procedure call and its answer through the same proxy and
// the same hub store.
//
//   HandleLockUnlock        an open handle of node A locks a file and
//                           closes; the node keeps its client lock, so only
//                           the client works: one item per lock
//   HubLockUnlock           node A takes the file's Exclusive client lock
//                           at the hub ("LockFiles", then the fetch of the
//                           file's metadata, "FetchLockedFiles"), gives it
//                           up and, past its 30 s of lingering, runs a
//                           release pass ("UnlockFilesExact"): one item per
//                           lock; hub_requests counts the requests per lock
//   TwoNodesContending      nodes A and B take the same file's client lock
//                           in turn, each releasing before the other asks:
//                           one item per granted lock, hub_requests as above
//   RoundTrip (baseline)    "GetHubTime" through the same proxy: one
//                           request and its answer, nothing decided
//
//   bench_FileLocking
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <utility>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "FileSystem/Locking/FileLockingClient.h"
#include "HubClient.h"
#include "ManualClock.h"
#include "MetaStore/MetaStoreService/MetaStoreProxy.h"
#include "TempDir.h"
#include "TestHub.h"
#include "FileLockingServiceTestSupport.h"

namespace {

constexpr char kKelsum[] = "00112233-4455-6677-8899-aabbccddeeff";
const FileId kFile(42, 1);

class Node {
 public:
  Node(const TestHub::Hub& hub, const boost::filesystem::path& directory, NodeId id)
      : connection_(hub.CaPem(), kKelsum, hub.Port()),
        stage_(std::make_shared<FileLockingTest::ProxyStage>()),
        store_(directory, false, stage_, false) {
    ActorRef service = connection_.Service("KeyStoreService");
    proxy_ = connection_.System().CreateActorOf(connection_.System().GetDispatcher(), "RemoteKeystore", [service] {
      return CreateMetaStoreProxy(service, nullptr, nullptr);
    });
    stage_->proxy = proxy_;
    ActorSystem& system = store_.System();
    const ActorRef fileSystem = system.CreateActorOf(system.GetDispatcher(), "FileSystem",
                                                     [] { return new FileLockingTest::RecordingFileSystem(); });
    FileLockingClient::Timing timing = FileLockingClient::Timing::Real();
    // A client lock lingers 30 s after its last use: the clock jumps past
    // that before each release pass, so that the pass gives the lock back.
    timing.time = clock_;
    // The benchmark runs the passes; the periodic ones stay out of the way.
    timing.renewPeriod = std::chrono::hours(1);
    timing.releasePeriod = std::chrono::hours(1);
    // The jumps would pass the time a node trusts its leases without a
    // renewal, and an untrusted node drops its locks without giving them
    // back to the hub until its next renewal: the other node's lock would
    // wait for the hub's collector.
    timing.leaseTrust = std::chrono::hours(24 * 365);
    auto* created = new FileLockingClient(store_.metaStore, proxy_, id, std::move(timing));
    client_ = system.CreateActorOf(system.GetDispatcher(), "FileLockingClient", [created] { return created; });
    CallExternal(0, client_, &FileLockingControl::Initialize, fileSystem);
  }

  bool HandleLock(uint64_t handle) {
    const FileHandle fileHandle{kFile, handle};
    const bool granted =
        CallExternal(0, client_, &FileLocking::LockFile, fileHandle, KeyRangeLocking::LockType::Exclusive,
                     PrelockListGen::Empty, FileLocking::Hint{0}, std::stop_token());
    CallExternal(0, client_, &FileLocking::ClearLocks, fileHandle);
    return granted;
  }
  bool HubLock() {
    const bool granted = CallExternal(0, client_, &FileLocking::AcquireClientLockExclusive, kFile,
                                      PrelockListGen::Empty, std::stop_token());
    if (!granted) {
      return false;
    }
    CallExternal(0, client_, &FileLocking::ReleaseClientLockExclusive, kFile);
    clock_->Advance(std::chrono::milliseconds(30001));
    CallExternal(0, client_, &FileLockingInternal::ReleaseDecayedClientLocks);
    return true;
  }
  void RoundTrip() {
    benchmark::DoNotOptimize(
        CallExternal(0, proxy_, &SyncStore::InvokeStageProc, ProcParams("GetHubTime", Tuple())));
  }

 private:
  TestHub::HubClient connection_;
  ActorRef proxy_;
  std::shared_ptr<FileLockingTest::ProxyStage> stage_;
  FileLockingTest::LockingStore store_;
  ActorRef client_;
  const std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

struct World {
  World() {
    TestHub::HubOptions options;
    options.stateDirectory = dir.Path() / "hub";
    options.kelsums = {kKelsum};
    hub = std::make_unique<TestHub::Hub>(options);
    a = std::make_unique<Node>(*hub, dir.Path() / "a", 2);
    b = std::make_unique<Node>(*hub, dir.Path() / "b", 3);
    a->RoundTrip();  // connected before the clock runs
    b->RoundTrip();
  }
  TempDir dir;
  std::unique_ptr<TestHub::Hub> hub;
  std::unique_ptr<Node> a;
  std::unique_ptr<Node> b;
};

void HandleLockUnlock(benchmark::State& state) {
  World world;
  uint64_t handle = 0;
  for (auto _ : state) {
    if (!world.a->HandleLock(++handle)) {
      state.SkipWithError("uncontended lock refused");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(HandleLockUnlock)->UseRealTime()->Unit(benchmark::kMicrosecond);

void CountHubRequests(benchmark::State& state, const World& world, uint64_t before) {
  state.counters["hub_requests"] = benchmark::Counter(static_cast<double>(world.hub->RequestCount() - before) /
                                                      static_cast<double>(state.iterations()));
}

void HubLockUnlock(benchmark::State& state) {
  World world;
  const uint64_t before = world.hub->RequestCount();
  for (auto _ : state) {
    if (!world.a->HubLock()) {
      state.SkipWithError("uncontended lock refused");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  CountHubRequests(state, world, before);
}
BENCHMARK(HubLockUnlock)->UseRealTime()->Unit(benchmark::kMicrosecond);

void TwoNodesContending(benchmark::State& state) {
  World world;
  Node* nodes[] = {world.a.get(), world.b.get()};
  const uint64_t before = world.hub->RequestCount();
  int turn = 0;
  for (auto _ : state) {
    if (!nodes[turn]->HubLock()) {
      state.SkipWithError("lock refused after the other node released");
      break;
    }
    turn ^= 1;
  }
  state.SetItemsProcessed(state.iterations());
  CountHubRequests(state, world, before);
}
BENCHMARK(TwoNodesContending)->UseRealTime()->Unit(benchmark::kMicrosecond);

void RoundTrip(benchmark::State& state) {
  World world;
  for (auto _ : state) {
    world.a->RoundTrip();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
