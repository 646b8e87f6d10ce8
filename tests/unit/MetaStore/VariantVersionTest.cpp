// The server and client variants of the value-version stage: excluded
// ranges, dropped non-productive deletes and their counters on the hub;
// the hub's time at open, deletion records from the hub and the mTime rule
// on a client.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "MetaStore/MetaStore/ClientMetaStoreVersion.h"
#include "MetaStore/MetaStore/ServerMetaStoreVersion.h"
#include "MemoryStage.h"
#include "unit/MetaStore/VersionTestSupport.h"

namespace MetaStoreTest {
namespace {

using MetaStoreCommonTest::T;
// The stage's own node id in the versions below; kNode + 1 serves as a different node.
constexpr NodeId kNode = kStageNode;

// In these tests Reached gives the update that arrived at the bottom stage, or null if it was
// dropped on the way, while Has and bottom.entries show what is stored after the commit.
template <class Stage>
using Chain = StageChain<Stage>;

// One range of application keys. Both ends belong to it, as the checks on "m" and "p" show.
std::vector<BoxedRange> Excluded() {
  std::vector<BoxedRange> ranges;
  ranges.emplace_back(App("m"), App("p"));
  return ranges;
}

TEST(ServerMetaStoreVersionTest, ExcludedKeysKeepPlainDeletesAndCountAsLive) {
  Chain<ServerMetaStoreVersion> chain(Excluded(), false);
  EXPECT_TRUE(chain.stage.IsExcluded(App("m")));
  EXPECT_TRUE(chain.stage.IsExcluded(App("p")));
  EXPECT_FALSE(chain.stage.IsExcluded(App("q")));
  // The text "n" lies between the bounds, but the key is under another index, so the range does
  // not cover it.
  EXPECT_FALSE(chain.stage.IsExcluded(BoxedKey(2, T("n"))));
  chain.Open();
  MetaStoreUpdates seed = Set(Origin::Local);
  for (const char* key : {"m", "n", "o", "p"}) {
    seed.AddPut(App(key), Versioned(key));
  }
  chain.Commit({&seed});
  // A copy taken between the two commits, so that the second commit can be judged by its
  // difference from this one.
  const MetaStoreVersionCounters afterSeed = chain.stage.GetPerformance();
  EXPECT_EQ(afterSeed.liveKeys, 4u);

  MetaStoreUpdates local = Set(Origin::Local);
  local.AddDelete(App("m"));  // stamped live by the commit, then kept plain
  MetaStoreUpdates remote = Set(Origin::RemoteTime);
  remote.AddPut(App("n"), Versioned("", Version(3, 3), kDeleted));  // a record arriving
  remote.AddPut(App("o"), Versioned("x", Version(3, 3), 9));        // any other state
  // Three routes to the same end: a local delete, an arriving deletion record and a put in another
  // state all reach the bottom as plain deletes, so no entry remains.
  chain.Commit({&local, &remote});
  for (const char* key : {"m", "n", "o"}) {
    SCOPED_TRACE(key);
    const MetaStoreUpdate* reached = chain.Reached(App(key));
    ASSERT_NE(reached, nullptr);
    EXPECT_TRUE(reached->IsDelete());
    EXPECT_FALSE(chain.Has(App(key)));
  }
  // The delete made from the record still carries a value: its state is turned from deleted to
  // live, while its version (3, 3) is kept.
  EXPECT_EQ(chain.Reached(App("n"))->GetValue().GetFourthElementByte(), kLive);
  EXPECT_EQ(chain.Reached(App("n"))->GetValue().GetThirdElement(), Version(3, 3));
  // The counter follows updates to excluded keys, not the entries left: it goes from 4 to 7
  // although three of the four keys have just been removed.
  EXPECT_EQ(chain.stage.GetPerformance().liveKeys, afterSeed.liveKeys + 3);
  EXPECT_EQ(chain.stage.GetPerformance().deletedKeys, 0u);
}

TEST(ServerMetaStoreVersionTest, DeletionRecordsOfKeysNeverHeldAreDropped) {
  Chain<ServerMetaStoreVersion> chain(std::vector<BoxedRange>(), false);
  EXPECT_EQ(chain.stage.GetPerformance().liveKeys + chain.stage.GetPerformance().deletedKeys +
                chain.stage.GetPerformance().nonProductiveDeletes,
            0u);
  chain.Open();
  MetaStoreUpdates seed = Set(Origin::Local);
  seed.AddPut(App("held"), Versioned("v"));
  chain.Commit({&seed});

  MetaStoreUpdates set = Set(Origin::Local);
  set.AddDelete(App("held"));
  set.AddDelete(App("never"));
  set.AddDelete(BoxedKey(2, T("never")));
  MetaStoreUpdates onlyDropped = Set(Origin::RemoteTime);
  onlyDropped.AddDelete(App("unknown"));
  // Kept in a named vector so the test can see that a set emptied by the filter stays in the list.
  std::vector<MetaStoreUpdates*> sets{&set, &onlyDropped};
  chain.Commit(sets);
  // The key was held, so its delete becomes a stored record instead of removing the entry.
  EXPECT_EQ(chain.bottom.entries.at(App("held")).GetFourthElementByte(), kDeleted);
  EXPECT_EQ(chain.Reached(App("never")), nullptr);
  EXPECT_EQ(chain.Reached(App("unknown")), nullptr);
  // Another index is never dropped nor counted.
  ASSERT_NE(chain.Reached(BoxedKey(2, T("never"))), nullptr);
  EXPECT_TRUE(onlyDropped.IsEmpty());
  EXPECT_EQ(sets.size(), 2u);
  const MetaStoreVersionCounters counters = chain.stage.GetPerformance();
  // One live key from the seed, one deleted for "held", and two dropped deletes for "never" and
  // "unknown". The index 2 delete appears in none of them.
  EXPECT_EQ(counters.liveKeys, 1u);
  EXPECT_EQ(counters.deletedKeys, 1u);
  EXPECT_EQ(counters.nonProductiveDeletes, 2u);
}

TEST(ServerMetaStoreVersionTest, APassiveServerStageStillFiltersButKeepsNoTime) {
  // The second argument makes the stage passive. Deletes of unknown keys are still dropped and
  // counted, but no modification time is stored and no collection filter reaches the synchroniser.
  Chain<ServerMetaStoreVersion> chain(std::vector<BoxedRange>(), true);
  chain.Open();
  MetaStoreUpdates set = Set(Origin::Local);
  set.AddDelete(App("never"));
  chain.Commit({&set});
  EXPECT_EQ(chain.stage.GetPerformance().nonProductiveDeletes, 1u);
  EXPECT_FALSE(chain.Has(MakeVerModTimeKey(kNode)));
  EXPECT_TRUE(chain.sync.gcFilters.empty());
}

// The start is the larger of the stored time and the hub's: 500 against 800 gives 800, and 500
// against 300 stays at 500. With nothing stored, the hub's 42 is taken.
TEST(ClientMetaStoreVersionTest, OpenNeverStartsBelowTheHubsTimeOfThisNode) {
  struct Case {
    std::optional<uint64_t> stored;
    uint64_t remote;
    uint64_t expected;
  };
  for (const Case& c : {Case{500, 800, 800}, Case{500, 300, 500}, Case{500, 0, 500}, Case{std::nullopt, 42, 42}}) {
    SCOPED_TRACE(c.remote);
    Chain<ClientMetaStoreVersion> chain;
    if (c.stored) {
      chain.bottom.entries.insert_or_assign(MakeVerModTimeKey(kNode), MakeVersionValue(Version(kNode, *c.stored)));
    }
    // Has to be set before Open, which reads the hub's time.
    chain.sync.syncTime = Version(kNode, c.remote);
    chain.Open();
    EXPECT_EQ(chain.stage.GetOurTime(), Version(kNode, c.expected));
    // The stored time runs 10000 ahead of the one in use: a start at 800 writes 10800.
    EXPECT_EQ(ReadVersionValue(chain.bottom.entries.at(MakeVerModTimeKey(kNode))),
              Version(kNode, c.expected + 10000));
  }
}

// For application keys and index 20, a record from the hub becomes a plain delete if the key is
// held; for the unheld "never" it is dropped altogether.
TEST(ClientMetaStoreVersionTest, DeletionRecordsFromTheHubNeverReachTheStore) {
  Chain<ClientMetaStoreVersion> chain;
  chain.Open();
  // Puts the keys in place first, since the outcome for a record depends on whether its key is
  // held.
  MetaStoreUpdates seed = Set(Origin::RemoteTime);
  seed.AddPut(App("held"), Versioned("v", Version(3, 3)));
  seed.AddPut(BoxedKey(20, T("held")), Versioned("v", Version(3, 3)));
  chain.Commit({&seed});

  MetaStoreUpdates remote = Set(Origin::RemoteTime);
  remote.AddPut(App("held"), Versioned("", Version(3, 4), kDeleted));
  remote.AddPut(App("never"), Versioned("", Version(3, 4), kDeleted));
  remote.AddPut(BoxedKey(20, T("held")), Versioned("", Version(3, 4), kDeleted));
  remote.AddPut(BoxedKey(21, T("high")), Versioned("", Version(3, 4), kDeleted));
  remote.AddDelete(App("plain"));
  chain.Commit({&remote});
  EXPECT_FALSE(chain.Has(App("held")));
  EXPECT_FALSE(chain.Has(BoxedKey(20, T("held"))));
  const MetaStoreUpdate* held = chain.Reached(App("held"));
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(held->IsDelete());
  EXPECT_EQ(chain.Reached(App("never")), nullptr);
  // Above index 20 no record is materialised: it stays a put, without mTime of another node.
  const MetaStoreUpdate* high = chain.Reached(BoxedKey(21, T("high")));
  ASSERT_NE(high, nullptr);
  EXPECT_TRUE(high->IsPut());
  EXPECT_FALSE(high->GetValue().GetThirdElement());
  // A plain delete stays plain: no record of it on the client.
  ASSERT_NE(chain.Reached(App("plain")), nullptr);
  EXPECT_TRUE(chain.Reached(App("plain"))->IsDelete());
  EXPECT_FALSE(chain.Has(App("plain")));

  // The conversion belongs to RemoteTime sets. With these two origins the same kind of record is
  // stored as deleted, though it still loses its modification time.
  for (Origin origin : {Origin::RemoteData, Origin::GarbageCollection}) {
    SCOPED_TRACE(static_cast<int>(origin));
    MetaStoreUpdates other = Set(origin);
    if (origin == Origin::RemoteData) {
      // Of the two origins, just the RemoteData set is given a range, starting at the key it
      // carries.
      other.SetRange(BoxedRange::FromKey(App("kept")));
    }
    other.AddPut(App("kept"), Versioned("", Version(3, 5), kDeleted));
    chain.Commit({&other});
    EXPECT_EQ(chain.bottom.entries.at(App("kept")).GetFourthElementByte(), kDeleted);
    EXPECT_FALSE(chain.bottom.entries.at(App("kept")).GetThirdElement());
  }
}

// A received modification time survives if it names this node and is not below the time at open,
// here 50. So 50 and 60 stay and 40 is cleared; 900 is cleared too, because it belongs to another
// node.
TEST(ClientMetaStoreVersionTest, ReceivedValuesKeepOnlyTheirOwnCurrentMTime) {
  Chain<ClientMetaStoreVersion> chain;
  chain.sync.syncTime = Version(kNode, 50);
  chain.Open();
  MetaStoreUpdates remote = Set(Origin::RemoteTime);
  remote.AddPut(App("other"), Versioned("1", Version(kNode + 1, 900)));
  remote.AddPut(App("equal"), Versioned("2", Version(kNode, 50)));
  remote.AddPut(App("later"), Versioned("3", Version(kNode, 60)));
  remote.AddPut(App("older"), Versioned("4", Version(kNode, 40)));
  remote.AddPut(App("none"), Versioned("5"));
  chain.Commit({&remote});
  EXPECT_FALSE(chain.bottom.entries.at(App("other")).GetThirdElement());
  EXPECT_EQ(chain.bottom.entries.at(App("equal")).GetThirdElement(), Version(kNode, 50));
  EXPECT_EQ(chain.bottom.entries.at(App("later")).GetThirdElement(), Version(kNode, 60));
  EXPECT_FALSE(chain.bottom.entries.at(App("older")).GetThirdElement());
  EXPECT_FALSE(chain.bottom.entries.at(App("none")).GetThirdElement());
  // The cleared place stays readable.
  EXPECT_EQ(chain.bottom.entries.at(App("other")).Unbox().ToString(), T("1").ToString());
}

TEST(ClientMetaStoreVersionTest, LocalSetsGetTheBaseTreatment) {
  Chain<ClientMetaStoreVersion> chain;
  chain.Open();
  MetaStoreUpdates seed = Set(Origin::Local);
  seed.AddPut(App("k"), Versioned("V"));
  seed.AddPut(App("j"), Versioned("W", Version(kNode + 1, 5)));
  chain.Commit({&seed});
  // A local set keeps another node's modification time, where a received one would lose it.
  EXPECT_EQ(chain.bottom.entries.at(App("j")).GetThirdElement(), Version(kNode + 1, 5));
  // The second pass deletes a key that is already a deletion record; the record and its old value
  // "V" must survive that as well.
  for (Origin origin : {Origin::Local, Origin::ConflictResolution}) {
    MetaStoreUpdates del = Set(origin);
    del.AddDelete(App("k"));
    chain.Commit({&del});
    EXPECT_EQ(chain.bottom.entries.at(App("k")).GetFourthElementByte(), kDeleted);
    EXPECT_EQ(chain.bottom.entries.at(App("k")).Unbox().ToString(), T("V").ToString());
  }
}

// Links the two stages by hand, because the chain used elsewhere brings a synchroniser with it.
TEST(ClientMetaStoreVersionTest, WithoutASynchroniserBelowOpenFails) {
  Logger parent("MetaStore");
  ClientMetaStoreVersion stage(parent, kNode);
  MemoryStage bottom(parent);
  stage.SetLinks(nullptr, nullptr, &bottom, nullptr);
  // The links go both ways: the bottom is set below the stage and the stage above the bottom,
  // before ConnectStages runs.
  bottom.SetLinks(nullptr, &stage, nullptr, nullptr);
  stage.ConnectStages();
  EXPECT_THROW(stage.Open(), InternalErrorException);
  // Both stages are locals that refer to each other, so the links are cleared before either is
  // destroyed.
  stage.ClearLinks();
  bottom.ClearLinks();
}

}  // namespace
}  // namespace MetaStoreTest
