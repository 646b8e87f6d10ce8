// The synchroniser stage's shared work over the real index stage and an
// in-memory bottom: bounded fetches with cursors, the since filter and the
// key filter, applies routed by index, the stage procedure "GetGCTime", the
// update counts and the registration of the sync-time index.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "MetaStore/MetaStoreSynchronizer/SingleTransactionIterator.h"
#include "ThrownBy.h"
#include "SyncTestSupport.h"

using MetaStoreCommonTest::T;
using SyncTest::App;
using SyncTest::Stamped;
using SyncTest::SyncChain;
using SyncTest::TimeKey;

namespace {

// Drives a test synchroniser above an index stage and a map of entries, and compares what a caller
// gets back with what the map holds. The fetch tests write entries straight into that map, so time
// index entries exist there only where a test adds them; commits run through the chain and let the
// index stage derive them. A fetch yields keys, the range it covered and a tuple, and that tuple
// goes into the next query as its cursor. Except in the two tests about a missing stage, the
// synchroniser is opened before it is used.
FetchQuery Query(const BoxedRange& range, uint64_t maxKeys = UINT64_MAX) {
  return FetchQuery(BoxedRange(range), kNoSnapshotId, maxKeys, UINT64_MAX);
}

// The keys a fetch handed out, in order.
std::vector<std::string> Keys(FetchResult& result) {
  std::vector<std::string> keys;
  StageIterator* iterator = result.GetIterator();
  // An empty result is invalid right after MoveFirst and gives an empty list. The printable form
  // is kept, so the keys can still be compared once the iterator has moved on.
  for (iterator->MoveFirst(); iterator->IsValid(); iterator->MoveNext()) {
    keys.push_back(iterator->GetKey().ToString());
  }
  return keys;
}

class SynchronizerFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    chain.sync.Open();
    // Written to the bottom directly and not by a commit, so no time index entries arise from them
    // and a test can count on having just the ones it inserts.
    for (const char* name : {"a", "b", "c", "d", "e"}) {
      chain.bottom.entries.insert_or_assign(App(name), BoxedValue(T(std::string(name))));
    }
  }
  SyncChain chain;
  // The end lies past the last entry "e", so a fetch that reached the end of the range can be told
  // from one that was cut at its last key.
  BoxedRange appRange{App("a"), App("z")};
};

TEST_F(SynchronizerFetch, AFetchOfAnEmptyRangeReturnsTheRangeUnchangedWithoutCursor) {
  FetchResult result = chain.sync.FetchData(Query(BoxedRange(App("x"), App("y"))));
  EXPECT_TRUE(Keys(result).empty());
  EXPECT_EQ(result.GetRange(), BoxedRange(App("x"), App("y")));
  // An unchanged end together with an empty tuple means that nothing is left to fetch. The walk in
  // the next test stops on the empty tuple.
  EXPECT_FALSE(result.HasNarrowedEnd());
  EXPECT_EQ(result.GetTuple().DataSize(), 0u);
}

TEST_F(SynchronizerFetch, CursorsWalkTheWholeRangeRepeatingOnlyTheLastKeyOfEachSlice) {
  std::vector<std::string> slices;
  // The cursor's key is handed out again and takes one of the two places, so each later slice
  // brings one new key: a b, b c, c d, d e.
  FetchQuery query = Query(appRange, 2);
  // The walk needs four rounds; the limit of ten stops a cursor that does not advance from looping
  // for ever.
  for (int round = 0; round < 10; ++round) {
    FetchResult result = chain.sync.FetchData(query);
    std::string slice;
    for (const std::string& key : Keys(result)) {
      slice += key + " ";
    }
    slices.push_back(slice);
    // The fourth slice is full with d and e, yet it carries no cursor because nothing follows e.
    // Its end stays at z, and no fifth, empty fetch is needed.
    if (result.GetTuple().DataSize() == 0) {
      EXPECT_EQ(result.GetRange().GetEnd(), App("z"));
      break;
    }
    // A cut slice ends at its last key, which is also the cursor.
    EXPECT_EQ(result.GetRequestedRange(), appRange);
    EXPECT_EQ(BoxedKey::FromTuple(result.GetTuple()), result.GetRange().GetEnd());
    // Only the cursor moves on. The query keeps the whole range, which is why the requested range
    // still equals appRange in later rounds.
    query.cursor = Tuple(result.GetTuple());
  }
  const std::vector<std::string> expected = {"[App|1](\"a\") [App|1](\"b\") ", "[App|1](\"b\") [App|1](\"c\") ",
                                             "[App|1](\"c\") [App|1](\"d\") ", "[App|1](\"d\") [App|1](\"e\") "};
  EXPECT_EQ(slices, expected);
}

