// The persistent adapter prepares update sets against one snapshot of a real
// LMDB store, commits every set of a call as one write batch, counts what it
// writes, reads the store through raw iterators and passes the store-level
// operations through.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Poco/Logger.h>

#include "Common/Exceptions.h"
#include "Common/Profile/Profiler.h"
#include "Common/Utils/ScopedAction.h"
#include "ConfigManager/Settings/Setting.h"
#include "LogCapture.h"
#include "MetaStore/Common/BoxedRange.h"
#include "MetaStore/Common/StageRecords.h"
#include "MetaStore/MetaStore/MetaStoreAdapter.h"
#include "ThrownBy.h"
#include "AdapterTestSupport.h"
#include "MemoryStage.h"

using MetaStoreCommonTest::T;
using MetaStoreTest::AppKey;
using MetaStoreTest::BytesOf;
using MetaStoreTest::KeySpace;
using MetaStoreTest::ReadKeySpace;
using MetaStoreTest::Value;
using Origin = MetaStoreUpdates::UpdateOrigin;

namespace {

// Base classes are built before members, so the store and parent logger the fixture supplies are
// ready when the adapter below is constructed. Tests look at two handles: `store`, the one the
// adapter works on, which counts snapshots, batches and flushes, and `lmdb`, which they read
// directly to see what really landed.
class MetaStoreAdapterTest : public ::testing::Test, protected MetaStoreTest::LmdbStoreFixture {
 protected:
  // The last argument is the stage flag. With 0, Stop quiesces the store; the Stop test builds its
  // own stages to try both values.
  MetaStoreAdapter adapter{parent, store, 0};

