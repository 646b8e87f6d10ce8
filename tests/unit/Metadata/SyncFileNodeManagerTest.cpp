// The file node manager as the file store serves it: calls of one resumable
// actor take turns under the actor mutex while they wait for the client's
// metadata-store actor (a real one on LMDB, synchronising with a hub store),
// and the calls that only look at the cache pass at once. A gate actor holds
// a commit so that a test can see what the other calls do meanwhile.
#include "Metadata/SyncFileNodeManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/CallAsync.h"
#include "CallableTestSupport.h"
#include "Common/Exceptions.h"
#include "Common/Profile/EventTracer.h"
#include "Common/Profile/Profiler.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Utils/Settings.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "MetaStore/MetaStoreBuilder/ClientMetaStoreActorFactory.h"
#include "MetaStore/MetaStoreBuilder/MetaStoreActorFactory.h"
#include "Metadata/KvHelpers/FileMetadataKvHelper.h"
#include "Metadata/KvHelpers/LayoutKvHelper.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "Metadata/TieringData/Builder/TieringDataBuilder.h"
#include "MetaStoreActors.h"
#include "TempDir.h"
#include "ThrownBy.h"
#include "unit/Metadata/TraceEvents.h"
#include "TestDeadline.h"

namespace {

// Runs the wrapper's calls in one runner actor and drives them from the test thread. A call goes
// from SyncFileNodeManager through the wrapped FileNodeManager to GatedStore, which forwards it to
// the client's metadata-store actor. Two pieces of shared state make the behaviour visible: the
// store's read counter tells a cache hit from a load, and the gate parks a commit halfway so that
// the order of two updates is fixed and not left to timing. RunInActor is used where the test
// reads a result right after the call, Start where the call has to stay pending.
constexpr uint32_t kNode = 7;
// Both ids carry kNode, the number the fixture also gives to the client store and to the manager
// as its node index.
const FileId kFile(41, kNode);
const FileId kOther(42, kNode);

/// The awaiting store of the metadata-store actor, counting reads; while
/// gated every commit first passes the gate.
class GatedStore final : public TupleKeyStore {
 public:
  GatedStore(ActorRef store, ActorRef gate) : inner_(std::move(store), 0), gate_(std::move(gate)) {}
  std::shared_ptr<TupleWriteBatch> CreateWriteBatch() const override { return inner_.CreateWriteBatch(); }
  // Has to run inside an actor, because the wait at the gate is made on CurrentActor(). The wait
  // comes before the inner commit, so a batch parked here has not reached the metadata store yet.
  void Commit(std::shared_ptr<TupleWriteBatch> batch) override {
    // The flag is looked at once, on entry: clearing it later does not free a commit that is
    // already parked; that takes an Open on the gate.
    if (gated) {
      AwaitCall(*CurrentActor(), 0, gate_, &callable_test::Gate::Pass);
    }
    inner_.Commit(std::move(batch));
  }
  std::unique_ptr<IteratorBase<ConstTuple>> GetIterator(const KeyRangeQuery& query) const override {
    // Counts iterators opened, not records read, so a load that walks several records through one
    // iterator adds 1. The counter is mutable because this method is const.
    ++reads;
    return inner_.GetIterator(query);
  }
  void Flush() override { inner_.Flush(); }

  // Both are atomic because the test thread sets the flag and reads the counter while the actor's
  // calls use them.
  std::atomic<bool> gated{false};
  mutable std::atomic<int> reads{0};

 private:
  AwaitingTupleKeyStore inner_;
  ActorRef gate_;
};

// `size` and `time` end up as the first and third fields of the stored metadata: Grow(20, 3) on a
// file at {…, 1, 1} leaves {20, 1, 3}.
FileMetadataOperation Grow(uint64_t size, uint64_t time) {
  return FileMetadataOperation(1, time, 0, size, TieringData{});
}

class SyncFileNodeManagerTest : public callable_test::SystemFixture {
 protected:
  SyncFileNodeManagerTest() {
    // The hub comes first because the client store needs its reference to synchronise with, and
    // GatedStore in turn needs both the client and the gate.
    hub_ = StoreActorsTest::StartHubStore(system_, Lmdb("hub"));
    client_ = StoreActorsTest::StartClientStore(system_, "Client", Lmdb("client"), kNode, hub_);
    gate_ = Make<callable_test::GateActor>("Gate");
    auto store = std::make_shared<GatedStore>(client_, gate_);
    // A borrowed pointer through which tests set the flag and read the counter. The local
    // shared_ptr ends with the constructor, so this one is good just as long as the manager keeps
    // the store.
    store_ = store.get();
    FileNodeManager::Params managerParams;
    managerParams.nodeIndex = kNode;
    managerParams.tracer = &tracer_;
    // The manager gets plain pointers to the tracer and helpers, which the fixture owns; they have
    // to outlive it, and the destructor sees to that by resetting the manager first.
    managerParams.fileMetadataKvHelper = fileHelper_.get();
    managerParams.nodeKvHelper = nodeHelper_.get();
    managerParams.tieringDataBuilder = tiering_;
    managerParams.layoutKvHelper = layoutHelper_.get();
    auto inner = std::make_unique<FileNodeManager>(managerParams, store);
    // The wrapper belongs to the actor whose calls use it: the runner's.
    RunInActor([&] { manager_ = std::make_unique<SyncFileNodeManager>(client_, CurrentActor(), std::move(inner)); });
  }
  ~SyncFileNodeManagerTest() override {
    // This has to come before Stop, since the reset is itself a call that needs a running actor.
    RunInActor([&] { manager_.reset(); });
    system_.Stop(test_support::kDeadline);
  }