TEST_F(SynchronizerFetch, ATimeIndexFetchEndsOnlyBetweenTransactions) {
  const Version t1(0, 1), t2(0, 2), t3(0, 3);
  for (const auto& [time, name] :
       std::vector<std::pair<Version, std::string>>{{t1, "a"}, {t1, "b"}, {t1, "c"}, {t2, "d"}, {t3, "e"}}) {
    chain.bottom.entries.insert_or_assign(TimeKey(time, App(name)), BoxedValue(T(name)));
  }
  // The empty App key sorts before the named ones, so the range begins ahead of the first entry of
  // t1, and counter 99 lies above t3.
  const BoxedRange timeRange(TimeKey(t1, App("")), TimeKey(Version(0, 99), App("")));
  FetchResult first = chain.sync.FetchData(Query(timeRange, 2));
  EXPECT_EQ(Keys(first).size(), 3u);  // the whole first transaction, past maxKeys
  EXPECT_EQ(GetTransactionTime(first.GetRange().GetEnd()), t1);

  FetchQuery next = Query(timeRange, 2);
  next.cursor = Tuple(first.GetTuple());
  FetchResult second = chain.sync.FetchData(next);
  // The cursor repeats the last key handed out, then the bounds apply again.
  EXPECT_EQ(Keys(second),
            (std::vector<std::string>{TimeKey(t1, App("c")).ToString(), TimeKey(t2, App("d")).ToString()}));
  // The repeated key c takes the first place and d the second. As d is the only entry of t2, the
  // slice may stop there without splitting a transaction.
  EXPECT_EQ(GetTransactionTime(second.GetRange().GetEnd()), t2);
}

TEST_F(SynchronizerFetch, TheSinceFilterHoldsBackOnlyDeletionRecordsTheRequesterKnows) {
  chain.bottom.entries.clear();
  const Version since(0, 10);
  // One record and whether a requester that knows everything up to counter 10 should get it. It is
  // held back only if its index is not above 20, its state byte is set and it has no sTime newer
  // than since: counter 10 is withheld, counter 11 is handed out.
  struct Case {
    const char* name;
    BoxedKey key;
    BoxedValue value;
    bool handedOut;
  };
  BoxedValue noTime(T("v"));
  // Stamped takes a time as well, so the record with a state byte but no sTime is put together by
  // hand.
  noTime.SetFourthElementByte(1);
  const std::vector<Case> cases = {
      {"state set, older sTime", App("a1"), Stamped("v", Version(0, 9), 1), false},
      {"state set, equal sTime", App("a2"), Stamped("v", Version(0, 10), 1), false},
      {"state set, newer sTime", App("a3"), Stamped("v", Version(0, 11), 1), true},
      {"state set, no sTime", App("a4"), noTime, false},
      {"state 0, older sTime", App("a5"), Stamped("v", Version(0, 1), 0), true},
      {"no state byte", App("a6"), BoxedValue(T("v")), true},
      {"index above 20, state set, older sTime", BoxedKey(BoxedIndex::VerModTime, T("a7")),
       Stamped("v", Version(0, 1), 1), true},
  };
  for (const Case& test : cases) {
    chain.bottom.entries.insert_or_assign(test.key, test.value);
  }
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // A range includes both of its ends, so one that starts and ends at the same key covers just
    // that record. Each case is judged alone although all of them are stored together.
    FetchQuery query = Query(BoxedRange(test.key, test.key));
    query.since = since;
    FetchResult result = chain.sync.FetchData(query);
    EXPECT_EQ(Keys(result).size(), test.handedOut ? 1u : 0u);
  }
}

TEST_F(SynchronizerFetch, TheKeyFilterJudgesTheIndexedKeyOfTimeIndexEntries) {
  chain.sync.refused = {App("b").ToString()};
  FetchResult plain = chain.sync.FetchData(Query(appRange));
  // Five entries less the refused b.
  EXPECT_EQ(Keys(plain).size(), 4u);

  chain.bottom.entries.insert_or_assign(TimeKey(Version(0, 1), App("a")), BoxedValue(T("a")));
  chain.bottom.entries.insert_or_assign(TimeKey(Version(0, 1), App("b")), BoxedValue(T("b")));
  // Drops the keys noted during the plain fetch; otherwise the last check would pass even if the
  // filter had been given the time keys themselves.
  chain.sync.accepted.clear();
  FetchResult indexed = chain.sync.FetchData(Query(BoxedRange::WholeIndex(BoxedIndex::SyncTimeIndex)));
  EXPECT_EQ(Keys(indexed), std::vector<std::string>{TimeKey(Version(0, 1), App("a")).ToString()});
  // The set notes each key the filter was asked about, so the refused b is in it too. Both appear
  // as App keys, without the time in front.
  EXPECT_EQ(chain.sync.accepted, (std::set<std::string>{App("a").ToString(), App("b").ToString()}));
}

