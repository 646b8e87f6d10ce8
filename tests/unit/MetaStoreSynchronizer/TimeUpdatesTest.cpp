// Slices of a peer's sync-time index applied to a store: one update set per
// transaction, committed from the top of the pipeline in batches, with the
// peer's time recorded after each batch; incoming updates judged as
// conflicts handed to the pipeline's resolver against our transaction.
// Runs on an actor of a manual system, as the store's own calls do (the
// conflict report is sent from the actor).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <exception>
#include <optional>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "MetaStore/MetaStoreSynchronizer/SingleTransactionIterator.h"
#include "ThrownBy.h"
#include "ResumableTestSupport.h"
#include "SyncTestSupport.h"

using MetaStoreCommonTest::T;
using resumable_test::ResumableTestActor;
using resumable_test::RunIn;
using SyncTest::App;
using SyncTest::Stamped;
using SyncTest::TimeKey;
using Comparison = MetaStoreSynchronizer::UpdateKeyComparison;

namespace {

// The top of the pipeline: passes updates down, records every commit pass
// and plays the conflict resolver.
class TopStage final : public MetaStoreStage, public MetaStoreUpdater, public MetaStoreConflictResolver {
 public:
  explicit TopStage(const Logger& parent) : MetaStoreStage(parent, "Top", 0) {}

  void ConnectStages() override {
    MetaStoreStage::ConnectStages();
    // The updater below is looked up through the stage links, so SetLinks must have run before;
    // until this line has run, lower_ is null and no update may be sent through this stage.
    lower_ = FindStage<MetaStoreUpdater>(GetLowerStage());
  }
  void PrepareUpdates(const std::vector<MetaStoreUpdates*>& updates) override { lower_->PrepareUpdates(updates); }
  void CommitUpdates(const std::vector<MetaStoreUpdates*>& updates) override {
    std::vector<MetaStoreUpdates> pass;
    for (MetaStoreUpdates* set : updates) {
      pass.push_back(*set);
    }
    // The sets are copied before the lower stages see them, so a record shows what arrived here
    // and not what a stage below made of it. One element of commits is one CommitUpdates call,
    // holding one copy per set.
    commits.push_back(std::move(pass));
    lower_->CommitUpdates(updates);
  }
  void Flush() override { lower_->Flush(); }

  bool Resolve(std::vector<ConflictedKeyPair>&& pairs, std::vector<BoxedKeyValue>&& ours,
               std::vector<BoxedKeyValue>&& theirs, ConflictResolutionPolicy policy,
               std::vector<MetaStoreUpdates>* resolution) override {
    // The hook runs before anything else, so a test can observe the state of the pipeline at the
    // moment the resolver is entered.
    if (onResolve) {
      onResolve();
    }
    // Recorded before a possible rejection, so a call that ends in an exception still shows up in
    // resolved.
    resolved.push_back({std::move(pairs), std::move(ours), std::move(theirs), policy});
    if (reject) {
      ORVIK_THROW(ConflictException("rejected"));
    }
    // The sets are handed over whatever resolves says; the return value alone tells the caller
    // whether the conflict was settled. With true the incoming set is replaced by these sets, with
    // false the incoming set is applied.
    for (const MetaStoreUpdates& set : resolutionSets) {
      resolution->push_back(set);
    }
    return resolves;
  }

  struct Call {
    std::vector<ConflictedKeyPair> pairs;
    std::vector<BoxedKeyValue> ours;
    std::vector<BoxedKeyValue> theirs;
    ConflictResolutionPolicy policy;
  };
  std::vector<std::vector<MetaStoreUpdates>> commits;
  std::vector<Call> resolved;
  std::vector<MetaStoreUpdates> resolutionSets;
  bool resolves = false;
  bool reject = false;
  std::function<void()> onResolve;

