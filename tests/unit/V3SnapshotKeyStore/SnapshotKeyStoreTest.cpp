// The V3 snapshot key store as an actor over a real LMDB store, with the
// client snapshot manager reaching a scripted snapshot service through the
// real proxy and hub changes carried into it as the synchroniser carries
// them: live and snapshot reads, guarded ranges, backup, start and stop, and
// how every call and failure travels through its dispatch.
#include "KeyStore/V3/SnapshotKeyStore/SnapshotKeyStore.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/uuid/uuid.hpp>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorHost.h"
#include "Actors/ActorState.h"
#include "Actors/CallAsync.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "KeyStore/V3/SnapshotKeyStore/SnapshotManagerClient.h"
#include "KeyStore/V3/VersionedKeyStore/KeyStoreAtomicCounter.h"
#include "LogCapture.h"
#include "SnapshotClientTestSupport.h"
#include "ThrownBy.h"
#include "UnservedConfigManager.h"
#include "FileTestSupport.h"
#include "TestDeadline.h"
#include "MissingPrerequisite.h"

namespace {

using namespace snapshot_client_test;
using Entry = SnapshotObservable::SnapshotEntry;
using Pairs = std::map<std::string, std::string>;

/// A configuration manager that only answers registrations, recording them.
class RecordingConfigManager : public UnservedConfigManager {
 public:
  explicit RecordingConfigManager(std::shared_ptr<Inbox<std::string>> seen) : seen_(std::move(seen)) {}
  // Joins the actor name and its targets with blanks, so one inbox entry holds the whole
  // registration, for example "SnapshotKeyStore FsMigration".
  Config::SettingList RegisterActorForTargets(const std::string& actor,
                                              const std::vector<std::string>& targets) override {
    std::string text = actor;
    for (const std::string& target : targets) {
      text += " " + target;
    }
    seen_->Add(text);
    // The caller gets one setting back, so the store has a real answer to process while it
    // registers.
    return {Config::Setting("FsMigration.Snapshot", uint32_t{3})};
  }

 private:
  std::shared_ptr<Inbox<std::string>> seen_;
};

/// An interface the store does not serve.
class Unserved {
 public:
  virtual ~Unserved() = default;
  // Called on the store to reach the end of its dispatch, where no served interface matches.
  virtual void Poke() = 0;
};

/// Every user key: from (__min__) to (__max__).
TupleRange AllKeys() {
  Tuple begin;
  begin.Append(TupleElement::Min());
  Tuple end;
  end.Append(TupleElement::Max());
  return TupleRange(begin.GetRange(), end.GetRange());
}

class SnapshotKeyStoreTest : public SnapshotServiceFixture {
 protected:
  // Runs before the members of this class are destroyed, so the store actor has ended while
  // consistent_ and makeManager_ still exist.
  ~SnapshotKeyStoreTest() override { system_.Stop(test_support::kDeadline); }

  /// The store of `directory`, started as the actor "SnapshotKeyStore".
  /// `prepare` writes to the consistent store before anything runs.
  ActorRef Start(const std::string& directory = "client", bool withCounter = false,
                 std::function<bool(const ConstTuple&)> isSnapshotKey = IsSnapKey,
                 const std::function<void(V3::ConsistentKeyStore&)>& prepare = nullptr) {
    // Calling Start again with the same directory reopens the data of the earlier run, which the
    // restart test depends on.
    auto consistent = OpenConsistentStore(dir_.Path() / directory);
    if (prepare) {
      prepare(*consistent);
    }
    auto store = MakeVersionedStore(consistent, 1);
    // Both ways of building the manager hand it a plain pointer to the versioned store, so this
    // has to happen before the store is moved into the parts below. The object keeps its address
    // when it is moved.
    std::unique_ptr<V3::SnapshotManagerClient> manager =
        makeManager_ ? makeManager_(store.get())
                     : std::make_unique<V3::SnapshotManagerClient>(proxy_, store.get(), IsSnapKey, 5000);
    std::unique_ptr<V3::KeyStoreAtomicCounter> counter;
    // Without a counter the store is built with a null one, and its counter calls fail with "No
    // atomic counter".
    if (withCounter) {
      // The counter holds a plain pointer, so the consistent store has to outlive it. Stop
      // respects that by stopping the actor before it drops consistent_.
      counter = std::make_unique<V3::KeyStoreAtomicCounter>(consistent.get(), 0, std::map<std::string, int64_t>{});
    }
    consistent_ = consistent;
    // A lambda that captured the unique_ptrs themselves could not be copied, so they travel in a
    // shared tuple. The factory moves them out and can therefore build the actor once.
    auto parts = std::make_shared<
        std::tuple<std::unique_ptr<V3::VersionedKeyStore>, std::unique_ptr<V3::SnapshotManagerClient>,
                   std::unique_ptr<V3::KeyStoreAtomicCounter>>>(std::move(store), std::move(manager),
                                                                std::move(counter));
    store_ = system_.CreateActorOf(system_.GetDispatcher(), "SnapshotKeyStore", [parts, isSnapshotKey] {
      return new V3::SnapshotKeyStore(std::move(std::get<0>(*parts)), std::move(std::get<1>(*parts)),
                                      std::move(std::get<2>(*parts)), isSnapshotKey);
    });
    // Creation does not wait for the start to end. The reference comes back even while the actor
    // is still starting, or when its start is going to fail, and the first call made through it
    // shows the outcome.
    return store_;
  }

