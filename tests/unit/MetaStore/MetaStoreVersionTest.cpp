// The value-version stage: modification times and their reservation record,
// deletion records (also read back from a real LMDB store), versioned
// iteration, key states, notifications and the garbage-collection filter.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "LogCapture.h"
#include "MetaStore/Common/StageRecords.h"
#include "MetaStore/MetaStore/MetaStoreAdapter.h"
#include "MetaStore/MetaStore/MetaStoreProcedure.h"
#include "MetaStore/MetaStore/MetaStoreVersion.h"
#include "AdapterTestSupport.h"
#include "MemoryStage.h"
#include "unit/MetaStore/VersionTestSupport.h"

namespace MetaStoreTest {
namespace {

using MetaStoreCommonTest::T;
constexpr NodeId kNode = kStageNode;

// The flags travel in the snapshot id argument, so kNoSnapshotId is the default and kRawAccessFlag
// can be passed in its place. The range is taken as an rvalue, which is why callers that reuse one
// range pass a copy.
StageQuery Query(BoxedRange&& range, uint32_t flags = kNoSnapshotId) {
  return StageQuery(std::move(range), flags, UINT64_MAX, UINT64_MAX);
}

// Starts wherever the iterator already stands, without a MoveFirst, so callers rely on a new
// iterator being placed on its first entry. The iterator is exhausted afterwards.
std::vector<std::string> Keys(StageIterator& iterator) {
  std::vector<std::string> keys;
  for (; iterator.IsValid(); iterator.MoveNext()) {
    keys.push_back(iterator.GetKey().ToString());
  }
  return keys;
}

/// version -> sync-time stage -> memory bottom.
struct VersionChain : StageChain<MetaStoreVersion> {
  explicit VersionChain(bool passive = false) : StageChain(passive) {}
  // Reads the reservation record from the bottom's entries and not from the stage, so it shows
  // what was really written. A default Version means that no record exists.
  Version Record() {
    auto stored = bottom.entries.find(MakeVerModTimeKey(kNode));
    return stored == bottom.entries.end() ? Version() : ReadVersionValue(stored->second);
  }
  // Throws when the key is absent, so a missing entry fails the test at once. The reference points
  // into the bottom's own map and follows later commits to that key.
  const BoxedValue& Stored(const std::string& key) { return bottom.entries.at(App(key)); }
};

// The stored record is the upper limit of a reserved block, not the current time. An empty store
// gives counter 0 and limit 0 + 10000, and the first commit then takes counter 1.
TEST(MetaStoreVersionTest, FirstOpenReservesABlockAndStampsFromOne) {
  LogCapture log("MetaStore.Version");
  VersionChain chain;
  chain.Open();
  EXPECT_EQ(log.Count("Our time was not found in the database."), 1) << log.Joined();
  EXPECT_EQ(chain.Record(), Version(kNode, 10000));
  MetaStoreUpdates set = Set(Origin::Local);
  set.AddPut(App("a"), Versioned("1"));
  chain.Commit({&set});
  EXPECT_EQ(chain.Stored("a").GetThirdElement(), Version(kNode, 1));
  EXPECT_EQ(chain.Stored("a").GetFourthElementByte(), kLive);
  EXPECT_EQ(chain.stage.GetModTime(), Version(kNode, 1));
}

// Three sets in one commit take counters 1, 2 and 3. The set without entries uses up 2, so "d" in
// the third set is stamped 3, while the unstamped entries of the first set share 1.
TEST(MetaStoreVersionTest, EveryStampedSetTakesOneCounterAndOnlyUnstampedEntriesChange) {
  VersionChain chain;
  chain.Open();
  MetaStoreUpdates first = Set(Origin::Local);
  first.AddPut(App("a"), Versioned("1"));
  first.AddPut(App("b"), Versioned("2", Version(3, 99), kDeleted));
  first.AddPut(App("c"), Versioned("3", Version()));
  // An index other than App is stamped too, here the one right after the index of the reservation
  // records.
  first.AddPut(BoxedKey(BoxedIndex::VerModTime + 1, T("x")), Versioned("4"));
  MetaStoreUpdates empty = Set(Origin::ConflictResolution);
  MetaStoreUpdates third = Set(Origin::GarbageCollection);
  third.AddPut(App("d"), Versioned("5"));
  chain.Commit({&first, &empty, &third});
  EXPECT_EQ(chain.stage.GetOurTime(), Version(kNode, 3));
  EXPECT_EQ(chain.Stored("a").GetThirdElement(), Version(kNode, 1));
  // Already carried elsewhere: kept with its state.
  EXPECT_EQ(chain.Stored("b").GetThirdElement(), Version(3, 99));
  // The entry came with both a version and a state, and neither is replaced, although its
  // neighbours in the same set are stamped.
  EXPECT_EQ(chain.Stored("b").GetFourthElementByte(), kDeleted);
  // The nil version counts as none.
  EXPECT_EQ(chain.Stored("c").GetThirdElement(), Version(kNode, 1));
  EXPECT_EQ(chain.bottom.entries.at(BoxedKey(BoxedIndex::VerModTime + 1, T("x"))).GetThirdElement(),
            Version(kNode, 1));
  EXPECT_EQ(chain.Stored("d").GetThirdElement(), Version(kNode, 3));
}

// Versions of remote sets can only move our counter forward, and only those of our own node count.
// Here kNode:5 lifts the counter from 0 to 5, while 500 belongs to another node and is ignored.
TEST(MetaStoreVersionTest, RemoteSetsAreObservedNotStamped) {
  VersionChain chain;
  chain.Open();
  MetaStoreUpdates remote = Set(Origin::RemoteTime);
  remote.AddPut(App("mine"), Versioned("1", Version(kNode, 5)));
  remote.AddPut(App("other"), Versioned("2", Version(kNode + 1, 500)));
  remote.AddPut(App("none"), Versioned("3"));
  chain.Commit({&remote});
  EXPECT_EQ(chain.stage.GetOurTime(), Version(kNode, 5));
  // An entry that arrives without a version is stored without one. Stamping it would claim a
  // remote change as ours.
  EXPECT_FALSE(chain.Stored("none").GetThirdElement());
  EXPECT_EQ(chain.Stored("other").GetThirdElement(), Version(kNode + 1, 500));

  // A jump past the recorded limit reserves from the new counter at once.
  MetaStoreUpdates fetched = Set(Origin::RemoteData);
  // 25000 lies beyond the limit of 10000 written at open, so a new block is needed: 25000 + 10000
  // = 35000.
  fetched.AddPut(App("far"), Versioned("4", Version(kNode, 25000)));
  chain.Commit({&fetched});
  EXPECT_EQ(chain.stage.GetOurTime(), Version(kNode, 25000));
  EXPECT_EQ(chain.Record(), Version(kNode, 35000));
  // Smaller counters change nothing.
  MetaStoreUpdates older = Set(Origin::RemoteTime);
  older.AddPut(App("old"), Versioned("5", Version(kNode, 10)));
  chain.Commit({&older});
  // Going back to 10 would hand out counters a second time, so the higher value stays.
  EXPECT_EQ(chain.stage.GetOurTime(), Version(kNode, 25000));
}

TEST(MetaStoreVersionTest, TheBlockLimitIsRecordedBeforeItsCounterIsUsed) {
  VersionChain chain;
  chain.Open();
  // Runs 9999 times. Even empty sets take a counter, so the stage ends at 9999, one short of the
  // recorded limit.
  for (int i = 1; i < 10000; ++i) {
    MetaStoreUpdates set = Set(Origin::Local);
    chain.Commit({&set});
  }
  // Nothing new has been recorded so far, because the counters up to 9999 are all below the limit.
  EXPECT_EQ(chain.Record(), Version(kNode, 10000));
  // Drops the history of the earlier commits, so that the next commit's writes are found from
  // index 0 on.
  chain.bottom.committed.clear();
  MetaStoreUpdates last = Set(Origin::Local);
  last.AddPut(App("k"), Versioned("v"));
  // This commit takes counter 10000, which equals the limit. The next limit, 20000, has to be
  // stored before the entry that uses 10000, or a crash between the two writes could lead to
  // reused counters.
  chain.Commit({&last});
  EXPECT_EQ(chain.Stored("k").GetThirdElement(), Version(kNode, 10000));
  // Two commits reach the bottom for one commit from above: the reservation record and then the
  // set itself. An assertion is needed because the next check indexes the list.
  ASSERT_EQ(chain.bottom.committed.size(), 2u);
  // The record went down first, on its own.
  EXPECT_EQ(ReadVersionValue(chain.bottom.committed[0].Find(MakeVerModTimeKey(kNode))->GetValue()),
            Version(kNode, 20000));
  EXPECT_EQ(chain.Record(), Version(kNode, 20000));
}

TEST(MetaStoreVersionTest, CommitsBeforeOpenPassThroughUnchanged) {
  VersionChain chain;
  // Only the links are resolved here. Without Open the stored time is not loaded, so the stage has
  // no basis for stamping.
  chain.stage.ConnectStages();
  MetaStoreUpdates set = Set(Origin::Local);
  set.AddPut(App("a"), Versioned("1"));
  // Before Open a delete stays a plain delete, so no deletion record for "b" may appear below.
  set.AddDelete(App("b"));
  chain.Commit({&set});
  EXPECT_FALSE(chain.Stored("a").GetThirdElement());
  EXPECT_EQ(chain.bottom.entries.count(App("b")), 0u);
  // The commit took no counter either: our time is still 0.
  EXPECT_EQ(chain.stage.GetOurTime(), Version(kNode, 0));
  // Stopping a stage that never opened must not record its unloaded time
  // over the stored one.
  chain.bottom.entries.insert_or_assign(MakeVerModTimeKey(kNode), MakeVersionValue(Version(kNode, 300)));
  chain.stage.Stop();
  EXPECT_EQ(chain.Record(), Version(kNode, 300));
}

// The delete itself carries no value, so any kept content must come from the entry stored earlier.
// Local and ConflictResolution deletes keep "V" in the record, and the other three origins leave
// an empty tuple.
TEST(MetaStoreVersionTest, DeletesOfAppKeysBecomeDeletionRecordsByOrigin) {
  struct Case {
    Origin origin;
    bool keepsContent;
  };
  for (const Case& c :
       {Case{Origin::Local, true}, Case{Origin::ConflictResolution, true}, Case{Origin::RemoteTime, false},
        Case{Origin::RemoteData, false}, Case{Origin::GarbageCollection, false}}) {
    SCOPED_TRACE(static_cast<int>(c.origin));
    VersionChain chain;
    chain.Open();
    // Puts the same inner key into two indexes, so that the deletes below differ in nothing but
    // the index.
    MetaStoreUpdates seed = Set(Origin::Local);
    seed.AddPut(App("k"), Versioned("V"));
    seed.AddPut(BoxedKey(2, T("k")), Versioned("W"));
    chain.Commit({&seed});

    MetaStoreUpdates set = Set(c.origin);
    set.AddDelete(App("k"));
    set.AddDelete(BoxedKey(2, T("k")));
    chain.Commit({&set});
    // Fetched after the delete was committed. The entry still exists below, because the delete was
    // turned into a put of a record whose state is kDeleted.
    const BoxedValue& record = chain.Stored("k");
    EXPECT_EQ(record.GetFourthElementByte(), kDeleted);
    EXPECT_EQ(record.Unbox().ToString(), c.keepsContent ? T("V").ToString() : ConstTuple().ToString());
    // Another index keeps a plain delete.
    EXPECT_EQ(chain.bottom.entries.count(BoxedKey(2, T("k"))), 0u);
  }
  // A Local deletion record carries the deleting commit's time.
  VersionChain chain;
  chain.Open();
  MetaStoreUpdates seed = Set(Origin::Local);
  seed.AddPut(App("k"), Versioned("V"));
  chain.Commit({&seed});
  MetaStoreUpdates del = Set(Origin::Local);
  del.AddDelete(App("k"));
  chain.Commit({&del});
  // The seed took counter 1 and the delete took 2. The record must not keep the version of the
  // value it replaces, or the delete would not count as newer than the put.
  EXPECT_EQ(chain.Stored("k").GetThirdElement(), Version(kNode, 2));
}

/// The chain over the persistent adapter and a real LMDB file.
class LmdbVersionTest : public ::testing::Test, public LmdbStoreFixture {
 protected:
  // Links the two stages in both directions and opens at once, so each new Chain over the same
  // store behaves like a new process start.
  struct Chain {
    Chain(const Logger& parent, std::shared_ptr<KeyStore> store)
        : adapter(parent, std::move(store), 0), stage(parent, kNode, false) {
      stage.SetLinks(nullptr, nullptr, &adapter, nullptr);
      adapter.SetLinks(nullptr, &stage, nullptr, nullptr);
      stage.ConnectStages();
      stage.Open();
    }
    // Only unlinks and does not call Stop. A test that wants a clean shutdown has to stop the
    // stage itself, and leaving the scope without that stands for a crash.
    ~Chain() {
      stage.ClearLinks();
      adapter.ClearLinks();
    }
    // Both phases get the same set, and prepare comes first. Stamps are written into the set
    // itself, so the caller can read them from it afterwards.
    void Commit(MetaStoreUpdates& set) {
      stage.PrepareUpdates({&set});
      stage.CommitUpdates({&set});
    }
    // Declared before the stage, so it is built first and destroyed last, and the stage never
    // outlives the adapter it is linked to.
    MetaStoreAdapter adapter;
    MetaStoreVersion stage;
  };