 private:
  MetaStoreUpdater* lower_ = nullptr;
};

// Below the synchroniser: passes everything down and reports one record per
// update, a put with the previous value when asked for it.
class ProviderStage final : public MetaStoreStage,
                            public StageAccessor,
                            public MetaStoreUpdater,
                            public MetaStoreNotificationProvider {
 public:
  explicit ProviderStage(const Logger& parent) : MetaStoreStage(parent, "Provider", 0) {}

  void ConnectStages() override {
    MetaStoreStage::ConnectStages();
    // Both interfaces are looked up on the same neighbour, the index stage, so reads and writes
    // pass through this stage unchanged and only the notification records are its own.
    accessor_ = FindStage<StageAccessor>(GetLowerStage());
    updater_ = FindStage<MetaStoreUpdater>(GetLowerStage());
  }
  std::unique_ptr<StageIterator> GetIterator(const StageQuery& query) override {
    return accessor_->GetIterator(query);
  }
  std::unique_ptr<StageReverseIterator> GetReverseIterator(const StageQuery& query) override {
    return accessor_->GetReverseIterator(query);
  }
  void PrepareUpdates(const std::vector<MetaStoreUpdates*>& updates) override { updater_->PrepareUpdates(updates); }
  void CommitUpdates(const std::vector<MetaStoreUpdates*>& updates) override { updater_->CommitUpdates(updates); }
  void Flush() override { updater_->Flush(); }
  std::vector<std::shared_ptr<MetaStoreUpdate>> CollectNotifications(const MetaStoreUpdates& updates,
                                                                     bool withPrevious,
                                                                     const std::optional<UpdateFilter>&) override {
    std::vector<std::shared_ptr<MetaStoreUpdate>> records;
    for (const MetaStoreUpdate& update : updates) {
      // A set may also carry sync-time index entries; observers are to hear of the App values
      // only.
      if (update.GetKey().GetIndexId() != BoxedIndex::App) {
        continue;
      }
      std::optional<BoxedValue> previous;
      // The previous value is present only if an earlier step put it into the update, so a set
      // that was never prepared gives records without one even when the caller asks for it.
      if (withPrevious && update.GetPreviousValue()) {
        previous = BoxedValue(*update.GetPreviousValue());
      }
      records.push_back(std::make_shared<MetaStoreUpdate>(UpdateOperation::Put, BoxedKey(update.GetKey()),
                                                          BoxedValue(update.GetValue()), std::move(previous)));
    }
    return records;
  }

 private:
  StageAccessor* accessor_ = nullptr;
  MetaStoreUpdater* updater_ = nullptr;
};

class RecordingNotifier final : public MetaStoreNotifierBase {
 public:
  void NotifyRemoteUpdates(const UpdateList& allKeys, const UpdateList& cachedKeys) override {
    // Both lists are kept as one pair per call, so a test can tell how many notifications came and
    // which list carried previous values.
    calls.push_back({allKeys, cachedKeys});
  }
  std::pair<uint64_t, uint64_t> GetNotificationCounts() const override { return {0, 0}; }
  std::vector<std::pair<UpdateList, UpdateList>> calls;
};

// Top, synchroniser, (provider,) index stage, memory bottom.
struct Pipeline {
  // Builds the chain for one node. The links come first because the stages look up their lower
  // neighbours through them when they connect; the synchroniser is opened last, once it is
  // connected to what lies below.
  explicit Pipeline(NodeId node, bool withProvider = false) : sync(parent, node) {
    top.SetLinks(nullptr, nullptr, &sync, &settings);
    MetaStoreStage* belowSync = &index;
    if (withProvider) {
      provider.SetLinks(nullptr, &sync, &index, &settings);
      belowSync = &provider;
    }
    sync.SetLinks(nullptr, &top, belowSync, &settings);
    index.SetLinks(nullptr, belowSync, &bottom, &settings);
    bottom.SetLinks(nullptr, &index, nullptr, &settings);
    top.ConnectStages();
    if (withProvider) {
      provider.ConnectStages();
    }
    sync.ConnectStages();
    sync.Open();
  }

  // A local commit from the top, as the store makes one.
  void Commit(std::vector<std::pair<BoxedKey, BoxedValue>> entries) {
    // The set enters at the top stage, so a local commit also adds a pass to top.commits. Tests
    // that count passes after one must compare with the count taken beforehand.
    MetaStoreUpdates set;
    for (auto& [key, value] : entries) {
      set.AddPut(std::move(key), std::move(value));
    }
    top.PrepareUpdates({&set});
    top.CommitUpdates({&set});
  }