TEST_F(SynchronizerFetch, AFetchCarriesTheStoreTimeAndIsCounted) {
  FetchResult result = chain.sync.FetchData(Query(appRange, 2));
  EXPECT_EQ(result.GetStoreTime().start, Version(5, 0));  // no GcTime record: counter 0 of this node
  EXPECT_EQ(result.GetStoreTime().current, chain.sync.ourTime);
  // The counts are already there although nothing has walked the result's iterator.
  const MetaStoreSynchronizerPerf perf = chain.sync.GetPerformance();
  EXPECT_EQ(perf.totalFetchDataKeys, 2u);
  uint64_t bytes = 0;
  for (const char* name : {"a", "b"}) {
    // The size is that of the boxed key and value together, and only a and b count because the
    // limit of two cut the slice there.
    bytes += BoxedKeyValue(App(name), BoxedValue(T(std::string(name)))).GetSize();
  }
  EXPECT_EQ(perf.totalFetchDataSize, bytes);
}

TEST(MetaStoreSynchronizerApply, RangesAreRoutedByIndexAndBadOnesRefused) {
  SyncChain chain;
  chain.sync.Open();
  auto apply = [&](BoxedRange range) {
    // No data is needed behind the range, because each call here ends in an exception that depends
    // on the range alone.
    StageKeyRangeData data(std::move(range), nullptr, Tuple());
    return chain.sync.ApplyData(&data, StageStoreTime{});
  };
  // App is index 1, as its printed keys show, so this range runs over two indices.
  const BoxedRange twoIndices(App("a"), BoxedKey(2, T("a")));
  ExpectWrapped<InternalErrorException>([&] { apply(twoIndices); }, "Invalid range", {twoIndices.ToString()});
  const BoxedRange backwards(App("b"), App("a"));
  ExpectWrapped<InternalErrorException>([&] { apply(backwards); }, "Invalid range", {backwards.ToString()});
  const BoxedRange snapPhys = BoxedRange::WholeIndex(BoxedIndex::SnapPhys);
  ExpectWrapped<InternalErrorException>([&] { apply(snapPhys); }, "Invalid range", {snapPhys.ToString()});
  const BoxedRange cacheRange = BoxedRange::WholeIndex(BoxedIndex::CacheRange);
  ExpectWrapped<InternalErrorException>([&] { apply(cacheRange); }, "Invalid range", {cacheRange.ToString()});
  // These ranges pass the check above; the different exception type shows that they were routed
  // onwards and not refused as invalid.
  for (uint8_t index : {BoxedIndex::App, uint8_t(50), BoxedIndex::SnapView}) {
    SCOPED_TRACE(int(index));
    EXPECT_EQ(WrappedMessageOf<NotImplementedException>([&] { apply(BoxedRange::WholeIndex(index)); }),
              "ApplyData for range updates has no common implementation");
  }
}

TEST(MetaStoreSynchronizerProc, GetGCTimeAnswersTheStoredTimeOrCounterZeroOfThisNode) {
  SyncChain chain(9);
  chain.sync.Open();
  StageProcResult before = chain.sync.InvokeStageProc(ProcParams("GetGCTime"));
  EXPECT_EQ(before.value.Get(0).GetVersion(), Version(9, 0));
  EXPECT_EQ(before.storeTime.current, chain.sync.ourTime);

  MetaStoreUpdates set;
  // Node 0 differs from this chain's node 9, so the checks after the restart cannot be met by the
  // fallback of counter 0 of node 9.
  chain.sync.SetGCTime(Version(0, 42), &set);
  EXPECT_EQ(chain.bottom.commitCount, 0);  // SetGCTime only adds to the set
  chain.Commit(set);
  // The collector loads the stored time when the stage opens, as after a
  // restart.
  SyncChain restarted(9);
  restarted.bottom.entries = chain.bottom.entries;
  restarted.sync.Open();
  StageProcResult after = restarted.sync.InvokeStageProc(ProcParams("GetGCTime"));
  EXPECT_EQ(after.value.Get(0).GetVersion(), Version(0, 42));
  EXPECT_EQ(after.storeTime.start, Version(0, 42));
  EXPECT_TRUE(after.results.empty());

  EXPECT_EQ(WrappedMessageOf<NotImplementedException>([&] { chain.sync.InvokeStageProc(ProcParams("Other")); }),
            "Stored procedure does not exist");
}