  // Asks LMDB directly, past the adapter and the stage. The bytes are decoded into a Version
  // before the local buffer goes away.
  Version Record() {
    MutableBuffer buffer;
    return ReadVersionValue(BoxedValue::FromTuple(
        ConstTuple(lmdb->Get(MakeVerModTimeKey(kNode).GetBoxedTuple().GetRange(), &buffer, nullptr))));
  }
  // Both pointers are released before the same path is opened again. A Chain holds a share of the
  // store, so it must be gone by then, which is why the tests close its scope first.
  void Restart() {
    store.reset();
    lmdb.reset();
    lmdb = OpenLmdb(dir.Path() / "db", PersistentKeyStore::ResourcePolicy::Keep);
    store = std::make_shared<CountingKeyStore>(lmdb);
  }
  Version StampOne(Chain& chain, const std::string& key) {
    MetaStoreUpdates set = Set(Origin::Local);
    set.AddPut(App(key), Versioned(key));
    chain.Commit(set);
    // Reads the stamp back from the committed set and not from the store. Dereferencing relies on
    // the entry having been stamped, as Local puts on an open stage are.
    return *BoxedValue(set.Find(App(key))->GetValue()).GetThirdElement();
  }
};

// Three stamps and a Stop replace the limit 10000 with the exact time 3. The next open reserves 3
// + 10000 = 10003 and continues with 4, so no counter is lost.
TEST_F(LmdbVersionTest, ACleanStopRecordsTheExactTimeAndARestartGoesOnFromIt) {
  {
    Chain chain(parent, store);
    for (const char* key : {"a", "b", "c"}) {
      StampOne(chain, key);
    }
    chain.stage.Stop();
  }
  EXPECT_EQ(Record(), Version(kNode, 3));
  Restart();
  Chain chain(parent, store);
  // The new block was recorded while opening, before this chain had stamped anything.
  EXPECT_EQ(Record(), Version(kNode, 10003));
  EXPECT_EQ(StampOne(chain, "d"), Version(kNode, 4));
}

// Without Stop the record still holds the limit 10000. The restart cannot know that only 3 were
// used, so it goes on from 10000: the next stamp is 10001, the new limit is 20000, and 4 to 10000
// stay unused.
TEST_F(LmdbVersionTest, ARestartAfterACrashSkipsTheRestOfTheBlockAndReissuesNothing) {
  {
    Chain chain(parent, store);
    for (const char* key : {"a", "b", "c"}) {
      StampOne(chain, key);
    }
    // No Stop: the process died.
  }
  Restart();
  Chain chain(parent, store);
  EXPECT_EQ(StampOne(chain, "d"), Version(kNode, 10001));
  EXPECT_EQ(Record(), Version(kNode, 20000));
}

// A plain delete that arrives from elsewhere carries no content; its stored
// deletion record must still read back whole.
TEST_F(LmdbVersionTest, DeletionRecordsWithoutContentStayReadable) {
  // All three origins run against the same database file, so from the second round on the seed
  // overwrites the deletion record of the round before.
  for (Origin origin : {Origin::RemoteTime, Origin::RemoteData, Origin::GarbageCollection}) {
    SCOPED_TRACE(static_cast<int>(origin));
    {
      Chain chain(parent, store);
      MetaStoreUpdates seed = Set(Origin::Local);
      seed.AddPut(App("k"), Versioned("V"));
      chain.Commit(seed);
      MetaStoreUpdates del = Set(origin);
      // Fetched data always covers a range.
      if (origin == Origin::RemoteData) {
        del.SetRange(BoxedRange::FromKey(App("k")));
      }
      del.AddDelete(App("k"));
      chain.Commit(del);
      // The state is read through the stage while it is still open. The check after the restart
      // repeats it on the bytes that LMDB returns.
      EXPECT_EQ(chain.stage.GetKeyState(T("k")), kDeleted);
      // The raw view reads the record without a structure error.
      auto raw = chain.stage.GetIterator(Query(BoxedRange::FromKey(App("k")), MetaStoreVersion::kRawAccessFlag));
      // The raw flag is needed to see the record at all, since a normal iterator hides entries in
      // the deleted state.
      ASSERT_TRUE(raw->IsValid());
      EXPECT_NO_THROW(raw->GetValue().ToString());
      EXPECT_EQ(raw->GetValue().Unbox().DataSize(), 0u);
      chain.stage.Stop();
    }
    Restart();
    // Declared before the value and kept in the same scope, because the tuple read from LMDB may
    // refer to this buffer's memory.
    MutableBuffer buffer;
    const BoxedValue stored =
        BoxedValue::FromTuple(ConstTuple(lmdb->Get(App("k").GetBoxedTuple().GetRange(), &buffer, nullptr)));
    EXPECT_FALSE(stored.IsBad());
    EXPECT_EQ(stored.GetFourthElementByte(), kDeleted);
    EXPECT_EQ(stored.Unbox().DataSize(), 0u);
    if (origin == Origin::GarbageCollection) {
      // Stamped with our time before the record was made.
      EXPECT_TRUE(stored.GetThirdElement());
    }
  }
}

// Of four stored entries only "live" passes the filter: "gone" is a deletion record, "odd" has the
// unknown state 5, and the fourth is the stage's own reservation record.
TEST(MetaStoreVersionTest, IterationShowsLiveVersionedEntriesUnlessRawIsAsked) {
  VersionChain chain;
  chain.Open();
  MetaStoreUpdates set = Set(Origin::Local);
  set.AddPut(App("live"), Versioned("1"));
  set.AddPut(App("gone"), Versioned("2"));
  // State 5 is neither live nor deleted. The entry brings its own version, so the stage leaves
  // that state alone and iteration has to deal with it.
  set.AddPut(App("odd"), Versioned("3", Version(1, 1), 5));
  chain.Commit({&set});
  MetaStoreUpdates del = Set(Origin::Local);
  del.AddDelete(App("gone"));
  chain.Commit({&del});
  // App through VerModTime.
  BoxedRange everything(BoxedKey(BoxedIndex::App, T()), BoxedKey(BoxedIndex::VerModTime, T(UINT32_MAX)));

  auto filtered = chain.stage.GetIterator(Query(BoxedRange(everything)));
  EXPECT_EQ(Keys(*filtered), std::vector<std::string>{App("live").ToString()});
  auto raw = chain.stage.GetIterator(Query(BoxedRange(everything), MetaStoreVersion::kRawAccessFlag));
  // The three App entries plus the reservation record, which lies inside the range because the
  // range ends in the VerModTime index.
  EXPECT_EQ(Keys(*raw).size(), 4u);
  // Another flag, and no flags at all, filter.
  EXPECT_EQ(Keys(*chain.stage.GetIterator(Query(BoxedRange(everything), 1))).size(), 1u);

  // Reverse iteration filters in both cases: the raw flag has an effect on forward iterators only.
  for (uint32_t flags : {kNoSnapshotId, MetaStoreVersion::kRawAccessFlag}) {
    auto reverse = chain.stage.GetReverseIterator(Query(BoxedRange(everything), flags));
    std::vector<std::string> keys;
    for (; reverse->IsValid(); reverse->MovePrev()) {
      keys.push_back(reverse->GetKey().ToString());
    }
    EXPECT_EQ(keys, std::vector<std::string>{App("live").ToString()});
  }
}

TEST(MetaStoreVersionTest, KeyStateTellsLiveDeletedAndAbsent) {
  VersionChain chain;
  chain.Open();
  MetaStoreUpdates set = Set(Origin::Local);
  set.AddPut(App("live"), Versioned("1"));
  set.AddPut(App("gone"), Versioned("2"));
  chain.Commit({&set});
  MetaStoreUpdates del = Set(Origin::Local);
  del.AddDelete(App("gone"));
  chain.Commit({&del});
  // Written straight into the bottom, so it has neither version nor state. Such an entry counts as
  // live, and only a missing key gives nullopt.
  chain.bottom.entries.insert_or_assign(App("plain"), Versioned("3"));
  EXPECT_EQ(chain.stage.GetKeyState(T("live")), kLive);
  EXPECT_EQ(chain.stage.GetKeyState(T("gone")), kDeleted);
  EXPECT_EQ(chain.stage.GetKeyState(T("plain")), kLive);
  EXPECT_EQ(chain.stage.GetKeyState(T("absent")), std::nullopt);
}

// The set is examined directly, so the chain need not be opened. Five entries give three notes:
// the reservation record and the App entry with an empty inner key are left out.
TEST(MetaStoreVersionTest, NotificationsReportDeletionRecordsAsDeletes) {
  VersionChain chain;
  MetaStoreUpdates set = Set(Origin::Local);
  // The third argument is the previous value. It must stay out of the first round of notes, which
  // does not ask for it, and appear in the second.
  set.AddPut(App("live"), Versioned("1", Version(kNode, 1), kLive), Versioned("0"));
  // A put by operation, but its state is kDeleted, so listeners must hear of a delete.
  set.AddPut(App("record"), Versioned("2", Version(kNode, 1), kDeleted));
  set.AddDelete(App("plain"));
  set.AddPut(MakeVerModTimeKey(kNode), MakeVersionValue(Version(kNode, 5)));
  set.AddPut(BoxedKey(BoxedIndex::App, ConstTuple()), Versioned("noKey"));
  auto notes = chain.stage.CollectNotifications(set, false, std::nullopt);
  ASSERT_EQ(notes.size(), 3u);
  // Looked up by key, so the checks do not depend on the order of the notes.
  std::map<std::string, UpdateOperation> ops;
  for (const auto& note : notes) {
    ops[note->GetKey().ToString()] = note->GetOperation();
    EXPECT_FALSE(note->GetPreviousValue());
  }
  EXPECT_EQ(ops.at(App("live").ToString()), UpdateOperation::Put);
  EXPECT_EQ(ops.at(App("record").ToString()), UpdateOperation::Delete);
  EXPECT_EQ(ops.at(App("plain").ToString()), UpdateOperation::Delete);

  // Now previous values are requested and the filter lets only "live" through, so one of the three
  // possible notes remains.
  auto withPrevious = chain.stage.CollectNotifications(
      set, true, MetaStoreNotificationProvider::UpdateFilter([](const MetaStoreUpdate& update) {
        return update.GetKey() == App("live");
      }));
  ASSERT_EQ(withPrevious.size(), 1u);
  ASSERT_TRUE(withPrevious[0]->GetPreviousValue());
  EXPECT_EQ(withPrevious[0]->GetPreviousValue()->Unbox().ToString(), T("0").ToString());
}

TEST(MetaStoreVersionTest, TheGarbageCollectionFilterTakesVersionedDeletionRecordsOnly) {
  VersionChain chain;
  chain.Open();
  // Opening an active stage registers exactly one filter with the sync stage. The assertion
  // protects the index access that follows.
  ASSERT_EQ(chain.sync.gcFilters.size(), 1u);
  const MetaStoreGCFilter& filter = chain.sync.gcFilters[0];
  EXPECT_TRUE(filter(App("k"), Versioned("", Version(1, 1), kDeleted)));
  EXPECT_TRUE(filter(BoxedKey(20, T("k")), Versioned("v", Version(1, 1), kDeleted)));
  EXPECT_FALSE(filter(App("k"), Versioned("v", Version(1, 1), kLive)));
  // A version without a state byte is not enough. Collecting such an entry would remove a value
  // that reads as live.
  EXPECT_FALSE(filter(App("k"), Versioned("v", Version(1, 1))));
  // The index of the reservation records is excluded even for a versioned entry in the deleted
  // state, so the stage's own time records are never collected.
  EXPECT_FALSE(filter(BoxedKey(BoxedIndex::VerModTime, T("k")), Versioned("v", Version(1, 1), kDeleted)));
}

// A passive stage registers no filter and leaves no record below, neither at open nor at stop. It
// still numbers entries from 1, here even after Stop.
TEST(MetaStoreVersionTest, APassiveStageStampsInMemoryOnly) {
  VersionChain chain(true);
  chain.Open();
  chain.stage.Stop();
  EXPECT_EQ(chain.bottom.entries.count(MakeVerModTimeKey(kNode)), 0u);
  EXPECT_TRUE(chain.sync.gcFilters.empty());
  MetaStoreUpdates set = Set(Origin::Local);
  set.AddPut(App("a"), Versioned("1"));
  chain.Commit({&set});
  EXPECT_EQ(chain.Stored("a").GetThirdElement(), Version(kNode, 1));
  EXPECT_EQ(chain.bottom.entries.count(MakeVerModTimeKey(kNode)), 0u);
}

// The stored record already holds the highest version of the node, so no further block can be
// reserved. Open must fail, since wrapping around would issue old counters again.
TEST(MetaStoreVersionTest, OpenFailsWhenNoCounterIsLeft) {
  VersionChain chain;
  chain.bottom.entries.insert_or_assign(MakeVerModTimeKey(kNode), MakeVersionValue(Version::Max(kNode)));
  chain.stage.ConnectStages();
  EXPECT_THROW(chain.stage.Open(), VersionError);
}

TEST(MetaStoreVersionTest, AChainWithoutAccessorOrUpdaterIsRejected) {
  Logger parent("MetaStore");
  // No SetLinks call follows, so the stage has no neighbour to resolve its accessor and updater
  // from.
  MetaStoreVersion stage(parent, kNode, false);
  EXPECT_THROW(stage.ConnectStages(), InternalErrorException);
}

}  // namespace
}  // namespace MetaStoreTest