  // The entries of one index, key text to value text.
  std::map<std::string, std::string> Space(uint8_t index) const {
    // Keys and values are rendered as text so that the contents of two stores can be compared as
    // whole maps and a mismatch prints readably.
    std::map<std::string, std::string> space;
    for (const auto& [key, value] : bottom.entries) {
      if (key.GetIndexId() == index) {
        space[key.ToString()] = value.ToString();
      }
    }
    return space;
  }

  // Must stay the first member: the stages declared after it take it in their constructors.
  Logger parent{"MetaStore"};
  BasicSettings settings;
  MetaStoreTest::MemoryStage bottom{parent};
  MetaStoreIndex index{parent};
  ProviderStage provider{parent};
  SyncTest::TestSynchronizer sync;
  TopStage top{parent};
};

// The end lies beyond the peer times the tests pass in, such as 2:100, so a slice over this range
// counts as reaching the peer's current time. A range that ends earlier reports only its last
// transaction.
const BoxedRange kTimeRange(TimeKey(Version(0, 0), App("")), TimeKey(Version(0xffff, UINT32_MAX), App("")));

// A slice read straight from the entries of a peer's bottom stage.
StageKeyRangeData Slice(MetaStoreTest::MemoryStage& peer) {
  // Neither limit cuts the result and no synchroniser is involved, so a test can put index entries
  // into the peer by hand and get them all back in one slice.
  StageQuery query(BoxedRange(kTimeRange), kNoSnapshotId, UINT64_MAX, UINT64_MAX);
  return StageKeyRangeData(BoxedRange(kTimeRange), peer.GetIterator(query), Tuple());
}

// A sync-time index entry as the writers make it.
std::pair<BoxedKey, BoxedValue> Entry(const Version& time, const BoxedKey& key, const BoxedValue& value) {
  // The time the entry is filed under and the stamps inside the value are given separately and may
  // differ, which lets a test build an entry whose value carries no sync time. The whole boxed
  // value, stamps included, becomes the entry's plain value.
  return {TimeKey(time, key), BoxedValue(value.GetBoxedTuple())};
}

std::vector<std::string> KeysOf(const MetaStoreUpdates& set) {
  std::vector<std::string> keys;
  for (const MetaStoreUpdate& update : set) {
    keys.push_back(update.GetKey().ToString());
  }
  return keys;
}

class TimeUpdates : public resumable_test::ManualSystemFixture {
 protected:
  void SetUp() override {
    ManualSystemFixture::SetUp();
    store_ = Create("MetaStore");
  }

  // Runs the apply on the store's actor; what it throws comes back here.
  std::exception_ptr Apply(StageKeyRangeData& data, const Version& current = Version(2, 100)) {
    std::exception_ptr thrown;
    RunIn(store_, [&](ResumableTestActor&) {
      try {
        local.sync.ApplyData(&data, StageStoreTime(Version(), current));
      } catch (...) {
        thrown = std::current_exception();
      }
    });
    manual_->RunUntilIdle();
    return thrown;
  }

