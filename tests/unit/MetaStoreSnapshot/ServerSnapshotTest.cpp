// The hub's snapshot stage in a real pipeline (version, sync clock,
// snapshot, procedure, view and index stages on the persistent adapter over
// an LMDB file), run by the real metadata-store actor on a real actor
// system: point-in-time reads, copy-on-write in the committing batch,
// deletion by absorption or removal in batches, interrupted deletions
// finished at the next start, and the checks on creation and deletion.
#include "MetaStore/MetaStoreSnapshot/ServerSnapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <Poco/JSON/Object.h>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallableActor.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/Exceptions.h"
#include "Common/ThreadAnnotations.h"
#include "ConfigManager/Settings/Setting.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "MetaStore/Common/SnapshotKeys.h"
#include "MetaStore/Interface/MetaStoreNotifierClient.h"
#include "MetaStore/MetaStore/MetaStoreActor.h"
#include "MetaStore/MetaStore/ServerMetaStoreVersion.h"
#include "MetaStore/MetaStoreSynchronizer/SyncTimeProvider.h"
#include "Telemetry/TelemetryActorBase.h"
#include "LogCapture.h"
#include "ThrownBy.h"
#include "AdapterTestSupport.h"
#include "unit/MetaStoreSnapshot/SnapshotTestSupport.h"
#include "TestDeadline.h"

namespace SnapshotTest {
namespace {

using KeySpace = std::map<std::string, std::string>;
// The hub's own node id, given to the version stage. Sync times are counted under node 0 instead,
// so the two kinds of version do not share a counter.
constexpr NodeId kHubNode = 1;

/// Stands where the hub's synchroniser stands (it is built elsewhere), and
/// takes the notifier as it does: every
/// commit that passes is one transaction of the hub, whose sync time (node 0,
/// the next counter) it stamps on each App entry. The counter lives with the
/// test, so it carries on across a restart as the hub's does.
class SyncClockStage final : public MetaStoreStage,
                             public StageAccessor,
                             public MetaStoreUpdater,
                             public MetaStoreNotifierClient,
                             public SyncTimeProvider {
 public:
  SyncClockStage(const Logger& parent, std::shared_ptr<std::atomic<uint64_t>> clock)
      : MetaStoreStage(parent, "SyncClock", 0), clock_(std::move(clock)) {}

  void ConnectStages() override {
    // The base class connects first, then both interfaces are looked up from the stage below.
    // Until this has run the two pointers are null, so no read or commit may come earlier.
    MetaStoreStage::ConnectStages();
    lowerAccessor_ = FindStage<StageAccessor>(GetLowerStage());
    lowerUpdater_ = FindStage<MetaStoreUpdater>(GetLowerStage());
  }
  std::unique_ptr<StageIterator> GetIterator(const StageQuery& query) override {
    return lowerAccessor_->GetIterator(query);
  }
  std::unique_ptr<StageReverseIterator> GetReverseIterator(const StageQuery& query) override {
    return lowerAccessor_->GetReverseIterator(query);
  }
  // Nothing is stamped in this phase, so preparing an update set does not move the clock. Only a
  // commit uses up a sync time.
  void PrepareUpdates(const std::vector<MetaStoreUpdates*>& updates) override {
    lowerUpdater_->PrepareUpdates(updates);
  }
  void CommitUpdates(const std::vector<MetaStoreUpdates*>& updates) override {
    // The counter is raised once per call and the stamp is shared by all sets, so everything in
    // one commit has the same sync time. From a clock at 0, the first commit stamps 1.
    const Version stamp(0, ++*clock_);
    for (MetaStoreUpdates* set : updates) {
      for (MetaStoreUpdate& update : *set) {
        // Entries of other indexes, such as snapshot copies, pass through unstamped. Puts and
        // deletes are not told apart here.
        if (update.GetKey().GetIndexId() == BoxedIndex::App) {
          update.GetValue().SetSecondElement(stamp);
        }
      }
    }
    // Forwarding comes after the stamping because the snapshot stage lies below and must see the
    // new sync times in the set that it commits.
    lowerUpdater_->CommitUpdates(updates);
  }
  void Flush() override { lowerUpdater_->Flush(); }
  void SetNotifier(MetaStoreNotifierBase* /*notifier*/) override {}
  // Returns the last stamp given out, not the next one. A snapshot taken at counter 5 thus covers
  // everything stamped up to 5, and the next commit gets 6.
  Version GetCurrentSyncTime() const override { return Version(0, clock_->load()); }
  uint64_t GetCurrentTimeMs() const override { return 0; }

 private:
  std::shared_ptr<std::atomic<uint64_t>> clock_;
  // Both point into the store's chain and are not owned here.
  StageAccessor* lowerAccessor_ = nullptr;
  MetaStoreUpdater* lowerUpdater_ = nullptr;
};

/// Records the events it is sent; the test waits for them.
class TelemetryRecorder final : public CallableActor<TelemetryActorBase> {
 public:
  // The recorder writes from an actor thread while the test waits on its own. Both hold the struct
  // through a shared_ptr, so it does not matter which of them finishes first.
  struct Events {
    ThreadMutex mutex;
    std::condition_variable changed;
    std::vector<std::string> triggers GUARDED_BY(mutex);