namespace MetaStoreTest {
namespace {

// The deleted keys are the first and the last, so each direction meets a hidden record right at
// its start. The forward iterator must begin on "b" and the reverse one on "c".
TEST_F(LmdbVersionTest, VersionedReadsOverThePersistentAdapterHideRecordsBothWays) {
  Chain chain(parent, store);
  MetaStoreUpdates set = Set(Origin::Local);
  for (const char* key : {"a", "b", "c", "d"}) {
    set.AddPut(App(key), Versioned(key));
  }
  chain.Commit(set);
  MetaStoreUpdates del = Set(Origin::Local);
  del.AddDelete(App("a"));
  del.AddDelete(App("d"));
  chain.Commit(del);
  const BoxedRange everything(BoxedKey(BoxedIndex::App, T()), BoxedKey(BoxedIndex::VerModTime, T(UINT32_MAX)));
  auto forward = chain.stage.GetIterator(Query(BoxedRange(everything)));
  EXPECT_EQ(Keys(*forward), (std::vector<std::string>{App("b").ToString(), App("c").ToString()}));
  auto reverse = chain.stage.GetReverseIterator(Query(BoxedRange(everything)));
  std::vector<std::string> backward;
  for (; reverse->IsValid(); reverse->MovePrev()) {
    backward.push_back(reverse->GetKey().ToString());
  }
  EXPECT_EQ(backward, (std::vector<std::string>{App("c").ToString(), App("b").ToString()}));
  auto raw = chain.stage.GetIterator(Query(BoxedRange(everything), MetaStoreVersion::kRawAccessFlag));
  // Four App entries, two of them deletion records, plus the reservation record.
  EXPECT_EQ(Keys(*raw).size(), 5u);
}

}  // namespace
}  // namespace MetaStoreTest