  // Node 5 is the receiving store, so an incoming change whose modification time names node 5
  // counts as its own. Most entries are therefore stamped with node 2.
  Pipeline local{5};
  // Uses the logger inside local and so has to be declared after it.
  MetaStoreTest::MemoryStage peer{local.parent};
  ActorRef store_;
};

TEST_F(TimeUpdates, WhatOneStoreIndexedIsAppliedByAnotherAsItsTransactions) {
  // The writer of one store and the reader of another meet in the index
  // entries' values.
  Pipeline hub(2);
  // The keys a and b share the sync time 2:1 and form one transaction, c at 2:2 forms the next.
  // The modification times name node 2, so the receiver does not take the changes for its own.
  const Version t1(2, 1), t2(2, 2);
  hub.Commit({{App("a"), Stamped("1", t1, 0, Version(2, 1))}, {App("b"), Stamped("2", t1, 0, Version(2, 1))}});
  hub.Commit({{App("c"), Stamped("3", t2, 0, Version(2, 2))}});
  FetchResult fetched =
      hub.sync.FetchData(FetchQuery(BoxedRange(kTimeRange), kNoSnapshotId, UINT64_MAX, UINT64_MAX));
  StageKeyRangeData data(BoxedRange(kTimeRange), std::move(fetched.GetIteratorSlot()), Tuple());

  ASSERT_FALSE(Apply(data));

  EXPECT_EQ(local.Space(BoxedIndex::App), hub.Space(BoxedIndex::App));
  // Equal index spaces show that the applied changes keep the hub's sync times and are not filed
  // under a new local time.
  EXPECT_EQ(local.Space(BoxedIndex::SyncTimeIndex), hub.Space(BoxedIndex::SyncTimeIndex));
  ASSERT_EQ(local.top.commits.size(), 1u);     // one batch, from the top
  ASSERT_EQ(local.top.commits[0].size(), 2u);  // a set per transaction
  EXPECT_EQ(KeysOf(local.top.commits[0][0]), (std::vector<std::string>{App("a").ToString(), App("b").ToString()}));
  EXPECT_EQ(local.top.commits[0][1].GetOrigin(), MetaStoreUpdates::UpdateOrigin::RemoteTime);
  // The slice covers the hub's whole index: the hub's current time is
  // reached, past its last transaction.
  EXPECT_EQ(local.sync.remoteTimes, std::vector<Version>{Version(2, 100)});
  EXPECT_EQ(local.sync.GetPerformance().totalRemoteUpdates, 2u);
}

TEST_F(TimeUpdates, AnEmptySliceReportsThePeersCurrentTime) {
  StageKeyRangeData data = Slice(peer);
  // A time other than the helper's default shows that the reported value is the one passed in,
  // since the slice has no transaction to take a time from.
  ASSERT_FALSE(Apply(data, Version(2, 42)));
  EXPECT_TRUE(local.top.commits.empty());
  EXPECT_EQ(local.sync.remoteTimes, std::vector<Version>{Version(2, 42)});
}

// A slice cut short of the peer's current time (a bounded fetch) reaches
// only its last transaction's time: what lies after it is pulled next.
TEST_F(TimeUpdates, ASliceEndingBeforeThePeersCurrentTimeReportsItsLastTransactionsTime) {
  const Version t1(2, 1), t2(2, 2);
  peer.entries.insert(Entry(t1, App("a"), Stamped("1", t1, 0, Version(2, 9))));
  peer.entries.insert(Entry(t2, App("b"), Stamped("2", t2, 0, Version(2, 9))));
  // The range includes its end, so the entry at 2:2 is still read, yet it stops short of the
  // current time 2:100. Both values arrive, but the store may only claim to have seen the peer up
  // to 2:2.
  const BoxedRange narrowed(kTimeRange.GetBegin(), TimeKey(t2, App("b")));
  StageQuery query(BoxedRange(narrowed), kNoSnapshotId, UINT64_MAX, UINT64_MAX);
  StageKeyRangeData data(BoxedRange(narrowed), peer.GetIterator(query), Tuple());
  ASSERT_FALSE(Apply(data));
  EXPECT_EQ(local.Space(BoxedIndex::App).size(), 2u);
  EXPECT_EQ(local.sync.remoteTimes, std::vector<Version>{t2});
}

TEST_F(TimeUpdates, BatchesHoldWholeTransactionsUntilTheKeyCountIsReached) {
  const Version times[] = {Version(2, 1), Version(2, 2), Version(2, 3)};
  for (int t = 0; t < 3; ++t) {
    for (int k = 0; k < 600; ++k) {
      // The transaction number in the key keeps the keys of the three transactions apart, so that
      // 3 * 600 = 1800 distinct values must be stored at the end.
      const BoxedKey key = App(std::to_string(t) + "-" + std::to_string(k));
      peer.entries.insert(Entry(times[t], key, Stamped("v", times[t], 0, Version(2, 9))));
    }
  }
  StageKeyRangeData data = Slice(peer);
  ASSERT_FALSE(Apply(data));
  ASSERT_EQ(local.top.commits.size(), 2u);
  // The count is checked between transactions: 600 keys leave the batch open, 1200 close it, and
  // the remaining 600 go into a second batch when the slice ends.
  EXPECT_EQ(local.top.commits[0].size(), 2u);  // 1200 keys: past 1000 only with the second
  EXPECT_EQ(local.top.commits[1].size(), 1u);
  // Each batch reports its last transaction's time, the last batch of a
  // slice that reaches the peer's current time that time.
  EXPECT_EQ(local.sync.remoteTimes, (std::vector<Version>{times[1], Version(2, 100)}));
  EXPECT_EQ(local.Space(BoxedIndex::App).size(), 1800u);
}

TEST_F(TimeUpdates, ASliceWithAnUnsynchronisedValueIsCheckedButNotCommitted) {
  peer.entries.insert(Entry(Version(2, 1), App("a"), Stamped("1", Version(2, 1), 0, Version(2, 1))));
  // Filed under 2:2, but the value itself carries an empty sync time; this one entry keeps the
  // entire slice from being committed.
  peer.entries.insert(Entry(Version(2, 2), App("b"), Stamped("2", Version(), 0, Version(2, 2))));
  int checked = 0;
  local.sync.detect = [&](const MetaStoreUpdate&, Version*) {
    ++checked;
    return Comparison::Apply;
  };
  StageKeyRangeData data = Slice(peer);
  const uint64_t preparesBefore = local.bottom.prepareCount;
  ASSERT_FALSE(Apply(data));
  // Preparation went down to the bottom stage and both updates were judged, so conflicts would
  // still be found. Even the first transaction, which is properly stamped, stays uncommitted, and
  // no peer time is recorded for the slice.
  EXPECT_GT(local.bottom.prepareCount, preparesBefore);
  EXPECT_EQ(checked, 2);
  EXPECT_TRUE(local.top.commits.empty());
  EXPECT_TRUE(local.sync.remoteTimes.empty());
  EXPECT_TRUE(local.Space(BoxedIndex::App).empty());
}

TEST_F(TimeUpdates, OwnChangesComeBackOnlyAboveIndexSixty) {
  struct Case {
    uint8_t index;
    std::optional<Version> mTime;
    bool applied;
  };
  // The receiver is node 5. A change last modified by node 5 is skipped for index 60 and below and
  // applied from 61 on; one modified by node 3, or one without a modification time, is applied
  // whatever node the receiver is.
  const Case cases[] = {
      {BoxedIndex::App, Version(5, 1), false},
      {60, Version(5, 1), false},
      {61, Version(5, 1), true},
      {BoxedIndex::App, Version(3, 1), true},
      {BoxedIndex::App, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.index) + (c.mTime ? " " + c.mTime->ToString() : " no mTime"));
    // Each case gets a fresh store, because the key k would otherwise remain from an earlier case
    // that used the same index.
    Pipeline target(5);
    local.sync.remoteTimes.clear();
    MetaStoreTest::MemoryStage source(local.parent);
    BoxedValue value(T("v"));
    value.SetSecondElement(Version(2, 1));
    if (c.mTime) {
      value.SetThirdElement(*c.mTime);
    }
    const BoxedKey key(c.index, T("k"));
    source.entries.insert(Entry(Version(2, 1), key, value));
    StageKeyRangeData data = Slice(source);
    std::exception_ptr thrown;
    RunIn(store_, [&](ResumableTestActor&) {
      try {
        target.sync.ApplyData(&data, StageStoreTime(Version(), Version(2, 7)));
      } catch (...) {
        thrown = std::current_exception();
      }
    });
    manual_->RunUntilIdle();
    ASSERT_FALSE(thrown);
    EXPECT_EQ(target.bottom.entries.count(key), c.applied ? 1u : 0u);
    // A transaction of skipped entries makes no set, but the slice still
    // brings the peer's current time.
    EXPECT_EQ(target.sync.remoteTimes, std::vector<Version>{Version(2, 7)});
  }
}

