// The hub's synchroniser in the hub's own chain over a real LMDB file:
// every committed set is stamped with the next hub time and listed in the
// sync-time index in the form the synchronisers' readers take back, client
// slices are applied or refused by the conflict rules, clients' sync times
// are recorded and answered, and fetches shrink under load.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "DevSupport/DebugPointControl.h"
#include "DevSupport/DebugPointManager.h"
#include "MetaStore/Common/RangeDeletion.h"
#include "MetaStore/Common/VersionState.h"
#include "MetaStore/Common/ConflictExtendedException.h"
#include "MetaStore/MetaStore/StageProcInterfaces.h"
#include "MetaStore/MetaStoreSynchronizer/SingleTransactionIterator.h"
#include "ThrownBy.h"
#include "unit/MetaStoreSynchronizer/ServerTestSupport.h"

using MetaStoreCommonTest::T;
using ServerTest::App;
using ServerTest::ClientSlice;
using ServerTest::ClientValue;
using ServerTest::DeletedValue;
using ServerTest::ServerChain;

namespace {

// Two clients are needed because the conflict rules depend on which node made the stored and the
// incoming change. Both ids differ from the hub's node 0.
constexpr NodeId kClient = 7;
constexpr NodeId kOtherClient = 8;

// Goes through the store's procedure call, so the answer has passed the whole chain. The time is
// the first element of the answered tuple.
Version HubTime(ServerChain& chain) {
  StageProcResult answer = chain.store->InvokeStageProc(ProcParams("GetHubTime"));
  return answer.value.Get(0).GetVersion();
}

// The node id travels as the only element of the argument tuple. A node the hub has recorded
// nothing for is answered with its own id and counter 0, not with an error.
Version SyncTimeOf(ServerChain& chain, NodeId node) {
  Tuple argument;
  argument.Append(TupleElement(static_cast<uint32_t>(node)));
  return chain.store->InvokeStageProc(ProcParams("GetSyncTime", argument)).value.Get(0).GetVersion();
}

/// A live App value with an mTime and no sTime, as the version stage leaves
/// a local write.
BoxedValue Written(const std::string& value, const Version& mTime) {
  // The second element, the sTime, is left unset, so a value found there after a commit was put
  // there by the hub. The fourth element's byte 0 marks the value as live.
  BoxedValue boxed(T(value));
  boxed.SetThirdElement(mTime);
  boxed.SetFourthElementByte(0);
  return boxed;
}

/// (time, indexed key text) of every sync-time index entry.
std::vector<std::string> TimeIndex(ServerChain& chain) {
  std::vector<std::string> lines;
  for (const BoxedKeyValue& entry : chain.Entries(BoxedRange::WholeIndex(BoxedIndex::SyncTimeIndex))) {
    // An entry's key holds both the time and the complete key it lists, so no value has to be
    // read. A line looks like 0:555 [VerModTime|21]("k").
    lines.push_back(GetTransactionTime(entry.GetKey()).ToString() + " " + GetIndexedKey(entry.GetKey()).ToString());
  }
  return lines;
}

TEST(ServerStamping, EachCommittedSetTakesTheNextHubTimeForAllItsPuts) {
  ServerChain chain;
  // Expected times are counted from this reading and not from zero, because opening the chain
  // makes commits of its own that move the hub time.
  const Version start = HubTime(chain);
  MetaStoreUpdates first;
  first.AddPut(App("a"), Written("1", Version(kClient, 1)));
  first.AddPut(App("b"), Written("2", Version(kClient, 1)));
  MetaStoreUpdates second;
  second.AddPut(App("c"), Written("3", Version(kClient, 2)));
  // Both sets go down in one call, yet each takes a time of its own. From a start of n, a and b
  // get n+1 and c gets n+2.
  chain.CommitBelowVersion({&first, &second});
  const Version t1(HubNodeId, start.GetCounter() + 1);
  const Version t2(HubNodeId, start.GetCounter() + 2);
  EXPECT_EQ(chain.Stored(App("a"))->GetSecondElement(), t1);
  EXPECT_EQ(chain.Stored(App("b"))->GetSecondElement(), t1);
  EXPECT_EQ(chain.Stored(App("c"))->GetSecondElement(), t2);
  EXPECT_EQ(HubTime(chain), t2);
  // Entries are ordered by time first and by key within one time. The comparison covers the whole
  // index, so it also shows that nothing else was listed.
  EXPECT_EQ(TimeIndex(chain),
            (std::vector<std::string>{t1.ToString() + " [App|1](\"a\")", t1.ToString() + " [App|1](\"b\")",
                                      t2.ToString() + " [App|1](\"c\")"}));
  // Nothing to commit: the time stays; a set of deletes alone moves it.
  chain.CommitBelowVersion({});
  EXPECT_EQ(HubTime(chain), t2);
  // The key zz was never stored. The time moves because the set is not empty, whatever its deletes
  // find.
  MetaStoreUpdates deletes;
  deletes.AddDelete(App("zz"));
  chain.CommitBelowVersion({&deletes});
  EXPECT_EQ(HubTime(chain), Version(HubNodeId, t2.GetCounter() + 1));
}

TEST(ServerStamping, OnlyTimedApplicationValuesOutsideTheUnsyncedRangesAreStampedAndIndexed) {
  ServerChain chain(false, {BoxedRange(App("u0"), App("u9"))});
  BoxedValue withOldTime = Written("x", Version(kClient, 3));
  // An sTime brought along from outside is never kept for an application key here: the key timed
  // gets it replaced by the new hub time, u5 gets it cleared.
  withOldTime.SetSecondElement(Version(HubNodeId, 1));
  BoxedValue index21(T("v"));
  // Entries of the VerModTime index bring their own sTime. It must come through unchanged, and the
  // time index lists the entry under 555 and not under the time of this commit.
  index21.SetSecondElement(Version(HubNodeId, 555));
  index21.SetThirdElement(Version(kClient, 4));
  MetaStoreUpdates set;
  set.AddPut(App("plain"), BoxedValue(T("no mtime")));
  // Despite its name this key lies outside the unsynced range: the letter n sorts after the digit
  // 9, so "unsynced" comes after "u9". It is therefore stamped like any synced key.
  set.AddPut(App("unsynced"), Written("u", Version(kClient, 3)));
  set.AddPut(App("u5"), BoxedValue(withOldTime));
  set.AddPut(App("timed"), BoxedValue(withOldTime));
  set.AddPut(BoxedKey(BoxedIndex::VerModTime, T("k")), std::move(index21));
  chain.CommitBelowVersion({&set});
  const Version now = HubTime(chain);
  EXPECT_FALSE(chain.Stored(App("plain"))->GetSecondElement());
  // Inside the range [u0, u9]: an sTime it came with is cleared.
  EXPECT_FALSE(chain.Stored(App("u5"))->GetSecondElement());
  EXPECT_EQ(chain.Stored(App("unsynced"))->GetSecondElement(), now);
  EXPECT_EQ(chain.Stored(App("timed"))->GetSecondElement(), now);
  EXPECT_EQ(chain.Stored(BoxedKey(BoxedIndex::VerModTime, T("k")))->GetSecondElement(), Version(HubNodeId, 555));
  // The keys plain and u5 are missing because a value without an sTime has no place in this index.
  // The entry at 555 comes last only while the hub time of a fresh store is below 555, so more
  // commits ahead of this point could change the order.
  EXPECT_EQ(TimeIndex(chain),
            (std::vector<std::string>{now.ToString() + " [App|1](\"timed\")",
                                      now.ToString() + " [App|1](\"unsynced\")", "0:555 [VerModTime|21](\"k\")"}));
}

TEST(ServerStamping, IndexEntriesCarryTheWholeValueForTheSynchronisersReaders) {
  ServerChain chain;
  MetaStoreUpdates set;
  set.AddPut(App("k"), Written("v", Version(kClient, 9)));
  chain.CommitBelowVersion({&set});
  const std::vector<BoxedKeyValue> entries = chain.Entries(BoxedRange::WholeIndex(BoxedIndex::SyncTimeIndex));
  ASSERT_EQ(entries.size(), 1u);
  // The readers unbox the entry's value and parse it as the indexed value.
  const ConstBoxedValue indexed = ConstBoxedValue::Parse(entries[0].GetValue().Unbox());
  // This compares the boxed values as a whole, so the stamps in the index entry must match those
  // of the stored value too, not only the payload.
  EXPECT_EQ(indexed, *chain.Stored(App("k")));
  EXPECT_EQ(indexed.Unbox().ToString(), T("v").ToString());

  // A second hub takes the first one's index slice through ApplyData, whose
  // reader turns each entry back into the key and value it lists.
  ServerChain other;
  // With both limits at the maximum the slice holds the whole index and ends only where the index
  // does.
  FetchResult slice = chain.store->FetchData(
      FetchQuery(BoxedRange::WholeIndex(BoxedIndex::SyncTimeIndex), kNoSnapshotId, UINT64_MAX, UINT64_MAX));
  // The fetch result gives its iterator away here and is not read again afterwards.
  StageKeyRangeData data(BoxedRange(slice.GetRange()), std::move(slice.GetIteratorSlot()), Tuple());
  // The current time passed in is the mTime of the slice's one change. The key is new to the
  // second hub, so no conflict rule stands in the way of the first hub's sTime.
  other.store->ApplyData(&data, StageStoreTime(Version(), Version(kClient, 9)));
  const std::optional<BoxedValue> copied = other.Stored(App("k"));
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->Unbox().ToString(), T("v").ToString());
  EXPECT_EQ(copied->GetThirdElement(), Version(kClient, 9));
  // Stamped with the second hub's own time, under which its index lists it.
  ASSERT_TRUE(copied->GetSecondElement());
  // Exactly one entry is expected: had the first hub's time been indexed as well, a second line
  // would appear for the same key.
  EXPECT_EQ(TimeIndex(other), std::vector<std::string>{copied->GetSecondElement()->ToString() + " [App|1](\"k\")"});
}