  // The actor has to be stopped first, since it works on the consistent store; then the test's own
  // reference goes, so that the directory can be opened again. store_ keeps naming the stopped
  // actor until the next Start.
  void Stop() {
    system_.StopActor(store_, test_support::kDeadline);
    consistent_.reset();
  }

  void Sync() {
    VersionVector end;
    auto updates = hub_.Fetch(known_, end);
    // The batch is passed by reference and not copied. CallExternal returns when the call has been
    // answered, so the local object lives long enough.
    CallExternal(0, store_, &V3::KeyStoreUpdater::ApplyUpdates, std::ref(*updates), known_, end);
  }

  // Meant for LiveKey keys. A SnapKey is refused here with "Snapshots are read-only.", so the
  // tests bring snapshotted keys in through the hub and Sync.
  void Commit(const Tuple& key, const Tuple& value) {
    auto batch = CallExternal(0, store_, &TupleKeyStore::CreateWriteBatch);
    batch->Put(key, value);
    CallExternal(0, store_, &TupleKeyStore::Commit, batch);
  }

  // Passing kNoSnapshotId reads the live state. By default no limits apply, so the whole result
  // comes in one batch.
  std::unique_ptr<IteratorBase<ConstTuple>> Read(uint32_t snapshot, KeyRangeLimits limits = kNoKeyRangeLimits) {
    return CallExternal(0, store_, &TupleKeyStore::GetIterator, KeyRangeQuery(AllKeys(), snapshot, limits));
  }

  // Advances the iterator to its end, so HasMore has to be asked before draining if the test needs
  // it for the batch as read.
  static Pairs Drain(IteratorBase<ConstTuple>& iterator) {
    Pairs pairs;
    for (; iterator.IsValid(); iterator.MoveNext()) {
      pairs[iterator.GetKey().ToString()] = iterator.GetValue().ToString();
    }
    return pairs;
  }

  /// The hub's history the read tests share: a and b exist when snapshot 1
  /// is taken at hub counter 2; afterwards a changes and c appears. The
  /// snapshot keeps a's old value in a physical key.
  void ShareHistory() {
    // The service lists the snapshot before the start, so the manager knows snapshot 1 from its
    // opening on, before any hub change arrives.
    script_->Set({Record(1, 2)});
    Start("client", false, IsSnapKey, [](V3::ConsistentKeyStore& store) {
      PutPhysical(store, 1, SnapKey("a"), Text("a old"), 1);
      // A DELETED marker: it says the key did not exist in snapshot 1 and must not appear in a
      // read of it.
      PutPhysical(store, 1, SnapKey("gone"), Text("g"), 1, 2);
    });
    // Each write takes the next hub counter: a is 1, b is 2, the record 3, the new a 4 and c 5.
    // Snapshot 1 covers up to 2, so it sees the first two writes and nothing later.
    hub_.Put(SnapKey("a"), Text("a old"));
    hub_.Put(SnapKey("b"), Text("b"));
    hub_.WriteRecord(Record(1, 2));
    hub_.Put(SnapKey("a"), Text("a new"));
    hub_.Put(SnapKey("c"), Text("c"));
    Sync();
  }