    /// The triggers once there are `count` of them (a minute at most).
    std::vector<std::string> Await(size_t count) {
      ThreadMutexLock lock(mutex);
      // The analysis does not follow the wait's release and retake of the lock.
      changed.wait_for(lock.Native(), std::chrono::seconds(60),
                       [&]() NO_THREAD_SAFETY_ANALYSIS { return triggers.size() >= count; });
      // The outcome of the wait is not looked at. After a timeout the caller gets the triggers
      // that did arrive, and the test's comparison fails instead of hanging.
      return triggers;
    }
  };
  explicit TelemetryRecorder(std::shared_ptr<Events> events) : events_(std::move(events)) {}
  void SendEvent(const std::string& eventName, JsonObjectPtr data, const std::optional<std::string>&) override {
    {
      ThreadMutexLock lock(events_->mutex);
      // Stored as event name and trigger joined by a colon, for example
      // "SnapshotGenerated:Manual".
      events_->triggers.push_back(eventName + ":" + data->getValue<std::string>("trigger"));
    }
    // The lock has been released by now, so a woken test thread can take the mutex at once.
    events_->changed.notify_all();
  }

 private:
  std::shared_ptr<Events> events_;
};

/// Told of dropped copies; can be told to fail at a given drop, and can run
/// a step of the test in the middle of a deletion, after a batch.
struct ListenerLog {
  std::vector<std::string> dropped;
  int batches = 0;
  int failAtDrop = 0;  // 1-based; 0 never
  // Runs at most once per log, from OnBatchCommitted, and so on the thread that carries out the
  // deletion.
  std::function<void()> afterFirstBatch;
};

class RecordingListener final : public SnapshotKeyListener {
 public:
  explicit RecordingListener(std::shared_ptr<ListenerLog> log) : log_(std::move(log)) {}
  void OnSnapshotKeyDropped(const SnapshotKeyPair& pair) override {
    // Copies of the snapshot records themselves come too; the tests follow
    // the application's string keys.
    if (pair.first.Get(0).GetType() != TupleElementType::String) {
      return;
    }
    log_->dropped.push_back(pair.first.Get(0).TextAsString() + "=" + pair.second.Get(0).TextAsString());
    // The drop is logged before this check, so the one that fails is in the list as well: with
    // failAtDrop 2 the second call sees a size of 2 and throws. The size is at least 1 here, so 0
    // never matches.
    if (log_->failAtDrop == static_cast<int>(log_->dropped.size())) {
      throw std::runtime_error("listener refused");
    }
  }
  void OnBatchCommitted() override {
    // The counter goes up for each batch, but only the step from 0 to 1 runs the hook. A commit
    // made inside the hook cannot start it again.
    if (++log_->batches == 1 && log_->afterFirstBatch) {
      log_->afterFirstBatch();
    }
  }

 private:
  // Shared with the fixture, because the listener itself is handed to the store while the test
  // reads the log from outside.
  std::shared_ptr<ListenerLog> log_;
};

/// A testable clock for creation times.
class ClockedServerSnapshot final : public ServerSnapshot {
 public:
  using ServerSnapshot::ServerSnapshot;
  // A fixed time, so a test can compare a snapshot's creationTime exactly.
  uint64_t now = 1'000'000'000;

 protected:
  uint64_t GetCurrentTime() override { return now; }
};

class ServerSnapshotTest : public ::testing::Test {
 protected:
  // Three pool threads mean that the store actor, the telemetry actor and the test really run side
  // by side, so anything they share needs a lock, an atomic or an answered call between them.
  ServerSnapshotTest() : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(3)) {
    // Created once per fixture and kept across Restart, so triggers from before and after a
    // restart end up in the same list.
    telemetry_ = system_.CreateActorOf(system_.GetDispatcher(), "TelemetryActor",
                                       [this] { return new TelemetryRecorder(events_); });
  }
  // The actors are stopped in the destructor's body, before any member is destroyed, since they
  // still use the event list and the key store.
  ~ServerSnapshotTest() override { system_.Stop(test_support::kDeadline); }