TEST_F(TimeUpdates, IgnoredUpdatesAreDroppedFromTheirSet) {
  // The local b is newer than the incoming one. Preparing the incoming set attaches this stored
  // value as the previous value, and that is what the detector below tells the two updates apart
  // by.
  local.bottom.entries.insert_or_assign(App("b"), Stamped("newer", Version(2, 5)));
  peer.entries.insert(Entry(Version(2, 1), App("a"), Stamped("1", Version(2, 1), 0, Version(2, 1))));
  peer.entries.insert(Entry(Version(2, 1), App("b"), Stamped("2", Version(2, 1), 0, Version(2, 1))));
  local.sync.detect = [](const MetaStoreUpdate& update, Version*) {
    return update.GetPreviousValue() ? Comparison::Ignore : Comparison::Apply;
  };
  StageKeyRangeData data = Slice(peer);
  ASSERT_FALSE(Apply(data));
  ASSERT_EQ(local.top.commits.size(), 1u);
  // Only the ignored update leaves the set; its neighbour a, from the same transaction, is still
  // committed.
  EXPECT_EQ(KeysOf(local.top.commits[0][0]), std::vector<std::string>{App("a").ToString()});
  EXPECT_EQ(local.bottom.entries.at(App("b")), Stamped("newer", Version(2, 5)));
  EXPECT_TRUE(local.top.resolved.empty());
}