TEST(ServerFetch, TheKeyFilterDecidesWhatLeavesTheHubAlsoThroughTheTimeIndex) {
  // Declared before the chain because the filter holds a reference to it, so it has to outlive the
  // store that calls the filter.
  std::vector<std::string> asked;
  // Returning true lets a key out and false withholds it. Each key asked about is noted so that
  // the end of the test can check in which form the filter sees it.
  ServerChain chain(false, {}, [&asked](const ConstTuple& key, const FetchQuery&) {
    asked.push_back(key.ToString());
    return key.ToString() != T("secret").ToString();
  });
  MetaStoreUpdates set;
  set.AddPut(App("open"), Written("1", Version(kClient, 1)));
  set.AddPut(App("secret"), Written("2", Version(kClient, 1)));
  chain.CommitBelowVersion({&set});
  // The second round matters because a time index entry carries the whole value: filtering only
  // the App index would still hand out the withheld value through its index entry.
  for (const uint8_t index : {BoxedIndex::App, BoxedIndex::SyncTimeIndex}) {
    FetchResult result =
        chain.store->FetchData(FetchQuery(BoxedRange::WholeIndex(index), kNoSnapshotId, UINT64_MAX, UINT64_MAX));
    std::vector<std::string> keys;
    StageIterator* entries = result.GetIterator();
    for (entries->MoveFirst(); entries->IsValid(); entries->MoveNext()) {
      const ConstBoxedKey key = entries->GetKey();
      // In the time index the application key sits inside the entry's key and has to be taken out
      // first. Both rounds then yield the same text and share one expectation.
      keys.push_back((index == BoxedIndex::App ? key : GetIndexedKey(key)).ToString());
    }
    EXPECT_EQ(keys, std::vector<std::string>{"[App|1](\"open\")"}) << int{index};
  }
  // The filter is asked about the plain keys.
  EXPECT_NE(std::find(asked.begin(), asked.end(), T("secret").ToString()), asked.end());
}

