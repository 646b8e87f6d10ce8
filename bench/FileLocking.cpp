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
// What a call costs beside the locks the node holds, each row with N = 10
// and N = --locks (100,000 by default) client locks held by node A, taken
// before the timing as a make of many files in a directory takes them: 196
// siblings came along with each lock asked ("LockFiles", then the fetch of
// their metadata). Ten of them stay pinned, and node B has asked the hub for
// each of those once (and been refused), so that the hub names them in every
// renewal's answer as files another node waits for:
//
//   Renewal/N               one renewal of node A's locks ("RenewFileLocks")
//                           and the marking of the ten wanted files' locks
//   HandleLock/N            an open handle of node A locks one of the files
//                           whose client lock it holds, and closes: no hub
//                           request, the client's own work
//   FreshLock/N             node A takes the Exclusive client lock of a file
//                           it holds no lock of ("LockFiles", the fetch), and
//                           lets it linger: N grows by one per iteration
//
// The goal is a call whose time follows the locks it touches, not those the
// node holds: each row at N = 100,000 within twice its time at N = 10.
//
//   bench_FileLocking [--locks=N]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <optional>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "FileSystem/Locking/FileLockingClient.h"
#include "FileSystem/Locking/FileLockingProcCalls.h"
#include "FileSystem/Locking/FileLockingService.h"
#include "HubClient.h"
#include "ManualClock.h"
#include "MetaStore/MetaStoreService/MetaStoreProxy.h"
#include "TempDir.h"
#include "TestHub.h"
#include "FileLockingServiceTestSupport.h"
#include "BenchSupport.h"

namespace {

constexpr char kKelsum[] = "00112233-4455-6677-8899-aabbccddeeff";
const FileId kFile(42, 1);
// The siblings a lock call carries at most.
constexpr size_t kSiblings = FileLockingProcCalls::kMaxPrelocks;
// The held files node B waits for.
constexpr size_t kWanted = 10;
uint64_t heldLocks = 100000;

class Node {
 public:
  Node(const TestHub::Hub& hub, const boost::filesystem::path& directory, NodeId id)
      : id_(id),
        connection_(hub.CaPem(), kKelsum, hub.Port()),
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
  /// Takes the Exclusive client locks of `count` fresh files of numbers from
  /// `first` on, each lock asked with as many of the next ones as siblings
  /// as a call carries; the asked ones among the first `pinned` stay pinned,
  /// the others linger. Returns the files.
  std::vector<FileId> HoldFreshLocks(uint64_t first, size_t count, size_t pinned) {
    std::vector<FileId> files;
    files.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      files.emplace_back(first + i, 1);
    }
    size_t next = 0;
    while (next < count) {
      const FileId asked = files[next];
      const size_t siblings = next < pinned ? 0 : std::min(kSiblings, count - next - 1);
      const std::vector<FileId> along(files.begin() + static_cast<std::ptrdiff_t>(next + 1),
                                      files.begin() + static_cast<std::ptrdiff_t>(next + 1 + siblings));
      const PrelockListGen::Func prelock = [along](const ActorRef&, const FileId&) { return along; };
      if (!CallExternal(0, client_, &FileLocking::AcquireClientLockExclusive, asked, prelock, std::stop_token())) {
        return {};
      }
      if (next >= pinned) {
        CallExternal(0, client_, &FileLocking::ReleaseClientLockExclusive, asked);
      }
      next += 1 + siblings;
    }
    return files;
  }
  size_t HeldCount() { return CallExternal(0, client_, &FileLockingInternal::HeldClientLocks).size(); }
  void Renew() { CallExternal(0, client_, &FileLocking::RenewLock); }
  bool HandleLockOf(const FileId& file, uint64_t handle) {
    const FileHandle fileHandle{file, handle};
    const bool granted =
        CallExternal(0, client_, &FileLocking::LockFile, fileHandle, KeyRangeLocking::LockType::Exclusive,
                     PrelockListGen::Empty, FileLocking::Hint{0}, std::stop_token());
    CallExternal(0, client_, &FileLocking::ClearLocks, fileHandle);
    return granted;
  }
  /// Asks the hub once for the file's Exclusive client lock, without
  /// waiting: a file another node holds is refused, and named from then on
  /// in its holder's renewals.
  bool AskOnce(const FileId& file) {
    const StageProcResult answer =
        CallExternal(0, proxy_, &SyncStore::InvokeStageProc,
                     FileLockingProcCalls::LockFiles(ClientLock{file, std::nullopt}, {}, id_,
                                                     KeyRangeLocking::LockType::Exclusive, WaitType::NonBlocking));
    return FileLockingProcCalls::ParseLockFiles(answer.value).granted;
  }

 private:
  NodeId id_;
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

// Node A holding `held` client locks, ten of them wanted by node B; the
// files of the ten first.
struct HeldLocks {
  explicit HeldLocks(size_t held) {
    files = world.a->HoldFreshLocks(1000, held, kWanted);
    for (size_t i = 0; i < kWanted && i < files.size(); ++i) {
      wanted += world.b->AskOnce(files[i]) ? 0 : 1;
    }
  }
  bool Ready(benchmark::State& state, size_t held) {
    if (files.size() != held || wanted != kWanted || world.a->HeldCount() != held) {
      state.SkipWithError("the locks were not all granted, or a wanted one was not refused");
      return false;
    }
    return true;
  }
  World world;
  std::vector<FileId> files;
  size_t wanted = 0;
};

void Renewal(benchmark::State& state) {
  const auto held = static_cast<size_t>(state.range(0));
  HeldLocks locks(held);
  if (!locks.Ready(state, held)) {
    return;
  }
  for (auto _ : state) {
    locks.world.a->Renew();
  }
  state.SetItemsProcessed(state.iterations());
}

void HandleLock(benchmark::State& state) {
  const auto held = static_cast<size_t>(state.range(0));
  HeldLocks locks(held);
  if (!locks.Ready(state, held)) {
    return;
  }
  // The last lock taken.
  const FileId file = locks.files.back();
  uint64_t handle = 0;
  for (auto _ : state) {
    if (!locks.world.a->HandleLockOf(file, ++handle)) {
      state.SkipWithError("a held lock refused");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void FreshLock(benchmark::State& state) {
  const auto held = static_cast<size_t>(state.range(0));
  HeldLocks locks(held);
  if (!locks.Ready(state, held)) {
    return;
  }
  uint64_t next = 1000 + held;
  for (auto _ : state) {
    if (locks.world.a->HoldFreshLocks(++next, 1, 0).empty()) {
      state.SkipWithError("an uncontended lock refused");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Rows of ten locks held and of --locks of them.
void RegisterHeldLockRows() {
  for (const auto& [name, row] :
       {std::pair{"Renewal", &Renewal}, std::pair{"HandleLock", &HandleLock}, std::pair{"FreshLock", &FreshLock}}) {
    benchmark::RegisterBenchmark(name, row)
        ->Arg(10)
        ->Arg(static_cast<int64_t>(heldLocks))
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return bench_support::RunWithNumberOption(argc, argv, "locks", heldLocks, "a number of locks",
                                            RegisterHeldLockRows);
}