TEST_F(TimeUpdates, ObserversHearOfEachAppliedSetOnlyWhenAProviderReportsIt) {
  peer.entries.insert(Entry(Version(2, 1), App("a"), Stamped("new", Version(2, 1), 0, Version(2, 1))));
  for (bool withProvider : {false, true}) {
    SCOPED_TRACE(withProvider ? "with a provider" : "without");
    Pipeline target(5, withProvider);
    // The older value gives the incoming update something to replace, so that a previous value can
    // be reported at all.
    target.bottom.entries.insert_or_assign(App("a"), Stamped("old", Version(2, 0)));
    RecordingNotifier notifier;
    target.sync.SetNotifier(&notifier);
    StageKeyRangeData data = Slice(peer);
    RunIn(store_, [&](ResumableTestActor&) { target.sync.ApplyData(&data, StageStoreTime()); });
    manual_->RunUntilIdle();
    // Checked for both pipelines: the update is applied even when nothing below can report it and
    // the notifier stays silent.
    EXPECT_EQ(target.bottom.entries.at(App("a")), Stamped("new", Version(2, 1), 0, Version(2, 1)));
    if (!withProvider) {
      EXPECT_TRUE(notifier.calls.empty());
      continue;
    }
    ASSERT_EQ(notifier.calls.size(), 1u);
    const auto& [allKeys, cachedKeys] = notifier.calls[0];
    ASSERT_EQ(allKeys.size(), 1u);
    // The first list comes without previous values although one exists in the store; only the
    // second list carries them.
    EXPECT_FALSE(allKeys[0]->GetPreviousValue());
    // Taken before the commit, with the value it replaced.
    ASSERT_EQ(cachedKeys.size(), 1u);
    ASSERT_TRUE(cachedKeys[0]->GetPreviousValue());
    EXPECT_EQ(*cachedKeys[0]->GetPreviousValue(), Stamped("old", Version(2, 0)));
  }
}

class Conflicts : public TimeUpdates {
 protected:
  void SetUp() override {
    TimeUpdates::SetUp();
    // Our transaction A wrote x and y; the hub has not seen it.
    local.Commit({{App("x"), Stamped("ours-x", ourTime)}, {App("y"), Stamped("ours-y", ourTime)}});
    // Four incoming transactions; the third collides with ours on x.
    for (int t = 1; t <= 4; ++t) {
      // Gives the transactions 2:1 to 2:4 with the keys t1, t2, x and t4, so the conflict has sets
      // both before and after it.
      const Version time(2, t);
      const BoxedKey key = t == 3 ? App("x") : App("t" + std::to_string(t));
      peer.entries.insert(Entry(time, key, Stamped("theirs", time, 0, Version(2, t))));
    }
    // Stands in for the real comparison: an update of x is a conflict, and the out parameter names
    // the local transaction it collides with. That time is what our side is later read back by.
    local.sync.detect = [this](const MetaStoreUpdate& update, Version* our) {
      if (update.GetKey() != App("x")) {
        return Comparison::Apply;
      }
      *our = ourTime;
      return Comparison::Conflict;
    };
  }

  const Version ourTime{5, 9};
};