  static MetaStoreUpdates Set(Origin origin) {
    MetaStoreUpdates set;
    set.SetOrigin(origin);
    return set;
  }
  // RemoteData is the origin that goes through range preparation and cannot do without a range:
  // preparing such a set without one throws "No range in updates".
  static MetaStoreUpdates RangeSet(const BoxedRange& range) {
    MetaStoreUpdates set = Set(Origin::RemoteData);
    set.SetRange(range);
    return set;
  }
  // The previous value of the key's entry as text, "<none>" without one.
  static std::string PreviousOf(MetaStoreUpdates& set, const ConstBoxedKey& key) {
    const MetaStoreUpdate* entry = set.Find(key);
    if (entry == nullptr) {
      return "<no entry>";
    }
    return entry->GetPreviousValue() ? entry->GetPreviousValue()->ToString() : "<none>";
  }
  // Walks a fresh iterator from one end to the other. The reverse iterator has to start at
  // MoveLast and step with MovePrev, so its keys come out in descending order.
  std::vector<std::string> ReadKeys(const StageQuery& query, bool reverse) {
    std::vector<std::string> keys;
    if (reverse) {
      auto iterator = adapter.GetReverseIterator(query);
      for (iterator->MoveLast(); iterator->IsValid(); iterator->MovePrev()) {
        keys.push_back(BoxedKey(iterator->GetKey()).ToString());
      }
    } else {
      auto iterator = adapter.GetIterator(query);
      for (iterator->MoveFirst(); iterator->IsValid(); iterator->MoveNext()) {
        keys.push_back(BoxedKey(iterator->GetKey()).ToString());
      }
    }
    return keys;
  }
};

TEST_F(MetaStoreAdapterTest, AnEmptyCallStillTakesAndReleasesOneSnapshotAndCommitsOneEmptyBatch) {
  adapter.PrepareUpdates({});
  EXPECT_EQ(store->snapshotsCreated, 1);
  EXPECT_EQ(store->snapshotsReleased, 1);
  adapter.CommitUpdates({});
  EXPECT_EQ(store->batchesCreated, 1);
  EXPECT_EQ(store->batchesCommitted, 1);
  EXPECT_EQ(store->lastBatchSize, 0u);
}

TEST_F(MetaStoreAdapterTest, EveryPreparationReadsOneSnapshotForAllItsSets) {
  Store(AppKey("a"), Value("old"));
  MetaStoreUpdates first = Set(Origin::Local);
  first.AddPut(AppKey("a"), Value("new"));
  // The range covers all of the App index and the set holds no entry, so this set needs a scan
  // while the first needs a lookup. Both have to be served by the one snapshot counted below.
  MetaStoreUpdates second = RangeSet(BoxedRange::WholeIndex(BoxedIndex::App));
  adapter.PrepareUpdates({&first, &second});
  EXPECT_EQ(store->snapshotsCreated, 1);
  EXPECT_EQ(store->snapshotsReleased, 1);
  // The counter above shows that the release was requested; this one shows that LMDB itself holds
  // no open snapshot any more.
  EXPECT_EQ(lmdb->GetCounters().openSnapshots, 0u);
  // Nothing is written while preparing.
  EXPECT_EQ(ReadKeySpace(*lmdb).size(), 1u);
  EXPECT_EQ(store->batchesCreated, 0);
}

TEST_F(MetaStoreAdapterTest, RandomPreparationRecordsStoredValuesAndNoneForKeysNotStored) {
  Store(AppKey("stored"), Value("on disk", Version(3, 1)));
  Store(AppKey("stored-too"), Value("also on disk"));
  // These three origins take the lookup path, key by key, and need no range. Nothing is committed
  // in the loop, so each round starts from the same two stored entries.
  for (Origin origin : {Origin::Local, Origin::RemoteTime, Origin::ConflictResolution}) {
    SCOPED_TRACE(static_cast<int>(origin));
    MetaStoreUpdates set = Set(origin);
    // A value set before (an earlier preparation of the set, a stage
    // above) gives way to what the snapshot holds, also to nothing.
    set.AddPut(AppKey("stored"), Value("new"), Value("from above"));
    set.AddPut(AppKey("new"), Value("new"), Value("from above"));
    set.AddPut(AppKey("new-bare"), Value("new"));
    // Deletes are looked up as well: the entry ends up with "also on disk" as its previous value
    // although it was added without one.
    set.AddDelete(AppKey("stored-too"));
    // Constructed inside the loop, so the counts start over for each origin: four entries in the
    // set, four lines, each naming the current origin.
    LogCapture log("MetaStore.Adapter");
    adapter.PrepareUpdates({&set});
    std::ostringstream originName;
    originName << "|" << origin << "] for ";
    EXPECT_EQ(log.Count("PrepareUpdates["), 4);
    EXPECT_EQ(log.Count(originName.str()), 4);
    EXPECT_EQ(PreviousOf(set, AppKey("stored")), Value("on disk", Version(3, 1)).ToString());
    EXPECT_EQ(PreviousOf(set, AppKey("new")), "<none>");
    EXPECT_EQ(PreviousOf(set, AppKey("new-bare")), "<none>");
    EXPECT_EQ(PreviousOf(set, AppKey("stored-too")), Value("also on disk").ToString());
    EXPECT_EQ(set.GetCount(), 4u);
  }
}

TEST_F(MetaStoreAdapterTest, RangePreparationUpdatesKeepsAndAddsDeletesForStoredKeysTheSetLacks) {
  Store(AppKey("k1"), Value("one"));
  Store(AppKey("k3"), Value("three"));
  Store(AppKey("k5"), Value("five"));
  Store(AppKey("zz"), Value("outside"));
  // The same tuple as the key k2 below, but under another index. It must neither pass for the
  // previous value of the App key k2 nor be deleted as part of the range.
  Store(BoxedKey(BoxedIndex::VerModTime, T("k2")), Value("other index"));
  // Of the stored App keys, k1, k3 and k5 lie inside this range and zz lies outside. The set below
  // has k1 but lacks k3 and k5, so those two must come back as deletes.
  MetaStoreUpdates set = RangeSet(BoxedRange(AppKey("k"), AppKey("k9")));
  set.AddPut(AppKey("k1"), Value("one'"));
  set.AddPut(AppKey("k2"), Value("two"), Value("from above"));
  set.AddPut(AppKey("k4"), Value("four"));
  // Outside the range: its stored value is looked up on its own.
  set.AddPut(AppKey("zz"), Value("outside'"), Value("from above"));
  LogCapture log("MetaStore.Adapter");
  adapter.PrepareUpdates({&set});

  // Four puts went in (k1, k2, k4, zz) and two deletes were added (k3, k5), which makes 6.
  EXPECT_EQ(set.GetCount(), 6u);
  EXPECT_EQ(PreviousOf(set, AppKey("k1")), Value("one").ToString());
  EXPECT_EQ(PreviousOf(set, AppKey("k2")), "<none>");
  EXPECT_EQ(PreviousOf(set, AppKey("k4")), "<none>");
  EXPECT_EQ(PreviousOf(set, AppKey("zz")), Value("outside").ToString());
  for (const char* lacking : {"k3", "k5"}) {
    const MetaStoreUpdate* added = set.Find(AppKey(lacking));
    ASSERT_NE(added, nullptr) << lacking;
    EXPECT_TRUE(added->IsDelete());
    // An added delete carries a default-constructed value, and such a value reports itself as
    // deleted.
    EXPECT_EQ(added->GetValue(), BoxedValue());
    EXPECT_TRUE(added->GetValue().IsDeleted());
  }
  EXPECT_EQ(PreviousOf(set, AppKey("k3")), Value("three").ToString());
  EXPECT_EQ(PreviousOf(set, AppKey("k5")), Value("five").ToString());
  // Each entry is logged once, by what happened to it: the four puts give one update and three
  // keeps, the two added deletes give two adds, and 1 + 3 + 2 = 6 lines.
  EXPECT_EQ(log.Count("] update "), 1);
  EXPECT_EQ(log.Count("] keep "), 3);
  EXPECT_EQ(log.Count("] add "), 2);
  EXPECT_EQ(log.Count("PrepareRangeUpdates["), 6);

  adapter.CommitUpdates({&set});
  // The expectation is built from boxed bytes, so it checks the stored encoding too. k3 and k5 are
  // left out because their added deletes must have removed them, while the entry of the other
  // index stays.
  KeySpace expected;
  for (const auto& [key, value] : std::vector<std::pair<BoxedKey, BoxedValue>>{
           {AppKey("k1"), Value("one'")},
           {AppKey("k2"), Value("two")},
           {AppKey("k4"), Value("four")},
           {AppKey("zz"), Value("outside'")},
           {BoxedKey(BoxedIndex::VerModTime, T("k2")), Value("other index")}}) {
    expected.emplace(BytesOf(key.GetBoxedTuple()), BytesOf(value.GetBoxedTuple()));
  }
  EXPECT_EQ(ReadKeySpace(*lmdb), expected);
}

TEST_F(MetaStoreAdapterTest, AnEmptyRemoteSetDeletesEveryStoredKeyOfItsRange) {
  for (const char* key : {"a", "b", "c"}) {
    Store(AppKey(key), Value(key));
  }
  // A remote set states the whole content of its range. With no entries it says that the range is
  // empty, so every key stored there turns into a delete.
  MetaStoreUpdates set = RangeSet(BoxedRange::WholeIndex(BoxedIndex::App));
  adapter.PrepareUpdates({&set});
  ASSERT_EQ(set.GetCount(), 3u);
  for (const char* key : {"a", "b", "c"}) {
    const MetaStoreUpdate* update = set.Find(AppKey(key));
    ASSERT_NE(update, nullptr) << key;
    EXPECT_TRUE(update->IsDelete());
    EXPECT_EQ(update->GetValue(), BoxedValue());
    // Each key was stored with its own name as value, so a previous value attached to the wrong
    // key would show here.
    EXPECT_EQ(PreviousOf(set, AppKey(key)), Value(key).ToString());
  }
  adapter.CommitUpdates({&set});
  EXPECT_TRUE(ReadKeySpace(*lmdb).empty());
}

TEST_F(MetaStoreAdapterTest, ARemoteSetWithoutRangeFailsAfterEarlierSetsAndTheSnapshotIsReleased) {
  Store(AppKey("a"), Value("stored"));
  MetaStoreUpdates earlier = Set(Origin::Local);
  earlier.AddPut(AppKey("a"), Value("new"));
  // It stands between two good sets, so the checks below can tell what happens before the failure
  // from what happens after it.
  MetaStoreUpdates broken = Set(Origin::RemoteData);
  MetaStoreUpdates later = Set(Origin::Local);
  later.AddPut(AppKey("a"), Value("later"));
  const KeySpace before = ReadKeySpace(*lmdb);
  ExpectWrapped<InvalidArgumentException>(
      [&] {
        adapter.PrepareUpdates({&earlier, &broken, &later});
      },
      "No range in updates");
  // The exception leaves PrepareUpdates while the snapshot is in use, so the release has to happen
  // on that path too.
  EXPECT_EQ(store->snapshotsReleased, 1);
  EXPECT_EQ(lmdb->GetCounters().openSnapshots, 0u);
  // Sets are prepared in order and a failure does not undo the finished ones: this set keeps the
  // previous value it was given.
  EXPECT_EQ(PreviousOf(earlier, AppKey("a")), Value("stored").ToString());
  EXPECT_EQ(PreviousOf(later, AppKey("a")), "<none>");
  EXPECT_EQ(ReadKeySpace(*lmdb), before);
}

TEST_F(MetaStoreAdapterTest, OneCommitWritesTheBoxedBytesOfAllSetsInOneBatchTheLaterSetWinning) {
  Store(AppKey("gone"), Value("x"));
  // These sets go straight to the commit without a prepare pass: previous values are not needed
  // for writing.
  MetaStoreUpdates first = Set(Origin::Local);
  first.AddPut(AppKey("a"), Value("first", Version(1, 1)));
  first.AddPut(AppKey("both"), Value("first"));
  first.AddDelete(AppKey("gone"));
  MetaStoreUpdates second = Set(Origin::RemoteTime);
  // The same key as in the first set. Sets enter the batch in the order of the vector, so this
  // value is the one that remains.
  second.AddPut(AppKey("both"), Value("second"));
  second.AddPut(BoxedKey(BoxedIndex::GcTime, T("g")), Value("internal"));
  LogCapture log("MetaStore.Adapter");
  adapter.CommitUpdates({&first, &second});
  EXPECT_EQ(store->batchesCommitted, 1);
  // Three entries of the first set and two of the second. The overwritten put of "both" is logged
  // as well, since overriding happens in the batch and not by dropping entries beforehand.
  EXPECT_EQ(log.Count("Commiting["), 5);
  EXPECT_EQ(log.Count("|RemoteTime] put: "), 2);
  KeySpace expected = {
      {BytesOf(AppKey("a").GetBoxedTuple()), BytesOf(Value("first", Version(1, 1)).GetBoxedTuple())},
      {BytesOf(AppKey("both").GetBoxedTuple()), BytesOf(Value("second").GetBoxedTuple())},
      {BytesOf(BoxedKey(BoxedIndex::GcTime, T("g")).GetBoxedTuple()), BytesOf(Value("internal").GetBoxedTuple())},
  };
  EXPECT_EQ(ReadKeySpace(*lmdb), expected);
}

TEST_F(MetaStoreAdapterTest, EveryWrittenEntryCountsIntoExactlyOneCounter) {
  // One write and the counter it must raise. `state` goes into the value's third argument,
  // `previous` says whether the update carries a previous value, and `counter` is a pointer to
  // member, so one loop can check any field.
  struct Case {
    const char* name;
    uint8_t index;
    bool put;
    std::optional<uint8_t> state;
    bool previous;
    uint64_t MetaStoreAdapterCounters::*counter;
  };
  // In the App index, a put without a state or with state 0 is live. A put with another state is a
  // marker: it counts as a deleted key when it has a previous value and as a non-productive delete
  // when it has none. State 7 goes the same way as state 1. Outside the App index only put or
  // delete matters, so a marker there is an ordinary internal put.
  const std::vector<Case> cases = {
      {"app live, no state", BoxedIndex::App, true, std::nullopt, false, &MetaStoreAdapterCounters::appLiveKeys},
      {"app live, state 0", BoxedIndex::App, true, 0, true, &MetaStoreAdapterCounters::appLiveKeys},
      {"app marker replacing", BoxedIndex::App, true, 1, true, &MetaStoreAdapterCounters::appDeletedKeys},
      {"app marker on nothing", BoxedIndex::App, true, 1, false, &MetaStoreAdapterCounters::appNonProductiveDeletes},
      {"app marker state 7", BoxedIndex::App, true, 7, false, &MetaStoreAdapterCounters::appNonProductiveDeletes},
      {"app delete", BoxedIndex::App, false, std::nullopt, true, &MetaStoreAdapterCounters::appDeletes},
      {"internal put, marker", BoxedIndex::VerModTime, true, 1, false, &MetaStoreAdapterCounters::internalPuts},
      {"internal put", BoxedIndex::Checksum, true, std::nullopt, true, &MetaStoreAdapterCounters::internalPuts},
      {"internal delete", BoxedIndex::GcTime, false, std::nullopt, false,
       &MetaStoreAdapterCounters::internalDeletes},
  };
  // All fields are compared for each case, so a write that also raised a second counter would
  // fail. A new counter has to be added here to be covered.
  const std::vector<uint64_t MetaStoreAdapterCounters::*> all = {&MetaStoreAdapterCounters::internalPuts,
                                                                 &MetaStoreAdapterCounters::internalDeletes,
                                                                 &MetaStoreAdapterCounters::appLiveKeys,
                                                                 &MetaStoreAdapterCounters::appDeletedKeys,
                                                                 &MetaStoreAdapterCounters::appNonProductiveDeletes,
                                                                 &MetaStoreAdapterCounters::appDeletes};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The adapter is shared by all cases and its counters only add up, so each case compares the
    // difference around its own commit.
    const MetaStoreAdapterCounters before = adapter.GetPerformance();
    MetaStoreUpdates set;
    std::optional<BoxedValue> previous;
    // The previous value is set by hand because no prepare pass runs here; the commit counts by
    // what the update carries. Each case also uses its name as key, so the cases do not overwrite
    // each other.
    if (c.previous) {
      previous = Value("before");
    }
    if (c.put) {
      set.AddPut(BoxedKey(c.index, T(c.name)), Value("v", Version(2, 1), c.state), std::move(previous));
    } else {
      set.AddDelete(BoxedKey(c.index, T(c.name)), std::move(previous));
    }
    adapter.CommitUpdates({&set});
    const MetaStoreAdapterCounters after = adapter.GetPerformance();
    for (auto field : all) {
      EXPECT_EQ(after.*field - before.*field, field == c.counter ? 1u : 0u);
    }
  }
}