  /// Opens the LMDB file and starts a metadata-store actor over the chain.
  void Start(uint32_t batchSize = 0) {
    lmdb_ = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags,
                                        nullptr);
    // The same path is used at each start with the Keep policy, so a Restart finds the data that
    // the previous run left.
    lmdb_->Open(dir_.Path() / "meta", PersistentKeyStore::ResourcePolicy::Keep);
    // The chain writes through this wrapper, which counts committed batches. lmdb_ is kept as
    // well, so tests can read the raw file contents past all stages.
    counting_ = std::make_shared<MetaStoreTest::CountingKeyStore>(lmdb_);
    MetaStoreParams params;
    params.keyStore = counting_;
    auto store = std::make_unique<MetaStore>(params);
    // Stages are added from the bottom up: the adapter, the core stages, snapshots, the sync clock
    // and the version stage on top. The clock must lie above the snapshot stage, or commits would
    // reach that stage unstamped.
    store->AddStage(std::make_shared<MetaStoreAdapter>(parent_, counting_, 0));
    AddCoreStages(*store, parent_);
    MetaStoreSnapshot::Params snapshotParams;
    snapshotParams.transformBatchSize = batchSize;
    stage_ = std::make_shared<ClockedServerSnapshot>(
        parent_, std::make_unique<SnapshotConfig>(store.get(), KelsumVersion(4)), snapshotParams, 0);
    store->AddStage(stage_);
    store->AddStage(std::make_shared<SyncClockStage>(parent_, clock_));
    store->AddStage(std::make_shared<ServerMetaStoreVersion>(parent_, kHubNode, std::vector<BoxedRange>(), false));
    store->LinkStages();
    // The plain pointer is taken before ownership moves on. It is valid while the actor lives, and
    // only code already running on the actor may use it.
    store_ = store.get();
    // Parks the store until the actor factory takes it. The factory moves it out, so it can build
    // just one actor per start.
    pending_ = std::move(store);
    // The running number gives the actor a new name at each start, so a restarted one never reuses
    // the name of the one before it.
    actor_ = system_.CreateActorOf(system_.GetDispatcher(), "MetaStore" + std::to_string(++starts_),
                                   [this] { return new MetaStoreActor(std::move(pending_), nullptr); });
    // Each start gets a fresh log. Hooks and failAtDrop must therefore be set after Start, and a
    // Restart clears them along with the counts.
    listenerLog_ = std::make_shared<ListenerLog>();
    MetaStoreSetupParams setup;
    setup.snapshotKeyListenerFactory = [log = listenerLog_](MetaStore*) {
      return std::make_unique<RecordingListener>(log);
    };
    // Waits for the actor to finish its set-up, so a test may call the store as soon as Start
    // returns.
    CallExternal(0, actor_, &MetaStoreSetupControl::SetUp, setup);
  }

  void Stop() {
    // The actor goes first because it owns the store and its stages. Then the fixture drops its
    // own references, the LMDB store last, so that the file is released before the next Start
    // opens it.
    system_.StopActor(actor_, test_support::kDeadline);
    actor_ = nullptr;
    stage_.reset();
    counting_.reset();
    lmdb_.reset();
  }

  // The batch size is not remembered from the earlier Start. A test that depends on small batches
  // has to pass it again.
  void Restart(uint32_t batchSize = 0) {
    Stop();
    Start(batchSize);
  }

  // All entries go into one batch and so get one sync time. Two changes that must count as
  // separate transactions need two calls.
  void Put(const KeySpace& entries) {
    auto batch = CallExternal(0, actor_, &TupleKeyStore::CreateWriteBatch);
    for (const auto& [key, value] : entries) {
      batch->Put(S(key), S(value));
    }
    CallExternal(0, actor_, &TupleKeyStore::Commit, batch);
  }
  void Delete(const std::vector<std::string>& keys) {
    auto batch = CallExternal(0, actor_, &TupleKeyStore::CreateWriteBatch);
    for (const std::string& key : keys) {
      batch->Delete(S(key));
    }
    CallExternal(0, actor_, &TupleKeyStore::Commit, batch);
  }

  /// The application's string keys as the snapshot (or live) read shows
  /// them: the whole key space of string keys.
  KeySpace Read(uint32_t snapshotId = kNoSnapshotId) {
    const Tuple begin = Fixed({TupleElement(std::string())});
    // The upper bound lies above strings, so keys that begin with another type, such as the
    // snapshot bookkeeping, can turn up in the range. The loop skips them.
    const Tuple end = Fixed({TupleElement::Max()});
    auto it = CallExternal(0, actor_, &TupleKeyStore::GetIterator,
                           KeyRangeQuery(TupleRange(begin.GetRange(), end.GetRange()), snapshotId));
    KeySpace space;
    for (; it->IsValid(); it->MoveNext()) {
      if (it->GetKey().Get(0).GetType() != TupleElementType::String) {
        continue;
      }
      space[it->GetKey().Get(0).TextAsString()] = it->GetValue().Get(0).TextAsString();
    }
    return space;
  }

  uint32_t Create(const std::string& label = "") {
    // CreateSnapshot returns the whole list, and the new snapshot is its last element.
    return CallExternal(0, actor_, &SnapshotManagerBase::CreateSnapshot, label).back().id;
  }
  SnapshotList DeleteSnapshot(uint32_t id) {
    // Returns the snapshots that are left. The call is answered only when the deletion has ended,
    // so copies can be checked right afterwards.
    return CallExternal(0, actor_, &SnapshotManagerBase::DeleteSnapshot, id);
  }
  SnapshotList List() { return CallExternal(0, actor_, &SnapshotManagerBase::ListSnapshots); }
  void Configure(const std::vector<Config::Setting>& settings) {
    CallExternal(0, actor_, &Config::ConfigObserver::OnConfigChanged, settings);
  }