TEST_F(Conflicts, EarlierSetsGoInFirstAndAReplacedSetIsNotApplied) {
  size_t committedAtResolve = 0;
  local.top.onResolve = [&] { committedAtResolve = local.top.commits.size(); };
  MetaStoreUpdates settle;
  // The resolution carries no sync time of its own, so the time found on x afterwards must have
  // been filled in while applying.
  settle.AddPut(App("x"), Stamped("merged", Version()));
  local.top.resolutionSets = {settle};
  local.top.resolves = true;
  // Not zero here, since the local transaction from SetUp already passed through the top stage.
  const size_t commitsBefore = local.top.commits.size();
  StageKeyRangeData data = Slice(peer);

  ASSERT_FALSE(Apply(data));

  ASSERT_EQ(committedAtResolve, commitsBefore + 1);  // t1 and t2, before the resolver ran
  EXPECT_EQ(local.top.commits[commitsBefore].size(), 2u);
  ASSERT_EQ(local.top.resolved.size(), 1u);
  const TopStage::Call& call = local.top.resolved[0];
  EXPECT_EQ(call.policy, 1u);
  ASSERT_EQ(call.pairs.size(), 1u);
  EXPECT_EQ(call.pairs[0].ourTime, ourTime);
  EXPECT_EQ(call.pairs[0].ours.GetValue(), Stamped("ours-x", ourTime));
  EXPECT_EQ(call.pairs[0].theirs.GetValue(), Stamped("theirs", Version(2, 3), 0, Version(2, 3)));
  // Our transaction is read back whole from the sync-time index.
  ASSERT_EQ(call.ours.size(), 2u);
  // No incoming update touches y, but it belongs to the same local transaction as x, and the
  // resolver is given that transaction complete.
  EXPECT_EQ(BoxedKey(call.ours[1]), App("y"));
  EXPECT_EQ(call.ours[1].GetValue(), Stamped("ours-y", ourTime));

  // The resolution: its own pass, stamped with their time; then t4 alone.
  ASSERT_EQ(local.top.commits.size(), commitsBefore + 3);
  const MetaStoreUpdates& resolution = local.top.commits[commitsBefore + 1][0];
  EXPECT_EQ(resolution.GetOrigin(), MetaStoreUpdates::UpdateOrigin::ConflictResolution);
  EXPECT_EQ(local.bottom.entries.at(App("x")).GetSecondElement(), Version(2, 3));
  EXPECT_EQ(local.bottom.entries.at(App("x")).Unbox().ToString(), ConstTuple(T("merged")).ToString());
  EXPECT_EQ(KeysOf(local.top.commits[commitsBefore + 2][0]), std::vector<std::string>{App("t4").ToString()});
  // One time for the whole slice: neither the early pass with t1 and t2 nor the resolution pass
  // records one, only the final batch does.
  EXPECT_EQ(local.sync.remoteTimes, std::vector<Version>{Version(2, 100)});
}

TEST_F(Conflicts, WhenTheResolverLeavesItTheirSetIsApplied) {
  StageKeyRangeData data = Slice(peer);
  ASSERT_FALSE(Apply(data));
  ASSERT_EQ(local.top.resolved.size(), 1u);
  EXPECT_EQ(local.bottom.entries.at(App("x")), Stamped("theirs", Version(2, 3), 0, Version(2, 3)));
  // The five keys are t1, t2 and t4, the x that now holds the incoming value, and our y, which the
  // incoming set does not touch.
  EXPECT_EQ(local.Space(BoxedIndex::App).size(), 5u);
}

TEST_F(Conflicts, ARejectionLeavesTheApplyAfterTheEarlierSetsAndBeforeAnyResolution) {
  local.top.reject = true;
  MetaStoreUpdates settle;
  settle.AddPut(App("x"), Stamped("merged", Version()));
  local.top.resolutionSets = {settle};
  StageKeyRangeData data = Slice(peer);
  const std::exception_ptr thrown = Apply(data);
  ASSERT_TRUE(thrown);
  EXPECT_EQ(ThrownBy<ConflictException>([&] { std::rethrow_exception(thrown); }).message, "rejected");
  // The sets before the conflict are not rolled back. The store keeps t1 and t2, while x still
  // holds our value and t4 was never reached.
  EXPECT_EQ(local.bottom.entries.count(App("t2")), 1u);  // committed before the conflict
  EXPECT_EQ(local.bottom.entries.count(App("t4")), 0u);
  EXPECT_EQ(local.bottom.entries.at(App("x")), Stamped("ours-x", ourTime));
  // No peer time is recorded although t1 and t2 are already stored, so the store does not claim to
  // have taken in the slice.
  EXPECT_TRUE(local.sync.remoteTimes.empty());
}