// Makes the conflict decision callable from a test. The object is never linked to other stages or
// opened, so a verdict can depend only on the update passed in and the unsynced ranges given here.
class ExposedSynchronizer final : public ServerSynchronizer {
 public:
  ExposedSynchronizer(const Logger& parent, std::vector<BoxedRange>&& unsynced)
      : ServerSynchronizer(parent, HubNodeId, std::move(unsynced), {}, false) {}
  using ServerSynchronizer::DetectConflict;
};

TEST(ServerConflictRules, IncomingChangesApplyAreIgnoredOrConflict) {
  using Comparison = MetaStoreSynchronizer::UpdateKeyComparison;
  struct Case {
    const char* what;
    const char* key;
    std::optional<BoxedValue> stored;
    BoxedValue incoming;
    Comparison expected;
    // The time DetectConflict must report for the stored value. It is the empty version when there
    // is no stored value or when that value has no sTime.
    Version storedTime;
  };
  const Version s5(HubNodeId, 5);
  const Version s4(HubNodeId, 4);
  const Version s6(HubNodeId, 6);
  BoxedValue noMTime(T("n"));
  noMTime.SetSecondElement(s4);
  // An incoming sTime tells which hub time the client had seen for the key. With s5 stored, s5 or
  // s6 applies. With s4 the client missed a change, which is harmless only if that change was its
  // own: for node 7 with stored mTime counter 3, an incoming 2 is ignored as outdated and 4
  // applies. Another node's change, or a missing mTime, makes it a conflict.
  const Case cases[] = {
      {"new key", "k", std::nullopt, ClientValue("v", s4, Version(kClient, 2)), Comparison::Apply, Version()},
      {"unsynced key, stored without sTime", "u1", ClientValue("o", std::nullopt, Version(kClient, 1)),
       ClientValue("v", std::nullopt, Version(kClient, 2)), Comparison::Apply, Version()},
      {"no sTime", "k", ClientValue("o", s5, Version(kClient, 1)),
       ClientValue("v", std::nullopt, Version(kClient, 2)), Comparison::Conflict, s5},
      {"same sTime", "k", ClientValue("o", s5, Version(kOtherClient, 1)), ClientValue("v", s5, Version(kClient, 2)),
       Comparison::Apply, s5},
      {"newer sTime", "k", ClientValue("o", s5, Version(kOtherClient, 1)), ClientValue("v", s6, Version(kClient, 2)),
       Comparison::Apply, s5},
      {"older, same node, older mTime", "k", ClientValue("o", s5, Version(kClient, 3)),
       ClientValue("v", s4, Version(kClient, 2)), Comparison::Ignore, s5},
      {"older, same node, newer mTime", "k", ClientValue("o", s5, Version(kClient, 3)),
       ClientValue("v", s4, Version(kClient, 4)), Comparison::Apply, s5},
      {"older, other node", "k", ClientValue("o", s5, Version(kOtherClient, 3)),
       ClientValue("v", s4, Version(kClient, 9)), Comparison::Conflict, s5},
      {"older, no mTime", "k", ClientValue("o", s5, Version(kClient, 3)), noMTime, Comparison::Conflict, s5},
  };
  Logger parent("MetaStore");
  ExposedSynchronizer sync(parent, {BoxedRange(App("u0"), App("u9"))});
  for (const Case& c : cases) {
    // Copied because the update takes its previous value by move while the cases are constant.
    std::optional<BoxedValue> previous = c.stored;
    const MetaStoreUpdate update = MetaStoreUpdate::Put(App(c.key), BoxedValue(c.incoming), std::move(previous));
    // No case expects 99:99, so a call that leaves the output untouched fails, even where the
    // empty version is the right answer.
    Version storedTime(99, 99);
    EXPECT_EQ(sync.DetectConflict(update, &storedTime), c.expected) << c.what;
    EXPECT_EQ(storedTime, c.storedTime) << c.what;
    // The output is optional: a null pointer is accepted and must not change the verdict.
    EXPECT_EQ(sync.DetectConflict(update, nullptr), c.expected) << c.what;
  }
  // A stored value without sTime outside the unsynced ranges is a broken
  // store, not a conflict.
  const MetaStoreUpdate broken = MetaStoreUpdate::Put(App("k"), ClientValue("v", s4, Version(kClient, 2)),
                                                      ClientValue("o", std::nullopt, Version(kClient, 1)));
  const Thrown thrown = ThrownBy<AssertionFailedException>([&] { sync.DetectConflict(broken, nullptr); });
  // Searching backwards from position 0 tests for a prefix. The text of the value after the arrow
  // is left open.
  EXPECT_EQ(thrown.message.rfind("Empty syncTime for  [App|1](\"k\") -> ", 0), 0u) << thrown.message;
}