namespace MetaStoreTest {
namespace {

TEST(MetaStoreVersionProcedureTest, GetKeyStateAnswersThroughTheProcedureStage) {
  LogCapture log("MetaStore.Version");
  Logger parent("MetaStore");
  MetaStoreVersion stage(parent, kNode, false);
  MetaStoreProcedure procedures(parent);
  MemoryStage bottom(parent);
  // The procedure stage sits between the version stage and the bottom. Reads and commits pass
  // through it, and it also answers the key state calls.
  stage.SetLinks(nullptr, nullptr, &procedures, nullptr);
  procedures.SetLinks(nullptr, &stage, &bottom, nullptr);
  bottom.SetLinks(nullptr, &procedures, nullptr, nullptr);
  stage.ConnectStages();
  stage.Open();
  MetaStoreUpdates set = Set(Origin::Local);
  set.AddPut(App("live"), Versioned("1"));
  set.AddPut(App("gone"), Versioned("2"));
  stage.PrepareUpdates({&set});
  stage.CommitUpdates({&set});
  MetaStoreUpdates del = Set(Origin::Local);
  del.AddDelete(App("gone"));
  stage.PrepareUpdates({&del});
  stage.CommitUpdates({&del});

  // The key is wrapped twice: the outer tuple is the argument list and the inner one is the key
  // whose state is asked.
  auto ask = [&](const std::string& key) {
    return procedures.InvokeProc(ProcParams(MetaStoreVersion::kKeyStateProcedure, T(T(key))), ProcOrigin::Store)
        .value.ToString();
  };
  // The answer is a tuple with one byte, 0 for live and 1 for deleted. An absent key gives an
  // empty tuple and no error.
  EXPECT_EQ(ask("live"), T(uint8_t{0}).ToString());
  EXPECT_EQ(ask("gone"), T(uint8_t{1}).ToString());
  EXPECT_EQ(ask("absent"), Tuple().ToString());

  // A second registration of the name fails; the stage still opens.
  MetaStoreVersion again(parent, kNode + 1, true);
  // Linked in one direction only. The procedure stage keeps pointing at the first stage, whose
  // registration stays in place.
  again.SetLinks(nullptr, nullptr, &procedures, nullptr);
  again.ConnectStages();
  EXPECT_NO_THROW(again.Open());
  EXPECT_EQ(log.Count("Exception thrown when registering GetKeyState stoder proc"), 1) << log.Joined();
  // The stages point at each other, so all links are cut while all four objects still exist.
  again.ClearLinks();
  stage.ClearLinks();
  procedures.ClearLinks();
  bottom.ClearLinks();
}

}  // namespace
}  // namespace MetaStoreTest