  std::shared_ptr<LMDBStore> Lmdb(const std::string& name) {
    lmdbs_.push_back(StoreActorsTest::OpenTupleLmdb(dir_.Path() / name));
    return lmdbs_.back();
  }

  /// Starts `work` as a call of the runner without waiting for it.
  std::future<void> Start(std::function<void()> work) {
    return MakeExternalCall(0, runner_, &callable_test::Runner::Run, std::move(work));
  }

  // Declared before the stores, so it is destroyed after them and the directory is still there
  // while they close.
  TempDir dir_;
  // Enabled; records once a test starts it.
  EventTracer tracer_{"FileStore", true, 100};
  std::vector<std::shared_ptr<LMDBStore>> lmdbs_;
  std::unique_ptr<NodeKvHelper> nodeHelper_ = NodeKvHelper::Create(KelsumVersion::V11);
  std::unique_ptr<FileMetadataKvHelperBase> fileHelper_ = FileMetadataKvHelper::Create(KelsumVersion::V11);
  std::unique_ptr<ObjectLayout::LayoutKvHelperBase> layoutHelper_ =
      ObjectLayout::LayoutKvHelper::Create(KelsumVersion::V11);
  // Instrumented mode is built without a clock, so no hub time is needed for the tiering day here.
  std::shared_ptr<TieringDataBuilderBase> tiering_ =
      TieringDataBuilderFactory::Build({nullptr, KelsumVersion::V11, TodayProviderMode::Instrumented});
  ActorRef hub_;
  ActorRef client_;
  ActorRef gate_;
  GatedStore* store_ = nullptr;
  std::unique_ptr<SyncFileNodeManager> manager_;
};

TEST_F(SyncFileNodeManagerTest, UpdatesTakeTurnsWhileCacheLookupsPassAtOnce) {
  RunInActor([&] {
    manager_->CreateFromMetadata(kFile, FileMetadata{0, 1, 1, {}}, {});
    manager_->CreateFromMetadata(kOther, FileMetadata{5, 1, 1, {}}, {});
    // The first update must load the node's records from the store.
    manager_->InvalidateCache({kFile});
  });
  const int readsBefore = store_->reads;
  // Set after the two creations: their commits would otherwise park too, with nobody yet there to
  // open the gate.
  store_->gated = true;
  // Needs no lock: both pushes are made by calls of the same runner, and the test thread reads the
  // vector after both futures are done.
  std::vector<std::string> order;
  std::future<void> first = Start([&] {
    manager_->UpdateLocalMetadata(kFile, Grow(10, 2));
    order.push_back("first");
  });
  // Makes sure that the first update is inside its commit, and so holds the mutex, before the
  // second one is started; without this wait either could come first.
  callable_test::WaitUntilParked(gate_, 1);
  std::future<void> second = Start([&] {
    manager_->UpdateLocalMetadata(kFile, Grow(20, 3));
    order.push_back("second");
  });
  // While the first update holds the mutex, cache lookups answer.
  bool cached = false;
  std::optional<FileNodeManagerExtended::AllMetadataRecords> other;
  RunInActor([&] {
    cached = manager_->IsCached(kOther);
    other = manager_->GetAllMetadataRecords(kOther);
  });
  EXPECT_TRUE(cached);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->global.size, 5u);
  // Were the mutex not held across the commit, the second update could reach the gate as well and
  // the count would be 2.
  EXPECT_EQ(CallExternal(0, gate_, &callable_test::Gate::Parked), 1) << "the second update waits for the mutex";
  CallExternal(0, gate_, &callable_test::Gate::Open, 1);
  // Once the first commit is let through, the second update gets the mutex and parks in its turn,
  // so the gate has to be opened a second time.
  callable_test::WaitUntilParked(gate_, 1);
  CallExternal(0, gate_, &callable_test::Gate::Open, 1);
  first.get();
  second.get();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
  // The second update started from the records the first one cached.
  EXPECT_EQ(store_->reads - readsBefore, 1);
  store_->gated = false;
  RunInActor([&] {
    const auto stored = manager_->Inner().LoadMetadata(kFile);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->local.size(), 1u);
    // Created as {0, 1, 1}, then grown to 10 at time 2 and to 20 at time 3. Both updates went into
    // the one local record, hence the single entry.
    EXPECT_EQ(stored->local[0].metadata, (FileMetadata{20, 1, 3, {}}));
  });
}