  /// The raw entries of an index as "key text".
  std::vector<std::string> StoredKeys(uint8_t index) {
    std::vector<std::string> keys;
    // Scans the whole LMDB file directly and picks out the index by its id. The entries come in
    // stored order, which the expected lists below depend on.
    for (auto it = lmdb_->GetIterator(KeyRange(), nullptr); it->IsValid(); it->MoveNext()) {
      const BoxedKey key = BoxedKey::FromTuple(ConstTuple(it->Key()));
      if (key.GetIndexId() == index) {
        keys.push_back(key.ToString());
      }
    }
    return keys;
  }
  /// The application's live entries (App keys but the snapshot
  /// bookkeeping) as stored, bytes and all.
  std::vector<std::pair<std::string, std::string>> StoredLive() {
    std::vector<std::pair<std::string, std::string>> entries;
    for (auto it = lmdb_->GetIterator(KeyRange(), nullptr); it->IsValid(); it->MoveNext()) {
      const BoxedKey key = BoxedKey::FromTuple(ConstTuple(it->Key()));
      if (key.GetIndexId() != BoxedIndex::App || key.Unbox().Get(0).GetType() != TupleElementType::String) {
        continue;
      }
      // Takes the raw bytes of key and value, stamps included. A record rewritten with the same
      // text but a new version would therefore still count as changed.
      entries.emplace_back(std::string(it->Key().Data(), it->Key().Size()),
                           std::string(it->Value().Data(), it->Value().Size()));
    }
    return entries;
  }

  std::vector<std::string> AwaitTriggers(size_t count) { return events_->Await(count); }

  static BoxedKey Copy(uint32_t snapshot, const std::string& key) {
    return MakeSnapshotPhysicalKey(snapshot, BoxedKey(BoxedIndex::App, S(key)));
  }

  // Declared first and so destroyed last: the directory outlives the LMDB store that keeps its
  // file there.
  TempDir dir_;
  Logger parent_{"MetaStore"};
  // Belongs to the fixture and not to the store, so sync times keep rising after a Restart and new
  // commits stay later than the stored snapshots.
  std::shared_ptr<std::atomic<uint64_t>> clock_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<TelemetryRecorder::Events> events_ = std::make_shared<TelemetryRecorder::Events>();
  ActorSystem system_;
  ActorRef telemetry_;
  std::shared_ptr<LMDBStore> lmdb_;
  std::shared_ptr<MetaStoreTest::CountingKeyStore> counting_;
  std::shared_ptr<ClockedServerSnapshot> stage_;
  std::unique_ptr<MetaStore> pending_;
  MetaStore* store_ = nullptr;
  ActorRef actor_;
  std::shared_ptr<ListenerLog> listenerLog_;
  int starts_ = 0;
};

// ---- Point in time ------------------------------------------------------------

TEST_F(ServerSnapshotTest, ASnapshotReadsAsTheKeySpaceDidWhenItWasTaken) {
  Start();
  Put({{"a", "a1"}, {"b", "b1"}, {"c", "c1"}, {"d", "d1"}, {"e", "e1"}});
  // e is gone before the first snapshot and comes back after it. The first snapshot must not show
  // it, although the live key exists again later.
  Delete({"e"});
  const KeySpace atFirst = Read();
  const uint32_t first = Create("first");

  Put({{"b", "b2"}, {"c", "c2"}, {"f", "f2"}, {"e", "e2"}});
  Delete({"d"});
  const KeySpace atSecond = Read();
  const uint32_t second = Create("second");

  Put({{"a", "a3"}, {"b", "b3"}, {"g", "g3"}});
  Delete({"c", "f"});
  // b has now been b1, b2, b3 and b4. The first snapshot keeps b1 and the second b2, while b3 was
  // never seen by a snapshot and may be lost.
  Put({{"b", "b4"}});
  const KeySpace live = Read();

  EXPECT_EQ(atFirst, (KeySpace{{"a", "a1"}, {"b", "b1"}, {"c", "c1"}, {"d", "d1"}}));
  EXPECT_EQ(Read(first), atFirst);
  EXPECT_EQ(Read(second), atSecond);
  EXPECT_EQ(live, (KeySpace{{"a", "a3"}, {"b", "b4"}, {"e", "e2"}, {"g", "g3"}}));

  // The same after a restart, and from the stored list.
  Restart();
  EXPECT_EQ(Read(first), atFirst);
  EXPECT_EQ(Read(second), atSecond);
  EXPECT_EQ(Read(), live);
  // Both records come back from the store in order of age, with their labels.
  const SnapshotList listed = List();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].label, "first");
  EXPECT_EQ(listed[1].label, "second");

  // A snapshot that does not exist cannot be read.
  const Thrown thrown = ThrownBy<SnapshotDoesNotExistException>([&] { Read(99); });
  EXPECT_EQ(thrown.message, "Snapshot does not exist");
}