TEST(ServerApply, AClientSliceIsStampedWithHubTimeAndTheClientsSyncTimeRecorded) {
  ServerChain chain;
  EXPECT_EQ(SyncTimeOf(chain, kClient), Version(kClient, 0));
  const Version before = HubTime(chain);
  // Two transactions of the same client in one slice, with mTimes 1 and 2. The later one is what
  // the hub must remember as the client's sync time.
  StageKeyRangeData slice = ClientSlice({{App("a"), ClientValue("1", std::nullopt, Version(kClient, 1))},
                                         {App("b"), ClientValue("2", std::nullopt, Version(kClient, 2))}});
  // A first write of new keys: the client never saw a hub time for them.
  const ApplyDataResult result = chain.store->ApplyData(&slice, StageStoreTime(Version(), Version(kClient, 2)));
  EXPECT_FALSE(result.hasConflicts);
  const Version after = HubTime(chain);
  EXPECT_GT(after.GetCounter(), before.GetCounter());
  EXPECT_EQ(result.time.current, after);
  for (const char* key : {"a", "b"}) {
    const std::optional<BoxedValue> stored = chain.Stored(App(key));
    ASSERT_TRUE(stored) << key;
    // Only a lower bound is checked, so the test holds whether the two client transactions share
    // one hub time or take one each.
    EXPECT_GT(stored->GetSecondElement()->GetCounter(), before.GetCounter()) << key;
    EXPECT_EQ(stored->GetThirdElement()->GetNodeId(), kClient) << key;
  }
  // The client's sync time is the last transaction time of its slice.
  EXPECT_EQ(SyncTimeOf(chain, kClient), Version(kClient, 2));
  // After reopening, the answer must come from what was stored, not from the memory of the
  // previous instance.
  chain.Reopen();
  EXPECT_EQ(SyncTimeOf(chain, kClient), Version(kClient, 2));
}