TEST_F(SyncFileNodeManagerTest, AFailedCallReleasesTheMutexForTheNextOne) {
  RunInActor([&] {
    // The file was never created, so the update throws while it has the mutex. If the mutex stayed
    // locked, the creation in the next call would wait for it without end.
    EXPECT_EQ(ThrownBy<InvalidKeyException>([&] { manager_->UpdateGlobalMetadata(kFile, Grow(1, 1)); }).message,
              "Invalid key.");
  });
  RunInActor([&] {
    manager_->CreateFromMetadata(kFile, FileMetadata{3, 1, 1, {}}, {});
    FileMetadata out;
    ASSERT_TRUE(manager_->GetFileMetadata(kFile, &out));
    EXPECT_EQ(out.size, 3u);
  });
}

TEST_F(SyncFileNodeManagerTest, ATruncatingLocalUpdateIsRefusedBeforeAnything) {
  RunInActor([&] {
    manager_->CreateFromMetadata(kFile, FileMetadata{30, 1, 1, {}}, {});
    // With the cache entry gone, any look at kFile's records would open an iterator and show in
    // the counter.
    manager_->InvalidateCache({kFile});
  });
  const int readsBefore = store_->reads;
  RunInActor([&] {
    FileMetadataOperation truncate = Grow(1, 2);
    truncate.truncate = true;
    EXPECT_EQ(WrappedMessageOf<InvalidArgumentException>([&] { manager_->UpdateLocalMetadata(kFile, truncate); }),
              "File size can only be truncated via a global update");
    // The nines are a marker: finding them unchanged afterwards shows that a failed lookup leaves
    // the output alone.
    FileMetadata out{9, 9, 9, {}};
    EXPECT_FALSE(manager_->GetFileMetadata(kOther, &out));
    EXPECT_EQ(out, (FileMetadata{9, 9, 9, {}}));
  });
  // Only the lookup of the unknown node read the store.
  EXPECT_EQ(store_->reads - readsBefore, 1);
}

TEST_F(SyncFileNodeManagerTest, ACacheHitAndTheMetadataReadAreTracedAnUnknownNodeIsNot) {
  RunInActor([&] { manager_->CreateFromMetadata(kFile, FileMetadata{30, 4, 5, {}}, {}); });
  // Started after the creation, so that the creation's own events stay out of the exact list
  // compared below.
  tracer_.Start();
  RunInActor([&] {
    FileMetadata out;
    ASSERT_TRUE(manager_->GetFileMetadata(kFile, &out));
  });
  std::ostringstream id;
  id << kFile;
  // TraceEvents takes the events out of the tracer, so the loop further down sees just those of
  // the unknown node.
  EXPECT_EQ(MetadataTest::TraceEvents(tracer_),
            (std::vector<std::string>{
                "\"FindInCache\", 7, " + id.str() + ", 1",
                "\"GetAllMetadataRecords\", 7, \"Cached\", " + id.str(),
                "\"GetEffectiveMetadata\", 7, \"has local metadata: \", 0",
                "\"GetFileMetadata\", 7, \"Metadata\", " + id.str() + ", (30, 4, 5)",
            }));
  RunInActor([&] { EXPECT_FALSE(manager_->GetFileMetadata(kOther, nullptr)); });
  for (const std::string& event : MetadataTest::TraceEvents(tracer_)) {
    EXPECT_EQ(event.find("\"Metadata\""), std::string::npos) << event;
  }
}

TEST_F(SyncFileNodeManagerTest, CreationAndDeletionAreProfiledOnlyWhileProfilingIsOn) {
  // The registry is shared by the whole process and other tests may have counted already, so the
  // checks compare with the counts taken here.
  Profiler& create = ProfilerRegistry::Instance().GetProfiler("SyncFileNodeManager::Create");
  Profiler& remove = ProfilerRegistry::Instance().GetProfiler("SyncFileNodeManager::Delete");
  const uint64_t creates = create.GetCount();
  const uint64_t deletes = remove.GetCount();
  RunInActor([&] { manager_->Create(kFile); });
  EXPECT_EQ(create.GetCount(), creates);
  SetProfilingEnabled(true);
  RunInActor([&] {
    manager_->Create(kOther);
    manager_->Delete(kOther);
  });
  // Switched off before the checks, so that the process-wide setting does not leak into later
  // tests.
  SetProfilingEnabled(false);
  EXPECT_EQ(create.GetCount(), creates + 1);
  EXPECT_EQ(remove.GetCount(), deletes + 1);
}

}  // namespace