  // The test's own share of the open store, given up in Stop.
  std::shared_ptr<V3::ConsistentKeyStore> consistent_;
  ActorRef store_;
  VersionVector known_;
  /// Builds the manager instead of a plain client manager when set.
  std::function<std::unique_ptr<V3::SnapshotManagerClient>(V3::VersionedKeyStore*)> makeManager_;
};

/// A client manager that tells in which state of its store the start-up
/// cleanup runs.
class WatchedManager : public V3::SnapshotManagerClient {
 public:
  WatchedManager(ActorRef service, V3::VersionedKeyStore* store, std::shared_ptr<Inbox<std::string>> seen)
      : SnapshotManagerClient(std::move(service), store, IsSnapKey, 5000), seen_(std::move(seen)) {}
  void Open() override {
    // The base runs first, so "opened" is noted just after a successful load of the snapshot list.
    SnapshotManagerClient::Open();
    seen_->Add("opened");
  }
  void RemoveStaleSnapshots() override {
    // Asks the actor that is executing the call for its state. The base version is not called, so
    // in this test the cleanup removes nothing and is merely observed.
    seen_->Add(CurrentActor()->GetHost()->GetState() == ActorState::RUNNING ? "cleanup while running"
                                                                            : "cleanup while starting");
  }

 private:
  std::shared_ptr<Inbox<std::string>> seen_;
};

// ---- Live and snapshot reads ----------------------------------------------------------

TEST_F(SnapshotKeyStoreTest, LiveReadsSeeTheStoreAndSnapshotReadsTheStateAtSnapshotTime) {
  ShareHistory();
  const Pairs live = Drain(*Read(kNoSnapshotId));
  EXPECT_EQ(live.at(SnapKey("a").ToString()), Text("a new").ToString());
  EXPECT_EQ(live.count(SnapKey("c").ToString()), 1u);
  // A live read does not filter out snapshot records, so callers that list all keys meet them as
  // well.
  EXPECT_EQ(live.count(MakeSnapshotKey(1).ToString()), 1u) << "the record is an ordinary key";

  // For a, the live version 4 is too new and the physical copy steps in. For b, the live version 2
  // is covered and no copy is needed. The marker hides "gone", and the record (3) and c (5) are
  // beyond the snapshot.
  const Pairs snapshot = Drain(*Read(1));
  EXPECT_EQ(snapshot, (Pairs{{SnapKey("a").ToString(), Text("a old").ToString()},
                             {SnapKey("b").ToString(), Text("b").ToString()}}))
      << "a as it was, b unchanged, c and the record too new, a DELETED marker hidden";

  // Nothing has to be read for this: asking for an iterator over snapshot 9 already throws.
  const auto unknown = ThrownBy<SnapshotDoesNotExistException>([&] { Read(9); });
  EXPECT_EQ(unknown.message, "Snapshot does not exist");
}

TEST_F(SnapshotKeyStoreTest, SnapshotReadsAreCopiedWithinTheQueryLimits) {
  ShareHistory();
  // The size of the first entry as the byte limit counts it: key plus value. The snapshot holds
  // two entries, a and b, and a comes first.
  const uint64_t entryBytes = SnapKey("a").GetRange().Size() + Text("a old").GetRange().Size();
  struct Case {
    const char* name;
    KeyRangeLimits limits;
    size_t entries;
    bool more;
  };
  // An entry is copied if it fits the limit exactly: entryBytes lets a through and stops before b,
  // and one byte less admits nothing. An empty batch with HasMore true tells the caller that a
  // limit was hit, not that the range is empty.
  const std::vector<Case> cases = {
      {"no entry allowed", {0, UINT64_MAX}, 0, true},
      {"fewer than the snapshot holds", {1, UINT64_MAX}, 1, true},
      {"more than it holds", {5, UINT64_MAX}, 2, false},
      {"the first entry alone exceeds the bytes", {5, entryBytes - 1}, 0, true},
      {"the bytes of one entry", {5, entryBytes}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto batch = Read(1, c.limits);
    // Checked before Drain, because it describes the batch as it was returned.
    EXPECT_EQ(batch->HasMore(), c.more);
    EXPECT_EQ(Drain(*batch).size(), c.entries);
  }
}

TEST_F(SnapshotKeyStoreTest, TheIteratorAcrossSnapshotsReturnsEveryStoredRecordOfTheListedSnapshots) {
  script_->Set({Record(1, 2), Record(2, 3)});
  Start("client", false, IsSnapKey, [](V3::ConsistentKeyStore& store) {
    PutPhysical(store, 1, SnapKey("a"), Text("1"), 1);
    PutPhysical(store, 2, SnapKey("a"), Text("2"), 2);
    // The store holds a record for snapshot 7 while the service lists just 1 and 2, so its value
    // must not appear.
    PutPhysical(store, 7, SnapKey("a"), Text("7"), 2);
  });
  // No merging takes place: the same user key a comes back once per listed snapshot, in order of
  // the snapshot id.
  auto all = CallExternal(0, store_, &V3::SnapshotControl::GetSnapshotIterator, KeyRange(AllKeys()));
  std::vector<std::string> values;
  for (; all->IsValid(); all->MoveNext()) {
    // This iterator hands out raw value ranges, so they are wrapped in a tuple before they can be
    // compared as text.
    values.push_back(ConstTuple(all->Value()).ToString());
  }
  EXPECT_EQ(values, (std::vector<std::string>{Text("1").ToString(), Text("2").ToString()}))
      << "snapshot 7 is not listed";
}

// ---- Guarded writes ---------------------------------------------------------------------

TEST_F(SnapshotKeyStoreTest, ClearingARangeThatTouchesSnapshottedKeysIsRefused) {
  Start();
  Commit(LiveKey("x"), Text("1"));
  Commit(LiveKey("y"), Text("2"));
  struct Case {
    Tuple begin;
    Tuple end;
  };
  // One range begins at a snapshotted key and the other ends at one, so a check of a single bound
  // would let one of them pass.
  for (const Case& c : std::vector<Case>{{SnapKey("a"), LiveKey("z")}, {LiveKey("a"), SnapKey("z")}}) {
    const KeyRangeQuery query(TupleRange(c.begin.GetRange(), c.end.GetRange()), kNoSnapshotId);
    const auto refused = ThrownBy<NotImplementedException>(
        [&] { CallExternal(0, store_, &V3::KeyStoreControl::ClearLocalRange, query); });
    EXPECT_EQ(refused.message, "ClearLocalRange for snapshotted keys is not implemented");
  }
  // Both refusals must come before any key is removed, so x and y are both still there.
  EXPECT_EQ(Drain(*Read(kNoSnapshotId)).size(), 2u) << "nothing cleared by a refusal";
  // Begin and end are the same key, and x is removed: the range to clear includes both of its
  // bounds.
  CallExternal(0, store_, &V3::KeyStoreControl::ClearLocalRange,
               KeyRangeQuery(TupleRange(LiveKey("x").GetRange(), LiveKey("x").GetRange()), kNoSnapshotId));
  EXPECT_EQ(Drain(*Read(kNoSnapshotId)), (Pairs{{LiveKey("y").ToString(), Text("2").ToString()}}));

  // The predicate that guards the clear also marks keys that ordinary commits may not write.
  const auto frozen = ThrownBy<SnapshotException>([&] { Commit(SnapKey("a"), Text("no")); });
  EXPECT_EQ(frozen.message, "Snapshots are read-only.");
}

// ---- Conflicts -------------------------------------------------------------------------

/// Answers every conflict with a fixed resolution and counts the calls.
class AnsweringStrategy : public CallableActor<ResolutionStrategy> {
 public:
  AnsweringStrategy(TransactionUpdates answer, std::shared_ptr<std::atomic<int>> calls)
      : answer_(std::move(answer)), calls_(std::move(calls)) {}
  std::vector<TransactionUpdates> ResolveConflict(const TransactionConflictsProvider&) const override {
    // The strategy is an actor of its own and the test reads the count from its own thread, so the
    // counter is atomic. It sits behind a pointer, which lets this const method change it.
    ++*calls_;
    return {answer_};
  }
  // Left empty: the test gives the filter that counts when it registers the strategy with the
  // store.
  KeyFilter GetKeyFilter() override { return {}; }

 private:
  TransactionUpdates answer_;
  std::shared_ptr<std::atomic<int>> calls_;
};

TEST_F(SnapshotKeyStoreTest, AStrategyRegisteredWithTheStoreResolvesTheConflictsOfHubChanges) {
  Start();
  auto calls = std::make_shared<std::atomic<int>>(0);
  KeyValueUpdate resolved;
  resolved.key = LiveKey("k");
  // Differs from both competing values, so the final read shows whether the strategy decided or
  // one side simply won.
  resolved.value = Text("from the strategy");
  ActorRef strategy = system_.CreateActorOf(system_.GetDispatcher(), "Strategy",
                                            [resolved, calls] { return new AnsweringStrategy({resolved}, calls); });
  CallExternal(0, store_, &ConflictResolvable::RegisterResolutionStrategy,
               ConflictResolvable::KeyFilter([](const ConstTuple&) { return true; }), strategy);
  // The local commit and the hub's write to k know nothing of each other, so applying the hub's
  // change in Sync finds a conflict. The strategy must already be registered by then.
  Commit(LiveKey("k"), Text("mine"));
  hub_.Put(LiveKey("k"), Text("theirs"));
  Sync();
  EXPECT_EQ(calls->load(), 1);
  EXPECT_EQ(Drain(*Read(kNoSnapshotId)), (Pairs{{LiveKey("k").ToString(), Text("from the strategy").ToString()}}));
}

// ---- Backup ----------------------------------------------------------------------------

TEST_F(SnapshotKeyStoreTest, BackupCopiesTheStoreAndReportsAFailedCopy) {
  Start();
  Commit(LiveKey("kept"), Text("1"));
  // Brings the commit into the flushed state of the store before it is copied.
  CallExternal(0, store_, &TupleKeyStore::Flush);
  const boost::filesystem::path target = dir_.Path() / "backup";
  boost::filesystem::create_directories(target);
  CallExternal(0, store_, &MetaStoreBackup::Backup, target);
  // Made after the copy, so it must be missing from the backup, which the key list at the end
  // checks.
  Commit(LiveKey("after"), Text("2")) /* the actor serves on */;

  // A regular file stands where a parent directory would be needed, so no directory can be made or
  // opened below it and the copy has to fail.
  const boost::filesystem::path blocked = dir_.Path() / "file";
  std::ofstream(blocked.string()) << "not a directory";
  EXPECT_THROW(CallExternal(0, store_, &MetaStoreBackup::Backup, blocked / "sub"), InitException);
  Stop();

  // The copy is opened as a plain versioned store outside any actor, so the test has to start and
  // stop it by hand. The query with a default range reads all of its keys.
  auto copy = MakeVersionedStore(OpenConsistentStore(target), 1);
  copy->Start();
  std::vector<std::string> keys;
  for (auto it = copy->GetIterator(KeyRangeQuery(TupleRange(), kNoSnapshotId)); it->IsValid(); it->MoveNext()) {
    keys.push_back(it->GetKey().ToString());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{LiveKey("kept").ToString()}));
  copy->Stop(false);
}

TEST_F(SnapshotKeyStoreTest, ABackupOntoAFullDiskFailsItsCallerAndLosesNothing) {
  SmallTmpfs full;
  // Mounting needs rights a test machine may not grant; the test is then skipped and not failed.
  if (!full.Mounted()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "needs the right to mount a tmpfs";
  }
  Start();
  const std::string bulk(2000, 'x');
  // 100 values of 2000 characters make at least 200,000 bytes. The tmpfs must be smaller than the
  // store, or the expected exception would not come.
  for (int n = 0; n < 100; ++n) {
    Commit(LiveKey("k" + std::to_string(n)), Text(bulk));
  }
  CallExternal(0, store_, &TupleKeyStore::Flush);
  const boost::filesystem::path target(full.File("backup"));
  boost::filesystem::create_directories(target);
  EXPECT_THROW(CallExternal(0, store_, &MetaStoreBackup::Backup, target), NotEnoughDiskSpaceException);
  // A failed copy may not touch the source: all 100 keys are still readable through the same
  // actor.
  EXPECT_EQ(Drain(*Read(kNoSnapshotId)).size(), 100u) << "the store serves on, whole";
  const boost::filesystem::path room = dir_.Path() / "room";
  boost::filesystem::create_directories(room);
  // A further backup to a disk with space succeeds, so the failure has left nothing behind that
  // blocks the next attempt.
  CallExternal(0, store_, &MetaStoreBackup::Backup, room);
}

// ---- Start and stop ---------------------------------------------------------------------

TEST_F(SnapshotKeyStoreTest, StopFlushesAndClosesSoTheNextStartFindsEverything) {
  Start("client", true);
  Commit(LiveKey("k"), Text("v"));
  // Increment returns the value before the step: 0 here, with 5 stored afterwards.
  EXPECT_EQ(CallExternal(0, store_, &AtomicCounterBase::Increment, std::string("Files"), int64_t{5}), 0)
      << "the value before the step";
  // The test never calls Flush, so whatever the second start finds was kept by the stop itself.
  Stop();

  Start("client", true);
  EXPECT_EQ(Drain(*Read(kNoSnapshotId)).size(), 1u);
  // Returns 5, the value left by the first run; a counter that had not been loaded would give 0
  // again.
  EXPECT_EQ(CallExternal(0, store_, &AtomicCounterBase::Increment, std::string("Files"), int64_t{1}), 5)
      << "the counters were loaded at start";
}

TEST_F(SnapshotKeyStoreTest, SnapshotRecordsFromTheHubReachTheManagerUntilTheStoreStops) {
  Start();
  const auto told = std::make_shared<Inbox<Entry>>();
  // Registered before any record exists, so the returned list is empty and later arrivals come
  // through the handler.
  EXPECT_TRUE(CallExternal(0, store_, &SnapshotObservable::RegisterSnapshotHandler,
                           std::shared_ptr<SnapshotObservable::Handler>(std::make_shared<RecordingHandler>(told)))
                  .empty());
  hub_.Put(LiveKey("k"), Text("v"));
  // The snapshot's version is hub counter 1, which is the write of k just before. One Sync carries
  // both, so the snapshot counts as synced the moment it is told.
  hub_.WriteRecord(Record(4, 1));
  Sync();
  ASSERT_TRUE(told->WaitFor(1));
  EXPECT_EQ(told->At(0).info.id, 4u);
  EXPECT_TRUE(told->At(0).synced) << "its version was applied with it";

  // A deletion brings no record with it, so the label in the message has to come from the value
  // stored until then.
  hub_.DeleteRecord(4);
  Sync();
  ASSERT_TRUE(told->WaitFor(2));
  EXPECT_EQ(told->At(1).info.id, 4u);
  EXPECT_EQ(told->At(1).info.state, static_cast<uint8_t>(SnapshotState::DELETED));
  EXPECT_EQ(told->At(1).info.label, "snap 4") << "decoded from the previous value";
}

TEST_F(SnapshotKeyStoreTest, AStartThatCannotLoadTheSnapshotListFailsItsCallers) {
  // Set before Start, because the manager asks the service for the list while it opens.
  script_->Fail("service down");
  // Must exist before Start, or the lines logged during the failing start could be missed.
  LogCapture log("SnapshotKeyStore");
  Start();
  // The failed start stops the actor: its callers learn that it stopped, the
  // log why.
  EXPECT_EQ(MessageOf<ActorStoppedException>([&] { CallExternal(0, store_, &SnapshotManagerBase::ListSnapshots); }),
            std::string("ActorStoppedException"));
  // The caller sees just that the actor stopped, so the log is the one place where the cause from
  // the service can be found.
  ASSERT_EQ(log.Count(3, "Actor SnapshotKeyStore failed to start: "), 1) << log.Joined();
  EXPECT_EQ(log.Count(3, "InvalidStateWithErrorException"), 1) << "the service's answer: " << log.Joined();
  EXPECT_EQ(log.Count(3, "What: service down"), 1) << log.Joined();
}

// ---- Dispatch: every interface reaches its operation, every failure its caller --------------

TEST_F(SnapshotKeyStoreTest, TheCleanupSentAtStartRunsOnceTheStartHasEnded) {
  const auto seen = std::make_shared<Inbox<std::string>>();
  // Has to be set before Start, which calls it. The lambda refers to locals of this test, and they
  // are alive during that call.
  makeManager_ = [&](V3::VersionedKeyStore* store) { return std::make_unique<WatchedManager>(proxy_, store, seen); };
  Start();
  // The cleanup is a message the store sends to itself and may run after Start has returned, so
  // the test waits for both entries.
  ASSERT_TRUE(seen->WaitFor(2));
  EXPECT_EQ(seen->At(0), "opened");
  // The order shows that the cleanup does not run inside the start but after it, once the actor's
  // state is RUNNING.
  EXPECT_EQ(seen->At(1), "cleanup while running");
}

TEST_F(SnapshotKeyStoreTest, CallsThatArriveWhileTheStoreStartsAreServedAfterTheStart) {
  script_->Set({Record(2, 0)});
  // The service takes requests but keeps its answers back, which holds the store in its starting
  // state for as long as the test needs.
  script_->Hold();
  Start();
  // Waiting for the request makes sure that the start is under way and not finished, so the call
  // below does arrive during it.
  ASSERT_TRUE(script_->received.WaitFor(1)) << "the start waits for the snapshot list";
  const auto handler = std::shared_ptr<SnapshotObservable::Handler>(
      std::make_shared<RecordingHandler>(std::make_shared<Inbox<Entry>>()));
  // Returns a future and does not block. A CallExternal here would wait for a start that ends just
  // after the Release below.
  auto entries = MakeExternalCall(0, store_, &SnapshotObservable::RegisterSnapshotHandler, handler);
  CallExternal(0, service_, &HeldSnapshotRequests::Release);
  const std::vector<Entry> got = entries.get();
  // A call served before the list was loaded would have returned an empty result.
  ASSERT_EQ(got.size(), 1u) << "served with the list the start loaded";
  EXPECT_EQ(got[0].info.id, 2u);
}

TEST_F(SnapshotKeyStoreTest, CallsWaitingForAStartThatFailsAreFailed) {
  script_->Hold();
  Start();
  ASSERT_TRUE(script_->received.WaitFor(1));
  auto waiting = MakeExternalCall(0, store_, &V3::KeyStoreUpdater::GetSyncTime);
  // The request is already held at this point; switching to failure before the release decides how
  // it is answered.
  script_->Fail("service down");
  CallExternal(0, service_, &HeldSnapshotRequests::Release);
  // The call was accepted while the store was starting, so it must end with an exception when the
  // start fails and not wait forever.
  EXPECT_THROW(waiting.get(), ActorStoppedException);
}

TEST_F(SnapshotKeyStoreTest, EachServedInterfaceReachesItsOperation) {
  script_->Set({Record(1, 0)});
  // Started with a counter, because the table below also calls the counter interface.
  Start("client", true);
  const auto configSeen = std::make_shared<Inbox<std::string>>();
  ActorRef config = system_.CreateActorOf(system_.GetDispatcher(), "ConfigManager",
                                          [configSeen] { return new RecordingConfigManager(configSeen); });
  // One entry for each interface, each with a call whose result or lack of an exception shows that
  // the dispatch found its operation. An interface added to the store needs an entry here to be
  // covered.
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"AtomicCounterBase",
       [&] { EXPECT_EQ(CallExternal(0, store_, &AtomicCounterBase::Exchange, std::string("n"), int64_t{4}), 0); }},
      {"TupleKeyStore", [&] { EXPECT_NE(CallExternal(0, store_, &TupleKeyStore::CreateWriteBatch), nullptr); }},
      {"KeyStoreUpdater",
       [&] { EXPECT_TRUE(CallExternal(0, store_, &V3::KeyStoreUpdater::GetSyncTime).IsEmpty()); }},
      {"KeyStoreControl",
       [&] { EXPECT_TRUE(CallExternal(0, store_, &V3::KeyStoreControl::GetNodeSyncPoint).IsEmpty()); }},
      {"MetaStoreBackup",
       [&] {
         boost::filesystem::create_directories(dir_.Path() / "b");
         CallExternal(0, store_, &MetaStoreBackup::Backup, dir_.Path() / "b");
       }},
      {"MetaStoreObservable",
       [&] {
         // The filter rejects every key and the observer reference is empty, so the pair checks
         // that registering and deregistering get through without any notification.
         const uint32_t id = CallExternal(0, store_, &MetaStoreObservable::RegisterObserver,
                                          MetaStoreObservable::KeyFilter([](const ConstTuple&) { return false; }),
                                          ActorRef(), MetaStoreObservable::Scope::AllKeys);
         CallExternal(0, store_, &MetaStoreObservable::DeregisterObserver, id);
       }},
      {"ConflictResolvable",
       [&] {
         const uint32_t id =
             CallExternal(0, store_, &ConflictResolvable::RegisterResolutionStrategy,
                          ConflictResolvable::KeyFilter([](const ConstTuple&) { return false; }), ActorRef());
         CallExternal(0, store_, &ConflictResolvable::DeregisterResolutionStrategy, id);
       }},
      {"SnapshotControl", [&] { CallExternal(0, store_, &V3::SnapshotControl::CheckSnapshots); }},
      {"SnapshotManagerBase",
       [&] { EXPECT_EQ(CallExternal(0, store_, &SnapshotManagerBase::ListSnapshots).size(), 1u); }},
      {"SnapshotCleanup", [&] { CallExternal(0, store_, &SnapshotCleanup::RemoveStaleSnapshots); }},
      {"MetaStoreObserver",
       [&] {
         CallExternal(0, store_, &MetaStoreObserver::OnRemoteUpdates, MetaStoreObserver::MetaStoreTransaction());
       }},
      {"SnapshotObservable",
       [&] {
         const auto handler = std::shared_ptr<SnapshotObservable::Handler>(
             std::make_shared<RecordingHandler>(std::make_shared<Inbox<Entry>>()));
         EXPECT_EQ(CallExternal(0, store_, &SnapshotObservable::RegisterSnapshotHandler, handler).size(), 1u);
         // The same pointer as in the registration, which is how the handler to remove is named.
         CallExternal(0, store_, &SnapshotObservable::DeregisterSnapshotHandler, handler);
       }},
      {"ConfigObserver",
       [&] { CallExternal(0, store_, &Config::ConfigObserver::OnConfigChanged, Config::SettingList()); }},
      {"KeyStoreControl::SetControlPeer",
       [&] {
         CallExternal(0, store_, &V3::KeyStoreControl::SetControlPeer, config);
         // Read without waiting: the registration with the configuration manager must be complete
         // when SetControlPeer returns.
         ASSERT_EQ(configSeen->Size(), 1u);
         EXPECT_EQ(configSeen->At(0), "SnapshotKeyStore FsMigration");
       }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    // Each call runs under its own trace, so a failure names the interface and the remaining
    // entries still run.
    EXPECT_NO_THROW(call());
  }
}