TEST(MetaStoreSynchronizerUpdates, CommitsAreCountedByOriginAndPassedBelow) {
  SyncChain chain;
  chain.sync.Open();
  MetaStoreUpdates localApp;
  localApp.AddPut(App("a"), BoxedValue(T("1")));
  localApp.AddPut(BoxedKey(BoxedIndex::VerModTime, T("x")), BoxedValue(T("1")));
  MetaStoreUpdates localOther;
  // This set has no App key. It therefore adds nothing to the number of local updates, which stays
  // at 1, but its key still counts: 2 + 1 = 3.
  localOther.AddPut(BoxedKey(BoxedIndex::VerModTime, T("y")), BoxedValue(T("1")));
  MetaStoreUpdates remote;
  remote.SetOrigin(MetaStoreUpdates::UpdateOrigin::RemoteData);
  remote.AddPut(App("b"), BoxedValue(T("1")));
  remote.AddPut(App("c"), BoxedValue(T("1")));
  remote.AddPut(App("d"), BoxedValue(T("1")));
  MetaStoreUpdates resolution;
  // Conflict resolutions are counted with the remote sets, and deletes count as keys: 2 updates
  // with 3 + 1 = 4 keys.
  resolution.SetOrigin(MetaStoreUpdates::UpdateOrigin::ConflictResolution);
  resolution.AddDelete(App("e"));
  chain.sync.PrepareUpdates({&localApp, &localOther, &remote, &resolution});
  chain.sync.CommitUpdates({&localApp, &localOther, &remote, &resolution});

  const MetaStoreSynchronizerPerf perf = chain.sync.GetPerformance();
  EXPECT_EQ(perf.totalLocalUpdates, 1u);
  EXPECT_EQ(perf.totalLocalUpdateKeys, 3u);
  EXPECT_EQ(perf.totalRemoteUpdates, 2u);
  EXPECT_EQ(perf.totalRemoteUpdateKeys, 4u);
  // All four sets reach the bottom in a single commit.
  EXPECT_EQ(chain.bottom.commitCount, 1);
  EXPECT_EQ(chain.bottom.entries.count(App("d")), 1u);
}

TEST(MetaStoreSynchronizerOpen, TheFirstOpenRegistersTheTimeIndexOnce) {
  SyncChain chain;
  chain.sync.Open();
  chain.sync.Open();
  MetaStoreUpdates set;
  // Goes through the chain so that the index stage sees the stamp and derives a time key from it,
  // here counter 3 joined with App key a.
  set.AddPut(App("a"), Stamped("v", Version(0, 3)));
  chain.Commit(set);
  std::vector<std::string> timeKeys;
  for (const auto& [key, value] : chain.bottom.entries) {
    if (key.GetIndexId() == BoxedIndex::SyncTimeIndex) {
      timeKeys.push_back(key.ToString());
    }
  }
  EXPECT_EQ(timeKeys, std::vector<std::string>{TimeKey(Version(0, 3), App("a")).ToString()});
}

TEST(MetaStoreSynchronizerOpen, WithoutAnIndexStageOpenFails) {
  // The second argument leaves out the index stage, where Open would register the time index.
  SyncChain chain(5, false);
  EXPECT_EQ(WrappedMessageOf<InternalErrorException>([&] { chain.sync.Open(); }),
            "No index stage below the synchroniser");
}

}  // namespace

namespace {

TEST(MetaStoreSynchronizerOpen, AloneWithoutStagesBelowCallsFailInsteadOfCrashing) {
  const Logger parent("MetaStore");
  SyncTest::TestSynchronizer sync(parent, 5);
  sync.ConnectStages();
  // Even an empty set must fail: the missing stage is reported whether or not there is anything to
  // write.
  MetaStoreUpdates set;
  // Pairs each call with the interface its error must name: reads need the accessor, while
  // prepare, commit and flush need the updater. The lambdas hold references to sync and set, so
  // both have to outlive this list.
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"StageAccessor", [&] { sync.GetIterator(StageQuery()); }},
      {"StageAccessor", [&] { sync.FetchData(Query(BoxedRange::WholeIndex(BoxedIndex::App))); }},
      {"StageAccessor", [&] { sync.GetGCTime(); }},
      {"MetaStoreUpdater", [&] { sync.PrepareUpdates({&set}); }},
      {"MetaStoreUpdater", [&] { sync.CommitUpdates({&set}); }},
      {"MetaStoreUpdater", [&] { sync.Flush(); }},
  };
  for (const auto& [missing, call] : calls) {
    SCOPED_TRACE(missing);
    ExpectWrapped<InternalErrorException>(call, "No stage below the synchroniser", {missing});
  }
}

}  // namespace