TEST_F(MetaStoreAdapterTest, AFailureWhileFillingTheBatchCommitsNothing) {
  Store(AppKey("kept"), Value("as it was"));
  const KeySpace before = ReadKeySpace(*lmdb);
  // Goes first, so a valid put and a valid delete are already in the batch when the second set
  // fails.
  MetaStoreUpdates good = Set(Origin::Local);
  good.AddPut(AppKey("new"), Value("v"));
  good.AddDelete(AppKey("kept"));
  MetaStoreUpdates bad = Set(Origin::Local);
  // A malformed key has no bytes to write.
  bad.AddPut(BoxedKey(Tuple(T("not boxed"))), Value("v"));
  // The exception comes while the batch is still being filled, before the store is asked to commit
  // it, so the entries of the good set are dropped with it.
  EXPECT_THROW(adapter.CommitUpdates({&good, &bad}), BadValueException);
  EXPECT_EQ(store->batchesCommitted, 0);
  EXPECT_EQ(ReadKeySpace(*lmdb), before);
}

// A stage above the adapter that refuses a commit in the prepare pass: the
// pipeline then never reaches the commit pass, and the store is untouched.
TEST_F(MetaStoreAdapterTest, AVetoAboveTheAdapterLeavesTheWholeKeySpaceAsItWas) {
  // Refuses only after the lower stage has finished preparing. The test therefore covers the
  // harder case: the adapter has done all its prepare work and still must not have written
  // anything.
  class VetoStage final : public MetaStoreStage, public MetaStoreUpdater {
   public:
    explicit VetoStage(const Logger& parent) : MetaStoreStage(parent, "Veto", 0) {}
    void PrepareUpdates(const std::vector<MetaStoreUpdates*>& updates) override {
      FindStage<MetaStoreUpdater>(GetLowerStage())->PrepareUpdates(updates);
      throw std::runtime_error("refused");
    }
    // Passes the commit on unchanged, so a commit that did get this far would really write and the
    // comparison at the end would notice.
    void CommitUpdates(const std::vector<MetaStoreUpdates*>& updates) override {
      FindStage<MetaStoreUpdater>(GetLowerStage())->CommitUpdates(updates);
    }
    void Flush() override {}
  };
  for (int i = 0; i < 50; ++i) {
    Store(AppKey("k" + std::to_string(i)), Value(std::to_string(i)));
  }
  const KeySpace before = ReadKeySpace(*lmdb);
  VetoStage top(parent);
  // Stages are linked in both directions: the third argument is the lower stage, which FindStage
  // starts from above, and the second is the upper one.
  top.SetLinks(nullptr, nullptr, &adapter, nullptr);
  adapter.SetLinks(nullptr, &top, nullptr, nullptr);
  MetaStoreUpdates local = Set(Origin::Local);
  local.AddPut(AppKey("k1"), Value("changed"));
  local.AddDelete(AppKey("k2"));
  // Holds no entries, so its preparation plans deletes for stored keys such as k3 and k4. These
  // must stay plans.
  MetaStoreUpdates remote = RangeSet(BoxedRange(AppKey("k3"), AppKey("k4")));
  try {
    top.PrepareUpdates({&local, &remote});
    top.CommitUpdates({&local, &remote});
    // Reached only if neither pass throws. ADD_FAILURE records the failure without throwing, so
    // the handler below cannot swallow it.
    ADD_FAILURE() << "the veto did not stop the commit";
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(ReadKeySpace(*lmdb), before);
  EXPECT_EQ(store->batchesCreated, 0);
  // `top` is a local and the adapter belongs to the fixture, which lives longer. Without this the
  // adapter would keep a pointer to a destroyed stage.
  top.ClearLinks();
  adapter.ClearLinks();
}

TEST_F(MetaStoreAdapterTest, IteratorsDependOnTheQueryRangeAloneAndReadTheLiveStore) {
  for (const char* key : {"a", "b", "c", "d"}) {
    Store(AppKey(key), Value(key));
  }
  Store(BoxedKey(BoxedIndex::VerModTime, T("b")), Value("internal"));
  StageQuery plain(BoxedRange(AppKey("b"), AppKey("c")), kNoSnapshotId, UINT64_MAX, UINT64_MAX);
  // The same range as `plain`, with everything else different: a snapshot id, values of 1 where
  // `plain` has UINT64_MAX, a cursor and an option text. Equal results prove that the adapter
  // looks at the range alone and leaves the rest to others.
  StageQuery other(BoxedRange(AppKey("b"), AppKey("c")), 7, 1, 1);
  other.cursor = Tuple(AppKey("c").GetBoxedTuple());
  other.optionText1 = "ignored";
  // Both ends of the range are included. The entry of the other index with the tuple "b" does not
  // appear.
  const std::vector<std::string> forward = {AppKey("b").ToString(), AppKey("c").ToString()};
  const std::vector<std::string> backward = {AppKey("c").ToString(), AppKey("b").ToString()};
  EXPECT_EQ(ReadKeys(plain, false), forward);
  EXPECT_EQ(ReadKeys(other, false), forward);
  EXPECT_EQ(ReadKeys(plain, true), backward);
  EXPECT_EQ(ReadKeys(other, true), backward);
  MetaStoreUpdates set;
  set.AddDelete(AppKey("b"));
  adapter.CommitUpdates({&set});
  // The same query object is used again: an iterator opened after the commit sees the delete,
  // since reads do not go through a snapshot.
  EXPECT_EQ(ReadKeys(plain, false), std::vector<std::string>{AppKey("c").ToString()});
}

TEST_F(MetaStoreAdapterTest, StopQuiescesTheStoreUnlessTheStageFlagIsSetAndAlwaysReachesTheLowerStage) {
  for (int flag : {0, 1}) {
    SCOPED_TRACE(flag);
    // Each round gets a store of its own, because a quiesced store stays restricted and the
    // fixture's store should not be affected.
    TempDir otherDir;
    auto otherLmdb = std::shared_ptr<LMDBStore>(
        MetaStoreTest::OpenLmdb(otherDir.Path() / "db", PersistentKeyStore::ResourcePolicy::Recreate));
    auto counting = std::make_shared<MetaStoreTest::CountingKeyStore>(otherLmdb);
    MetaStoreAdapter stage(parent, counting, flag);
    // Stands in for the rest of the chain below the adapter and only counts how often Stop reaches
    // it.
    class StopRecorder final : public MetaStoreStage {
     public:
      explicit StopRecorder(const Logger& parent) : MetaStoreStage(parent, "Below", 0) {}
      void Stop() override { ++stops; }
      int stops = 0;
    } below(parent);
    stage.SetLinks(nullptr, nullptr, &below, nullptr);
    below.SetLinks(nullptr, &stage, nullptr, nullptr);
    stage.Stop();
    EXPECT_EQ(counting->quiesces, flag == 0 ? 1 : 0);
    // Expected for both flags: the flag decides about quiescing the store, not about passing Stop
    // on.
    EXPECT_EQ(below.stops, 1);
    if (flag == 0) {
      // A quiesced LMDB store refuses backups.
      EXPECT_EQ(MessageOf<SystemException>([&] { stage.Backup(otherDir.Path() / "backup"); }),
                "Backup is forbidden.");
    }
    // Both stages hold pointers to each other, so the links are cut before either one goes out of
    // scope.
    stage.ClearLinks();
    below.ClearLinks();
  }
}

TEST_F(MetaStoreAdapterTest, BackupFlushAndReconfigurePassThroughToTheStore) {
  for (const char* key : {"a", "b"}) {
    Store(AppKey(key), Value(key));
  }
  adapter.Backup(dir.Path() / "backup");
  // Opened with Keep so that the comparison reads what the backup wrote.
  auto copy = MetaStoreTest::OpenLmdb(dir.Path() / "backup", PersistentKeyStore::ResourcePolicy::Keep);
  EXPECT_EQ(ReadKeySpace(*copy), ReadKeySpace(*lmdb));
  adapter.Flush();
  EXPECT_EQ(store->flushes, 1);
  // An empty list of settings is still handed on; the adapter does not filter it.
  adapter.Reconfigure({});
  EXPECT_EQ(store->reconfigures, 1);
}

TEST_F(MetaStoreAdapterTest, StoreSizeComesFromWhicheverStatisticsTheStoreReports) {
  for (int i = 0; i < 200; ++i) {
    Store(AppKey("key" + std::to_string(i)), Value(std::string(300, 'v')));
  }
  // Read from LMDB directly and compared with what the adapter gets through its store. No write
  // may come between the two, or the page counts could differ.
  const KeyStoreStats real = lmdb->GetCounters();
  ASSERT_TRUE(real.lmdbStats);
  const LmdbStats& pages = *real.lmdbStats;
  // Size means pages in use, of all three kinds, times the page size. The page size is widened to
  // 64 bits first, so the product is not computed in a narrower type.
  EXPECT_EQ(adapter.GetStoreSize(),
            uint64_t{pages.pageSize} * (pages.branchPages + pages.leafPages + pages.overflowPages));
  // A lower bound that does not rely on the page statistics: 200 values of 300 bytes each are
  // already 60,000 bytes.
  EXPECT_GT(adapter.GetStoreSize(), 200u * 300u);

  // Here each kind of page has its own size. The numbers lie in different decimal places, 200 +
  // 3,000 + 50,000 = 53,200, so pairing a count with the wrong page size changes the sum.
  KeyStoreStats engine;
  engine.wiredTigerStats = WiredTigerStats{};
  engine.wiredTigerStats->branchPages = 2;
  engine.wiredTigerStats->branchPageSize = 100;
  engine.wiredTigerStats->leafPages = 3;
  engine.wiredTigerStats->leafPageSize = 1000;
  engine.wiredTigerStats->overflowPages = 5;
  engine.wiredTigerStats->overflowPageSize = 10000;
  store->counters = engine;
  EXPECT_EQ(adapter.GetStoreSize(), 2u * 100 + 3u * 1000 + 5u * 10000);
  // With neither kind of statistics present the size is 0 rather than an error.
  store->counters = KeyStoreStats();
  EXPECT_EQ(adapter.GetStoreSize(), 0u);
}

TEST_F(MetaStoreAdapterTest, TheStageIsNamedAdapterUnderItsParentAndServesItsInterfaces) {
  EXPECT_EQ(adapter.GetLogger().name(), "MetaStore.Adapter");
  // The search starts from the base type, as it does in a chain. The adapter has no links in this
  // test, so each interface found must be its own.
  MetaStoreStage* stage = &adapter;
  EXPECT_NE(FindStage<StageStoreSize>(stage), nullptr);
  EXPECT_NE(FindStage<StageConfigObserver>(stage), nullptr);
  EXPECT_NE(FindStage<MetaStoreBackup>(stage), nullptr);
  EXPECT_NE(FindStage<MetaStoreAdapterPerformance>(stage), nullptr);
  EXPECT_NE(FindStage<StageAccessor>(stage), nullptr);
}

TEST_F(MetaStoreAdapterTest, WithProfilingOnBothPassesAreTimedUnderTheirNames) {
  // Profiling is a global switch. The guard is created before it is turned on, so it is turned off
  // again even if the test leaves early.
  ScopedAction off([] { SetProfilingEnabled(false); });
  SetProfilingEnabled(true);
  const std::vector<std::string> names = {"MetaStoreAdapter::PrepareUpdates",
                                          "MetaStoreAdapterCommon::PrepareUpdatesCommon",
                                          "MetaStoreAdapterCommon::PrepareRandomUpdates",
                                          "MetaStoreAdapterCommon::PrepareRangeUpdates",
                                          "MetaStoreAdapterCommon::PrepareWriteBatch",
                                          "MetaStoreAdapterCommon::CommitUpdates"};
  // The registry is shared by the whole process and may already hold counts from other tests, so
  // only the increase is checked.
  std::vector<uint64_t> before;
  for (const std::string& name : names) {
    before.push_back(ProfilerRegistry::Instance().GetProfiler(name).GetCount());
  }
  MetaStoreUpdates local = Set(Origin::Local);
  local.AddPut(AppKey("a"), Value("v"));
  // Nothing is stored in this index, so the range pass adds no deletes, but it still runs and is
  // timed once.
  MetaStoreUpdates remote = RangeSet(BoxedRange::WholeIndex(BoxedIndex::GcTime));
  adapter.PrepareUpdates({&local, &remote});
  adapter.CommitUpdates({&local, &remote});
  for (size_t i = 0; i < names.size(); ++i) {
    // The write batch is filled set by set, so two sets give two timings. The others give one
    // each: one set goes through the random path, one through the range path, and the remaining
    // functions run once per call.
    const uint64_t expected = names[i] == "MetaStoreAdapterCommon::PrepareWriteBatch" ? 2 : 1;
    EXPECT_EQ(ProfilerRegistry::Instance().GetProfiler(names[i]).GetCount() - before[i], expected) << names[i];
  }
}

TEST_F(MetaStoreAdapterTest, PreparationReadsTheSnapshotItIsGivenNotTheLiveStore) {
  Store(AppKey("a"), Value("in snapshot"));
  // Taken between the first write and the two later ones, so the snapshot and the live store
  // disagree about both keys.
  std::unique_ptr<SnapshotHandle> snapshot = lmdb->CreateSnapshot();
  Store(AppKey("a"), Value("after snapshot"));
  Store(AppKey("b"), Value("after snapshot"));
  MetaStoreUpdates local = Set(Origin::Local);
  local.AddPut(AppKey("a"), Value("new"));
  local.AddPut(AppKey("b"), Value("new"));
  MetaStoreUpdates remote = RangeSet(BoxedRange::WholeIndex(BoxedIndex::App));
  // Enters below PrepareUpdates, which would take a snapshot of its own. The pointer is only lent:
  // the test still owns the handle and releases it at the end.
  adapter.PrepareUpdatesCommon({&local, &remote}, snapshot.get());
  EXPECT_EQ(PreviousOf(local, AppKey("a")), Value("in snapshot").ToString());
  EXPECT_EQ(PreviousOf(local, AppKey("b")), "<none>");
  // Only "a" existed in the snapshot. A scan of the live store would have added a delete for "b"
  // as well.
  EXPECT_EQ(remote.GetCount(), 1u);
  EXPECT_EQ(PreviousOf(remote, AppKey("a")), Value("in snapshot").ToString());
  lmdb->ReleaseSnapshot(std::move(snapshot));
}

}  // namespace