TEST_F(ServerSnapshotTest, TheFirstChangeAfterTheNewestSnapshotIsCopiedInTheSameCommit) {
  Start();
  Put({{"a", "a1"}, {"b", "b1"}, {"gone", "x"}});
  // Leaves a key that was deleted before the snapshot, for the "gone" case further down.
  Delete({"gone"});
  // Without a snapshot nothing is copied.
  Put({{"a", "a0"}});
  EXPECT_TRUE(StoredKeys(BoxedIndex::SnapPhys).empty());
  // Sets a back to a1, which is the value the first snapshot has to keep.
  Put({{"a", "a1"}});

  const uint32_t first = Create();
  // Read after Create, since creating a snapshot writes to the store as well. The difference then
  // covers the next Put alone.
  const int batches = counting_->batchesCommitted;
  Put({{"a", "a2"}});
  // One write to LMDB holding the change and the copy.
  EXPECT_EQ(counting_->batchesCommitted, batches + 1);
  EXPECT_EQ(StoredKeys(BoxedIndex::SnapPhys), std::vector<std::string>{Copy(first, "a").ToString()});

  Put({{"a", "a3"}});       // changed again: no second copy
  Put({{"new", "n"}});      // created after: nothing to keep
  Put({{"gone", "back"}});  // deleted before: nothing to keep
  Delete({"b"});            // deleted after: the old value is kept
  EXPECT_EQ(StoredKeys(BoxedIndex::SnapPhys),
            (std::vector<std::string>{Copy(first, "a").ToString(), Copy(first, "b").ToString()}));
  EXPECT_EQ(Read(first), (KeySpace{{"a", "a1"}, {"b", "b1"}}));

  // A newer snapshot takes the copies from then on.
  const uint32_t second = Create();
  // For the second snapshot both keys change for the first time: n and a3 are copied there. The
  // first snapshot already has its copy of a and gets nothing more.
  Put({{"new", "n2"}, {"a", "a4"}});
  EXPECT_EQ(StoredKeys(BoxedIndex::SnapPhys),
            (std::vector<std::string>{Copy(first, "a").ToString(), Copy(first, "b").ToString(),
                                      Copy(second, "a").ToString(), Copy(second, "new").ToString()}));
  // a and new come from the copies of the second snapshot. gone has not changed since, so its
  // value still comes from the live data.
  EXPECT_EQ(Read(second), (KeySpace{{"a", "a3"}, {"gone", "back"}, {"new", "n"}}));
  // The first snapshot does not show new: the key did not exist when it was taken, although a
  // newer snapshot now has a copy of it.
  EXPECT_EQ(Read(first), (KeySpace{{"a", "a1"}, {"b", "b1"}}));
}

TEST_F(ServerSnapshotTest, RawCopiesAreListedBySnapshotWithPlainKeysAndValues) {
  Start();
  Put({{"a", "a1"}, {"b", "b1"}});
  const uint32_t first = Create();
  // One commit changes both keys, so the first snapshot gets a1 and b1. The later change of a puts
  // a2 into the second.
  Put({{"b", "b2"}, {"a", "a2"}});
  const uint32_t second = Create();
  Put({{"a", "a3"}});
  auto read = [&](uint32_t snapshotId) {
    const Tuple begin = S("a"), end = S("z");
    auto it = CallExternal(0, actor_, &SnapshotInternals::GetPhysicalSnapshotIterator,
                           KeyRangeQuery(TupleRange(begin.GetRange(), end.GetRange()), snapshotId));
    std::vector<std::string> pairs;
    for (; it->IsValid(); it->MoveNext()) {
      pairs.push_back(it->GetKey().Get(0).TextAsString() + "=" + it->GetValue().Get(0).TextAsString());
    }
    return pairs;
  };
  // Without a snapshot id the copies of all snapshots are listed, by snapshot first and then by
  // key. That is why a appears twice and a=a2 comes last.
  EXPECT_EQ(read(kNoSnapshotId), (std::vector<std::string>{"a=a1", "b=b1", "a=a2"}));
  EXPECT_EQ(read(first), (std::vector<std::string>{"a=a1", "b=b1"}));
  EXPECT_EQ(read(second), std::vector<std::string>{"a=a2"});
}

// ---- Deleting -------------------------------------------------------------------

/// Three snapshots over a history in which every kind of copy occurs.
class ServerSnapshotDeletionTest : public ServerSnapshotTest {
 protected:
  void SetUp() override {
    // Batches of two updates make most deletions here take several commits, so there are points in
    // between where one can fail or be interleaved.
    Start(2);
    Put({{"a", "a1"}, {"b", "b1"}, {"c", "c1"}, {"d", "d1"}});
    first_ = Create("first");
    // Together with the deletion of b below, this gives the first snapshot the copies a1 and b1. e
    // is new, so it needs none.
    Put({{"a", "a2"}, {"e", "e2"}});
    Delete({"b"});
    second_ = Create("second");
    // Copied into the second snapshot: a2, c1 and e2. c1 is also what the first snapshot sees, but
    // it is stored once, in the newest snapshot at the time of the change, and older ones find it
    // along the chain.
    Put({{"a", "a3"}, {"c", "c3"}, {"e", "e3"}, {"f", "f3"}});
    third_ = Create("third");
    // Gives the third snapshot the copies d1, f3 and a3. All three snapshots see d1, so a wrong
    // deletion of the third would break the other two.
    Put({{"d", "d4"}, {"f", "f4"}, {"a", "a4"}});
    // Each view is read before anything is deleted, so the later comparisons do not depend on a
    // deletion having worked.
    views_ = {{first_, Read(first_)}, {second_, Read(second_)}, {third_, Read(third_)}};
    live_ = StoredLive();
    ASSERT_EQ(views_[first_], (KeySpace{{"a", "a1"}, {"b", "b1"}, {"c", "c1"}, {"d", "d1"}}));
    ASSERT_EQ(views_[second_], (KeySpace{{"a", "a2"}, {"c", "c1"}, {"d", "d1"}, {"e", "e2"}}));
  }

  void ExpectOthersUnchanged(uint32_t deleted) {
    // The deleted snapshot is dropped from the expected views for good, so the helper can be
    // called after each of several deletions in turn.
    views_.erase(deleted);
    for (const auto& [id, view] : views_) {
      SCOPED_TRACE(id);
      EXPECT_EQ(Read(id), view);
    }
    EXPECT_EQ(StoredLive(), live_) << "live data was touched";
  }