TEST(ServerApply, AConflictingChangeIsRefusedWithTheHubsValues) {
  ServerChain chain;
  StageKeyRangeData first = ClientSlice({{App("k"), ClientValue("theirs", std::nullopt, Version(kOtherClient, 1))}});
  chain.store->ApplyData(&first, StageStoreTime(Version(), Version(kOtherClient, 1)));
  const BoxedValue hubValue = *chain.Stored(App("k"));

  // Made without having seen the other client's value.
  StageKeyRangeData second = ClientSlice({{App("k"), ClientValue("mine", std::nullopt, Version(kClient, 1))}});
  const Thrown thrown = ThrownBy<ConflictExtendedException>(
      [&] { chain.store->ApplyData(&second, StageStoreTime(Version(), Version(kClient, 1))); });
  // Establishes that such a slice is refused. The same change is then sent once more, because the
  // checks that follow need the exception object with its list of conflicts.
  ASSERT_TRUE(thrown.thrown);
  try {
    StageKeyRangeData again = ClientSlice({{App("k"), ClientValue("mine", std::nullopt, Version(kClient, 1))}});
    chain.store->ApplyData(&again, StageStoreTime(Version(), Version(kClient, 1)));
  } catch (const ConflictExtendedException& e) {
    ASSERT_EQ(e.GetConflicts().size(), 1u);
    EXPECT_EQ(e.GetConflicts()[0].GetKey(), App("k"));
    EXPECT_EQ(e.GetConflicts()[0].GetValue().Unbox().ToString(), T("theirs").ToString());
  }
  // Equality covers the stamps as well, so neither refused attempt rewrote the value. The client's
  // sync time also stays at 0: a refused slice leaves no trace of having been received.
  EXPECT_EQ(*chain.Stored(App("k")), hubValue);
  EXPECT_EQ(SyncTimeOf(chain, kClient), Version(kClient, 0));
  // Having seen it, the same client's change applies.
  StageKeyRangeData seen =
      ClientSlice({{App("k"), ClientValue("mine", hubValue.GetSecondElement(), Version(kClient, 2))}});
  chain.store->ApplyData(&seen, StageStoreTime(Version(), Version(kClient, 2)));
  EXPECT_EQ(chain.Stored(App("k"))->Unbox().ToString(), T("mine").ToString());
}