TEST_F(SnapshotKeyStoreTest, EveryFailureReachesItsCallerAndTheStoreServesOn) {
  Start("client", false, [](const ConstTuple& key) -> bool {
    if (IsSnapKey(key)) {
      // Throws an int, which no handler for std::exception catches. The store must still turn it
      // into an exception with a message for the caller.
      throw 7;
    }
    return false;
  });
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  };
  // The sources differ: a missing counter, a throwing predicate, an operation the manager does not
  // offer, an interface the store does not know, and a missing snapshot. The first two entries use
  // different counter operations with the same message.
  const std::vector<Case> cases = {
      {"no counter", [&] { CallExternal(0, store_, &AtomicCounterBase::Increment, std::string("n"), int64_t{1}); },
       "No atomic counter"},
      {"no counter to set", [&] { CallExternal(0, store_, &AtomicCounterBase::SetNodeIdReservedCount, int64_t{1}); },
       "No atomic counter"},
      {"not an exception class",
       [&] {
         CallExternal(0, store_, &V3::KeyStoreControl::ClearLocalRange,
                      KeyRangeQuery(TupleRange(SnapKey("a").GetRange(), SnapKey("b").GetRange()), kNoSnapshotId));
       },
       "Unknown non-standard error occurred."},
      {"unserved by the manager", [&] { CallExternal(0, store_, &SnapshotManagerBase::GetSnapshotStats); },
       "This operation is not implemented."},
      {"unserved interface", [&] { CallExternal(0, store_, &Unserved::Poke); },
       "This operation is not implemented."},
      {"unknown snapshot", [&] { Read(3); }, "Snapshot does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::exception& e) {
      // The text is taken from the original exception, so the comparison does not depend on what
      // the way through the actor call may wrap around it.
      EXPECT_EQ(GetOriginalExceptionMessage(e), c.message);
    }
  }
  // After all six failures the same actor still accepts a write and returns it, so none of them
  // has stopped it.
  Commit(LiveKey("still"), Text("served"));
  EXPECT_EQ(Drain(*Read(kNoSnapshotId)).size(), 1u);
}

TEST_F(SnapshotKeyStoreTest, AnEmptyPredicateFailsTheClearWithBadFunctionCall) {
  // The null predicate becomes an empty std::function. The start succeeds because nothing calls it
  // yet; the clear is the first to do so, and the std::bad_function_call reaches the caller with
  // its type intact.
  Start("client", false, nullptr);
  EXPECT_THROW(
      CallExternal(0, store_, &V3::KeyStoreControl::ClearLocalRange,
                   KeyRangeQuery(TupleRange(LiveKey("a").GetRange(), LiveKey("b").GetRange()), kNoSnapshotId)),
      std::bad_function_call);
}

}  // namespace