  /// The stored copies of one snapshot.
  std::vector<std::string> CopiesOf(uint32_t id) {
    const BoxedRange range = MakeSnapshotCopiesRange(id);
    std::vector<std::string> keys;
    for (auto it = lmdb_->GetIterator(KeyRange(), nullptr); it->IsValid(); it->MoveNext()) {
      const BoxedKey key = BoxedKey::FromTuple(ConstTuple(it->Key()));
      // The range takes in the physical copies of one snapshot only, so a copy that has been moved
      // counts for its new owner.
      if (range.Contains(key)) {
        keys.push_back(key.ToString());
      }
    }
    return keys;
  }

  uint32_t first_ = 0, second_ = 0, third_ = 0;
  std::map<uint32_t, KeySpace> views_;
  std::vector<std::pair<std::string, std::string>> live_;
};

TEST_F(ServerSnapshotDeletionTest, AMiddleSnapshotIsAbsorbedIntoTheOlderOne) {
  ASSERT_EQ(CopiesOf(second_).size(), 3u);  // a2, c1, e2
  const std::vector<std::string> firstBefore = CopiesOf(first_);
  const SnapshotList left = DeleteSnapshot(second_);
  // The returned list already lacks the deleted snapshot and keeps the others in order.
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].id, first_);
  EXPECT_EQ(left[1].id, third_);
  EXPECT_TRUE(CopiesOf(second_).empty());
  // c1 was current when the first was taken: it moved there; a2 and e2 came
  // later: no older snapshot can see them, so they were dropped and told.
  EXPECT_EQ(CopiesOf(first_).size(), firstBefore.size() + 1);
  EXPECT_EQ(listenerLog_->dropped, (std::vector<std::string>{"a=a2", "e=e2"}));
  EXPECT_GE(listenerLog_->batches, 2);  // batches of two updates
  ExpectOthersUnchanged(second_);
  const Thrown thrown = ThrownBy<SnapshotDoesNotExistException>([&] { Read(second_); });
  EXPECT_EQ(thrown.message, "Snapshot does not exist");
}

TEST_F(ServerSnapshotDeletionTest, TheOldestSnapshotsCopiesAreRemovedInBatches) {
  ASSERT_EQ(CopiesOf(first_).size(), 2u);  // a1, b1
  // No older snapshot exists to take the copies over, so both a1 and b1 are dropped and neither is
  // moved.
  DeleteSnapshot(first_);
  EXPECT_TRUE(CopiesOf(first_).empty());
  EXPECT_EQ(listenerLog_->dropped, (std::vector<std::string>{"a=a1", "b=b1"}));
  // Two removals fill exactly one batch of two, and no empty batch follows it.
  EXPECT_EQ(listenerLog_->batches, 1);
  ExpectOthersUnchanged(first_);
  // And the newest, then the last one left.
  DeleteSnapshot(third_);
  // The second snapshot is now the oldest and still reads d1, so d1 had to move to it from the
  // third. a3 and f3 came after the second was taken and could be dropped.
  ExpectOthersUnchanged(third_);
  DeleteSnapshot(second_);
  // With the last snapshot gone nobody can read a copy any more, so the space for physical copies
  // must be empty.
  EXPECT_TRUE(StoredKeys(BoxedIndex::SnapPhys).empty());
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(StoredLive(), live_);
}

TEST_F(ServerSnapshotDeletionTest, AnInterruptedDeletionIsFinishedAtTheNextStart) {
  // Absorbing goes in key order: a2 dropped, c1 moved (a put and a delete:
  // the first batch), then e2 dropped, where the listener fails.
  listenerLog_->failAtDrop = 2;
  EXPECT_THROW(DeleteSnapshot(second_), std::runtime_error);
  // The first batch, with a2 and c1, was committed and stays. The listener threw before the
  // removal of e2 was committed, so that copy is still there.
  EXPECT_EQ(CopiesOf(second_), std::vector<std::string>{Copy(second_, "e").ToString()});
  const SnapshotList during = List();
  ASSERT_EQ(during.size(), 3u);
  // The record is marked DELETING before the keys are touched and stays listed after the failure.
  // That mark is what lets the next start find the unfinished work.
  EXPECT_EQ(during[1].state, static_cast<uint8_t>(SnapshotState::DELETING));
  EXPECT_EQ(CallExternal(0, actor_, &SnapshotManagerBase::GetSnapshotStats).snapshotCount, 3u);
  // A DELETING snapshot never takes new copies.
  EXPECT_EQ(Read(first_), views_[first_]);
  // Both neighbours read correctly in the half-finished state, with c1 already moved to the first
  // snapshot and e2 still lying in the second.
  EXPECT_EQ(Read(third_), views_[third_]);

  // Restart brings a fresh listener log whose failAtDrop is 0, so the cleanup is not stopped a
  // second time. The batch size of 2 is passed again to keep it in several steps.
  Restart(2);
  // The start queued the cleanup, which yields between its batches: wait
  // for it, one round trip at a time.
  for (int round = 0; round < 10000 && List().size() != 2; ++round) {
  }
  const SnapshotList after = List();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].id, first_);
  EXPECT_EQ(after[1].id, third_);
  EXPECT_TRUE(CopiesOf(second_).empty());
  ExpectOthersUnchanged(second_);
}