TEST(ServerApply, ADeletedRangeTakesEveryLiveKeyTheHubHoldsInItAndNoMore) {
  ServerChain chain;
  // Another client made the range's keys, one of them deleted since, and a
  // key beside the range.
  StageKeyRangeData made = ClientSlice({{App("d1"), ClientValue("1", std::nullopt, Version(kOtherClient, 1))},
                                        {App("d2"), ClientValue("2", std::nullopt, Version(kOtherClient, 1))},
                                        {App("d3"), ClientValue("3", std::nullopt, Version(kOtherClient, 1))},
                                        {App("d4"), ClientValue("4", std::nullopt, Version(kOtherClient, 1))},
                                        {App("e"), ClientValue("5", std::nullopt, Version(kOtherClient, 1))}});
  chain.store->ApplyData(&made, StageStoreTime(Version(), Version(kOtherClient, 1)));
  // Read from d4 but also sent later as the hub time seen for d1, which came in the same client
  // transaction. Were d1's stamp newer than this one, its deletion would be a conflict.
  const Version madeAt = *chain.Stored(App("d4"))->GetSecondElement();
  StageKeyRangeData gone =
      ClientSlice({{App("d4"), DeletedValue(ClientValue("", madeAt, Version(kOtherClient, 2)))}});
  chain.store->ApplyData(&gone, StageStoreTime(Version(), Version(kOtherClient, 2)));
  // Kept with its stamps as the reference for the end of the test: a second deletion of d4 would
  // leave it with a newer sTime and the mTime of node 7.
  const BoxedValue d4 = *chain.Stored(App("d4"));
  const Version before = HubTime(chain);

  // This client knew d1 only: its transaction deletes d1 and names the range.
  const BoxedRange range(App("d"), App("d~"));
  const Version mTime(kClient, 7);
  // The range travels as a key of its own whose value is marked deleted. d2 and d3 are not named
  // anywhere in the slice, so the hub has to find them in its own store, and they take the mTime
  // 7:7 of this transaction.
  StageKeyRangeData deletion =
      ClientSlice({{App("d1"), DeletedValue(ClientValue("", madeAt, mTime))},
                   {RangeDeletion::MakeKey(range), DeletedValue(ClientValue("", madeAt, mTime))}});
  const ApplyDataResult result = chain.store->ApplyData(&deletion, StageStoreTime(Version(), mTime));
  EXPECT_FALSE(result.hasConflicts);

  for (const char* key : {"d1", "d2", "d3"}) {
    SCOPED_TRACE(key);
    const std::optional<BoxedValue> stored = chain.Stored(App(key));
    ASSERT_TRUE(stored);
    EXPECT_TRUE(IsVerDeleted(*stored));
    // One hub transaction, newer than anything before: the other clients
    // fetch every deletion of it.
    EXPECT_GT(*stored->GetSecondElement(), before);
    // The stamp must equal that of d1, the key deleted by name, so keys found through the range do
    // not get a later time of their own.
    EXPECT_EQ(*stored->GetSecondElement(), *chain.Stored(App("d1"))->GetSecondElement());
    EXPECT_EQ(*stored->GetThirdElement(), mTime);
  }
  // What was deleted before stays as it was; what lies outside stays live.
  EXPECT_EQ(*chain.Stored(App("d4")), d4);
  EXPECT_TRUE(IsVerLive(*chain.Stored(App("e"))));
  EXPECT_EQ(chain.Stored(App("e"))->Unbox().ToString(), T("5").ToString());
  // The naming key itself is kept nowhere.
  EXPECT_FALSE(chain.Stored(RangeDeletion::MakeKey(range)));
  EXPECT_EQ(SyncTimeOf(chain, kClient), mTime);
}

TEST(ServerApply, OnlySlicesOfTheSyncTimeIndexAreTakenAndBeforeAnyDebugPause) {
  ServerChain chain;
  DebugPointManager::Enable();
  auto control = DebugPointManager::Instance().GetControl();
  // The condition lives in the manager's shared instance and not in the chain. It is cleared
  // before use and again at the end, so that it does not carry over between tests of this process.
  control->ResetCondition("EnablePauseServerApplyUpdates");
  // The test rests on a check using the condition up: had ApplyData asked for it, the check at the
  // end would find nothing left and fail.
  control->SetCondition("EnablePauseServerApplyUpdates", 1);
  std::vector<BoxedKeyValue> entries;
  entries.emplace_back(App("a"), ClientValue("1", std::nullopt, Version(kClient, 1)));
  // The refusal is decided by the slice's range, which names the App index here. The entry itself
  // is an ordinary client change, so nothing else about the slice explains the error.
  StageKeyRangeData data(
      BoxedRange::WholeIndex(BoxedIndex::App),
      std::make_unique<StagePersistentIterator>(std::move(entries), IteratorLimiter::Limits{UINT64_MAX, UINT64_MAX}),
      Tuple());
  EXPECT_EQ(ThrownBy<InvalidArgumentException>([&] { chain.store->ApplyData(&data, StageStoreTime()); }).message,
            "Server-side apply data only works for incremental updates");
  EXPECT_FALSE(chain.Stored(App("a")));
  // The pause condition was not consulted.
  EXPECT_TRUE(control->CheckCondition("EnablePauseServerApplyUpdates"));
  control->ResetCondition("EnablePauseServerApplyUpdates");
}