TEST_F(Conflicts, TheLocalTransactionsTheConflictsHitAreNamedOnceEach) {
  const Version a(5, 1), b(5, 2);
  auto pair = [](const Version& time, const std::string& key) {
    ConflictedKeyPair conflict;
    conflict.ours = BoxedKeyValue(App(key), Stamped("o", time));
    conflict.theirs = BoxedKeyValue(App(key), Stamped("t", Version(2, 1), 0, Version(2, 8)));
    conflict.ourTime = time;
    return conflict;
  };
  // The time b is given twice and before a; the result is ordered by time and holds each
  // transaction once, whatever the order of the conflicts.
  EXPECT_EQ(local.sync.FindOurTransactions({pair(b, "k1"), pair(a, "k2"), pair(b, "k3")}),
            (std::vector<Version>{a, b}));
  EXPECT_EQ(local.sync.FindOurTransactions({pair(b, "k1")}), std::vector<Version>{b});
  EXPECT_TRUE(local.sync.FindOurTransactions({}).empty());
}

// Edits made one after the other while offline, met by one incoming
// transaction that touches both (a move): resolved against both local
// transactions as one, and nothing is reported as unresolvable.
TEST_F(Conflicts, AnIncomingTransactionHittingTwoOfOursIsResolvedAgainstBoth) {
  // A second local transaction, later than the one at 5:9 from SetUp, with z as its only key.
  const Version later{5, 12};
  local.Commit({{App("z"), Stamped("ours-z", later)}});
  // Filed under 2:3 like the incoming x, so the third incoming transaction now has two updates,
  // each colliding with a different local transaction.
  peer.entries.insert(Entry(Version(2, 3), App("z"), Stamped("theirs-z", Version(2, 3), 0, Version(2, 3))));
  // Replaces the detector from SetUp, which would let z pass, and names a different local time for
  // each of the two keys.
  local.sync.detect = [this, later](const MetaStoreUpdate& update, Version* our) {
    if (update.GetKey() == App("x")) {
      *our = ourTime;
      return Comparison::Conflict;
    }
    if (update.GetKey() == App("z")) {
      *our = later;
      return Comparison::Conflict;
    }
    return Comparison::Apply;
  };
  MetaStoreUpdates settle;
  settle.AddPut(App("x"), Stamped("merged", Version()));
  settle.AddPut(App("z"), Stamped("merged-z", Version()));
  local.top.resolutionSets = {settle};
  local.top.resolves = true;
  StageKeyRangeData data = Slice(peer);

  ASSERT_FALSE(Apply(data));

  EXPECT_TRUE(local.sync.unresolvable.empty());
  // One resolver call with two pairs, not one call per local transaction; otherwise the halves of
  // the incoming change could be settled differently.
  ASSERT_EQ(local.top.resolved.size(), 1u);
  const TopStage::Call& call = local.top.resolved[0];
  ASSERT_EQ(call.pairs.size(), 2u);
  std::vector<std::string> ours;
  for (const BoxedKeyValue& entry : call.ours) {
    ours.push_back(BoxedKey(entry).ToString());
  }
  // The keys x and y come from the transaction at 5:9 and z from 5:12; y is included although it
  // has no conflict.
  EXPECT_EQ(ours, (std::vector<std::string>{App("x").ToString(), App("y").ToString(), App("z").ToString()}))
      << "both local transactions, whole, in time order";
  EXPECT_EQ(local.bottom.entries.at(App("x")).Unbox().ToString(), ConstTuple(T("merged")).ToString());
  EXPECT_EQ(local.bottom.entries.at(App("z")).Unbox().ToString(), ConstTuple(T("merged-z")).ToString());
  EXPECT_EQ(local.sync.remoteTimes, std::vector<Version>{Version(2, 100)});
}

}  // namespace