TEST_F(ServerSnapshotDeletionTest, OneDeletionAtATimeAndCommitsMeanwhileCopyIntoTheNewest) {
  std::optional<Thrown> second;
  // The hook already runs on the store's actor, so it calls the stage and the store directly. A
  // CallExternal from here would wait for the very actor that is busy running it.
  listenerLog_->afterFirstBatch = [this, &second] {
    // Runs on the actor between two batches, where other calls interleave.
    second = ThrownBy<SnapshotException>([this] { stage_->DeleteSnapshot(third_); });
    auto batch = store_->CreateWriteBatch();
    batch->Put(S("e"), S("e5"));
    // This commit lands between two deletion batches. The second snapshot is already marked
    // DELETING, so the old value e3 has to go to the third.
    store_->Commit(batch);
  };
  DeleteSnapshot(second_);
  // Shows that the hook ran at all; without it the later checks would also pass for a deletion
  // that never paused.
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->message, "Snapshot deletion in progress");
  EXPECT_EQ(List().size(), 2u);
  // e3 was seen by the third snapshot: copied there, not into the one going.
  EXPECT_EQ(Read(third_), views_[third_]);
  EXPECT_EQ(Read(first_), views_[first_]);
  EXPECT_EQ(Read()["e"], "e5");
}

// ---- Checks -----------------------------------------------------------------------

TEST_F(ServerSnapshotTest, TheMigrationSnapshotCannotBeDeleted) {
  Start();
  Put({{"a", "a1"}});
  const uint32_t first = Create();
  const uint32_t second = Create();
  // The setting names the id of the one snapshot that must not be deleted.
  Configure({Config::Setting("FsMigration.Snapshot", first)});
  const Thrown thrown = ThrownBy<AuthorizationException>([&] { DeleteSnapshot(first); });
  EXPECT_EQ(thrown.message, "Snapshot is protected");
  EXPECT_EQ(List().size(), 2u);
  // The protection covers only the named snapshot; others can be deleted while it is in force.
  DeleteSnapshot(second);
  // Setting the id to 0 lifts the protection, after which the same deletion goes through.
  Configure({Config::Setting("FsMigration.Snapshot", uint32_t{0})});
  EXPECT_TRUE(DeleteSnapshot(first).empty());
  EXPECT_EQ(ThrownBy<SnapshotDoesNotExistException>([&] { DeleteSnapshot(first); }).message,
            "Snapshot does not exist");
}

TEST_F(ServerSnapshotTest, DisabledSnapshotsRefuseCreation) {
  Start();
  Configure({Config::Setting("Snapshots.Enabled", uint32_t{0})});
  const Thrown thrown = ThrownBy<InvalidStateException>([&] { Create("x"); });
  EXPECT_EQ(thrown.message, "Snapshots are disabled");
  EXPECT_TRUE(List().empty());
  Configure({Config::Setting("Snapshots.Enabled", uint32_t{1})});
  // The id is 1, so the refused creation above did not use one up.
  EXPECT_EQ(Create("x"), 1u);
}

TEST_F(ServerSnapshotTest, LabelsAreTrimmedAndChecked) {
  Start();
  struct Case {
    std::string given;
    std::optional<std::string> stored;  // none: refused
  };
  // The cases cover trimming of blanks, tabs and line ends on both sides, a label of blanks only
  // that becomes an accepted empty one, the size limit from both sides (40 passes, 41 fails), and
  // one allowed and one forbidden character.
  const std::vector<Case> cases = {
      {"  daily (1)\t\n", "daily (1)"},
      {"", ""},
      {"   ", ""},
      {std::string(40, 'x'), std::string(40, 'x')},
      {std::string(41, 'x'), std::nullopt},
      {"semi;colon", std::nullopt},
      {"under_score-dash", "under_score-dash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.given + "]");
    if (c.stored) {
      const SnapshotList list = CallExternal(0, actor_, &SnapshotManagerBase::CreateSnapshot, c.given);
      // Accepted labels pile up in one store, so the list grows from case to case and the new
      // snapshot is always its last element.
      EXPECT_EQ(list.back().label, *c.stored);
    } else {
      const Thrown thrown = ThrownBy<InvalidArgumentException>(
          [&] { CallExternal(0, actor_, &SnapshotManagerBase::CreateSnapshot, c.given); });
      EXPECT_EQ(thrown.message, "Invalid snapshot label (allowed chars: a-z, A-Z, 0-9, '-_ ()', max size 40).");
    }
  }
}