TEST(ServerProcedures, HubAndSyncTimesAreAnsweredWithTheStoreTime) {
  ServerChain chain;
  const Version first = HubTime(chain);
  EXPECT_EQ(first.GetNodeId(), HubNodeId);
  auto batch = chain.store->CreateWriteBatch();
  batch->Put(T("k"), T("v"));
  chain.store->Commit(batch);
  EXPECT_EQ(HubTime(chain), Version(HubNodeId, first.GetCounter() + 1));
  const StageProcResult answer = chain.store->InvokeStageProc(ProcParams("GetHubTime"));
  // An answer carries the store's time range beside its value: the hub time as its current end and
  // the GC time as its start.
  EXPECT_EQ(answer.storeTime.current, HubTime(chain));
  EXPECT_EQ(answer.storeTime.start, chain.sync->GetGCTime());
  // Without a node id the argument cannot be read.
  EXPECT_THROW(chain.store->InvokeStageProc(ProcParams("GetSyncTime")), std::out_of_range);
  // Nor when it is not a number: it must not read as the hub's node 0.
  EXPECT_EQ(ThrownBy<InvalidArgumentException>([&] {
              chain.store->InvokeStageProc(ProcParams("GetSyncTime", T("seven")));
            }).message,
            "The node id is not an integer");
  // Other names reach the base stage.
  EXPECT_EQ(chain.store->InvokeStageProc(ProcParams("GetGCTime")).value.Get(0).GetVersion(),
            chain.sync->GetGCTime());
}

TEST(ServerProcedures, TheHubTimeContinuesAfterACleanRestart) {
  ServerChain chain;
  auto batch = chain.store->CreateWriteBatch();
  batch->Put(T("k"), T("v"));
  chain.store->Commit(batch);
  const Version before = HubTime(chain);
  chain.Reopen();
  // The version stage's own records of the stop and the start are commits
  // too; nothing jumps by a reservation step and nothing goes back.
  EXPECT_GT(HubTime(chain).GetCounter(), before.GetCounter());
  EXPECT_LT(HubTime(chain).GetCounter(), before.GetCounter() + 10);
}

TEST(ServerLoad, TheFetchQuotientMovesInBoundedStepsAndScalesFetches) {
  ServerChain chain;
  ServerSynchronizer& sync = *chain.sync;
  // At full load each call takes off 0.25. From 1.0 this gives 0.75, 0.5 and 0.25; the fourth call
  // would reach 0 but stops at the floor of 0.1, and the fifth stays there, so a fetch share never
  // drops to nothing.
  const float downs[] = {0.75F, 0.5F, 0.25F, 0.1F, 0.1F};
  for (const float expected : downs) {
    sync.DecreaseFetchSize(1.0F);
    EXPECT_FLOAT_EQ(sync.GetFetchQuotient(), expected);
  }
  sync.ResetFetchSize();
  EXPECT_FLOAT_EQ(sync.GetFetchQuotient(), 1.0F);
  struct Step {
    float load;
    float step;
  };
  // The step grows with the load, from 0.01 at no load to 0.25 at a load of 0.4, which is also the
  // step taken at 1.0 above. The quotient is reset before each call so that the step is measured
  // from 1.0: a load of 0.3 leaves 0.855.
  for (const Step& s : {Step{0.0F, 0.01F}, Step{0.1F, 0.025F}, Step{0.3F, 0.145F}, Step{0.4F, 0.25F}}) {
    sync.ResetFetchSize();
    sync.DecreaseFetchSize(s.load);
    EXPECT_NEAR(sync.GetFetchQuotient(), 1.0F - s.step, 1e-6) << s.load;
  }
  sync.ResetFetchSize();
  sync.DecreaseFetchSize(0.3F);
  // Starts from 0.855 and has to end at 1.0 exactly, since the quotient must not rise above a full
  // fetch.
  sync.IncreaseFetchSize(1.0F);
  EXPECT_FLOAT_EQ(sync.GetFetchQuotient(), 1.0F);

  // Six keys are more than the limit of four asked for below, so it is the limit and not the end
  // of the data that bounds the fetch.
  for (const char* key : {"a", "b", "c", "d", "e", "f"}) {
    auto batch = chain.store->CreateWriteBatch();
    batch->Put(T(key), T("v"));
    chain.store->Commit(batch);
  }
  // Two full steps bring the quotient from 1.0 to 0.5, so the limit of 4 keys becomes 2.
  sync.DecreaseFetchSize(1.0F);
  sync.DecreaseFetchSize(1.0F);
  EXPECT_EQ(sync.GetPerformance().currentFetchDataPercentage, 50u);
  FetchResult half =
      chain.store->FetchData(FetchQuery(BoxedRange::WholeIndex(BoxedIndex::App), kNoSnapshotId, 4, UINT64_MAX));
  uint64_t count = 0;
  for (half.GetIterator()->MoveFirst(); half.GetIterator()->IsValid(); half.GetIterator()->MoveNext()) {
    ++count;
  }
  EXPECT_EQ(count, 2u);
  EXPECT_NE(half.GetTuple().DataSize(), 0u);
  EXPECT_EQ(sync.GetPerformance().syncTime, HubTime(chain));
}