TEST_F(ServerSnapshotTest, CreationRecordsTheSyncTimeAndReportsItsTrigger) {
  Start();
  Put({{"a", "a1"}});
  Put({{"b", "b1"}});
  boost::uuids::uuid schedule{};
  // A value-initialised uuid is nil. Setting one byte makes it differ from the nil id that a
  // manual snapshot has.
  schedule.data[3] = 9;
  // Read before the creation, because the snapshot must carry the sync time of the last commit
  // before it, not that of its own bookkeeping.
  const uint64_t syncTime = clock_->load();
  const SnapshotList manual = CallExternal(0, actor_, &SnapshotManagerBase::CreateSnapshot, std::string("m"));
  const SnapshotList scheduled =
      CallExternal(0, actor_, &SnapshotManagerBase::CreateScheduledSnapshot, std::string("s"), schedule);
  ASSERT_EQ(scheduled.size(), 2u);
  EXPECT_EQ(manual.back().version.Get(0), syncTime);
  // The version has one entry, the sync time under node 0, and none for the hub's own node.
  EXPECT_EQ(manual.back().version.Size(), 1u);
  EXPECT_EQ(scheduled.back().scheduleId, schedule);
  EXPECT_TRUE(manual.back().scheduleId.is_nil());
  EXPECT_EQ(scheduled.back().creationTime, 1'000'000'000u);
  EXPECT_EQ(scheduled.back().state, static_cast<uint8_t>(SnapshotState::ACTIVE));
  // Events reach the recorder through another actor, so they may arrive after the creation calls
  // have returned. The test waits for two before comparing.
  EXPECT_EQ(AwaitTriggers(2), (std::vector<std::string>{"SnapshotGenerated:Manual", "SnapshotGenerated:Automatic"}));
}

TEST_F(ServerSnapshotTest, AnnouncedChangesJoinOrLeaveTheListWithoutKeyWork) {
  Start();
  Put({{"a", "a1"}});
  const uint32_t first = Create();
  SnapshotInfo announced;
  // This id was never created here. The record enters the list only because it is announced.
  announced.id = 40;
  announced.state = static_cast<uint8_t>(SnapshotState::ACTIVE);
  announced.version.Add(Version(0, 1000));
  CallExternal(0, actor_, &SnapshotObserver::OnSnapshotChanged, SnapshotObservable::SnapshotEntry{announced, true});
  EXPECT_EQ(List().size(), 2u);
  SnapshotInfo deleting = announced;
  deleting.state = static_cast<uint8_t>(SnapshotState::DELETING);
  CallExternal(0, actor_, &SnapshotObserver::OnSnapshotChanged, SnapshotObservable::SnapshotEntry{deleting, true});
  // The announcement of DELETING is ignored: the listed record keeps its ACTIVE state until
  // DELETED arrives.
  EXPECT_EQ(List().back().state, static_cast<uint8_t>(SnapshotState::ACTIVE));
  SnapshotInfo deleted = announced;
  deleted.state = static_cast<uint8_t>(SnapshotState::DELETED);
  CallExternal(0, actor_, &SnapshotObserver::OnSnapshotChanged, SnapshotObservable::SnapshotEntry{deleted, false});
  ASSERT_EQ(List().size(), 1u);
  // Only the announced snapshot left the list; the local one is untouched.
  EXPECT_EQ(List()[0].id, first);
  // Nothing was stored for them.
  Restart();
  EXPECT_EQ(List().size(), 1u);
}

TEST_F(ServerSnapshotTest, NothingWorksBeforeTheListIsLoaded) {
  // The store is built but never opened, so the stage exists and can be found while its list has
  // not been loaded.
  LmdbMetaStore meta([](MetaStore& store, const Logger& parent) {
    AddCoreStages(store, parent);
    store.AddStage(std::make_shared<ServerSnapshot>(
        parent, std::make_unique<SnapshotConfig>(&store, KelsumVersion(4)), MetaStoreSnapshot::Params(), 0));
  });
  auto* manager = meta.Store().FindStageInterface<SnapshotManagerBase>();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(ThrownBy<InvalidStateException>([&] { manager->ListSnapshots(); }).message, "Snapshots are not opened!");
  EXPECT_EQ(ThrownBy<InvalidStateException>([&] { manager->GetSnapshotStats(); }).message,
            "Snapshots are not opened!");
  // The deletion fails on the missing list before it looks for the id; otherwise the error would
  // be that snapshot 1 does not exist.
  EXPECT_EQ(ThrownBy<InvalidStateException>([&] { manager->DeleteSnapshot(1); }).message,
            "Snapshots are not opened!");
}

}  // namespace
}  // namespace SnapshotTest

namespace SnapshotTest {
namespace {

TEST(ServerSnapshotOutsideActors, ACreationOutsideTheActorsSendsNoTelemetryAndSaysSo) {
  // The clock starts at 7 and no commit comes before the creation, so 7 is the sync time expected
  // in the snapshot's version.
  auto clock = std::make_shared<std::atomic<uint64_t>>(7);
  LmdbMetaStore meta([clock](MetaStore& store, const Logger& parent) {
    AddCoreStages(store, parent);
    store.AddStage(std::make_shared<ServerSnapshot>(
        parent, std::make_unique<SnapshotConfig>(&store, KelsumVersion(4)), MetaStoreSnapshot::Params(), 0));
    store.AddStage(std::make_shared<SyncClockStage>(parent, clock));
  });
  meta.Store().Open();
  LogCapture log;
  // Called on the test's own thread. The creation still succeeds, and only the telemetry event is
  // given up, with one log line in its place.
  const SnapshotList list = meta.Store().CreateSnapshot("outside");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].version.Get(0), 7u);
  EXPECT_EQ(log.Count("Telemetry attempted without access to actor system. This is not possible."), 1);
}

}  // namespace
}  // namespace SnapshotTest