TEST(ServerReadOnly, NothingIsStampedRecordedOrPersisted) {
  ServerChain writer;
  auto batch = writer.store->CreateWriteBatch();
  batch->Put(T("k"), T("v"));
  writer.store->Commit(batch);
  const Version hubTime = HubTime(writer);
  // The writer must be closed before its file is opened again below: the close stores the hub time
  // that the read-only synchroniser is expected to read.
  writer.store->Close();

  Logger parent("MetaStore");
  std::shared_ptr<LMDBStore> lmdb =
      MetaStoreTest::OpenLmdb(writer.dir.Path() / "hub", PersistentKeyStore::ResourcePolicy::Keep);
  MetaStoreAdapter adapter(parent, lmdb, 0);
  MetaStoreIndex index(parent);
  ServerSynchronizer sync(parent, HubNodeId, {}, {}, true);
  // The chain is put together by hand from three stages, synchroniser over index over adapter.
  // Each is linked to its neighbours before the stages are connected and opened. With no stage
  // above, the test calls the synchroniser's update steps directly.
  sync.SetLinks(nullptr, nullptr, &index, nullptr);
  index.SetLinks(nullptr, &sync, &adapter, nullptr);
  adapter.SetLinks(nullptr, &index, nullptr, nullptr);
  sync.ConnectStages();
  sync.Open();
  // What the writer stored at its clean close, read anew.
  EXPECT_GE(sync.GetCurrentSyncTime().GetCounter(), hubTime.GetCounter());
  EXPECT_LT(sync.GetCurrentSyncTime().GetCounter(), 10000u);
  MetaStoreUpdates set;
  set.AddPut(App("x"), Written("x", Version(kClient, 1)));
  // Preparing a set is accepted in read-only mode. The refusal comes at the commit, where the set
  // would need a new hub time.
  sync.PrepareUpdates({&set});
  EXPECT_EQ(ThrownBy<AssertionFailedException>([&] { sync.CommitUpdates({&set}); }).message,
            "AdvanceOurTime in read-only mode");
  // The collector object exists in read-only mode too, but a request to run it is answered with
  // false.
  EXPECT_FALSE(sync.GetGC() == nullptr);
  EXPECT_FALSE(sync.PerformGC(1));
  sync.Close();
  // Looks at the raw keys in LMDB, past all stages, so a write that the stages above might hide
  // would still show. The local pointer keeps the store available after the synchroniser is
  // closed.
  const MetaStoreTest::KeySpace space = MetaStoreTest::ReadKeySpace(*lmdb);
  EXPECT_EQ(space.count(MetaStoreTest::BytesOf(App("x").GetBoxedTuple())), 0u);
}

TEST(ServerBackup, GoesToTheStoreBelow) {
  ServerChain chain;
  auto batch = chain.store->CreateWriteBatch();
  batch->Put(T("k"), T("v"));
  chain.store->Commit(batch);
  chain.store->Flush();
  const boost::filesystem::path target = chain.dir.Path() / "backup";
  // The directory is new and empty, so whatever is found in it afterwards was written by the
  // backup.
  boost::filesystem::create_directories(target);
  chain.store->Backup(target);
  EXPECT_FALSE(boost::filesystem::is_empty(target));
}

}  // namespace
