// What the client synchroniser does with the data that passes it, on real
// LMDB stores: the hub times stamped on local commits, the sync-time index
// entries of this node's changes (read back by the index's existing
// readers), changes made offline, pushes the hub rejects, and key ranges
// fetched from the hub.
#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "MetaStore/Common/BoxedKeyValue.h"
#include "ResumableTestSupport.h"
#include "StoreTestChain.h"
#include "ClientSyncTestSupport.h"

using ClientSyncTest::Client;
using ClientSyncTest::Entry;
using ClientSyncTest::Hub;
using MetaStoreCommonTest::T;

namespace {

using Entries = std::map<std::string, std::string>;

Version STime(const std::optional<BoxedValue>& value) {
  return value ? value->GetSecondElement().value_or(Version(77, 77)) : Version(99, 99);
}

TEST(ClientCommitStamping, LocalCommitsCarryTheHubTimeTheyAreBasedOn) {
  Hub hub;
  Client a(1, hub.store.get());
  Client b(2, hub.store.get());
  a.Put({{"new", "1"}});
  EXPECT_EQ(STime(a.Stored("new")), Version(0, 1));  // hubTimeLocal at open

  b.Put({{"theirs", "1"}});
  b.store->Synchronize();
  b.Put({{"later", "1"}});
  b.store->Synchronize();
  a.store->Synchronize();
  ASSERT_EQ(a.store->GetHubTime(), Version(0, 3));
  const Version pulledSTime = STime(a.Stored("theirs"));
  EXPECT_EQ(pulledSTime, Version(0, 2));

  a.Put({{"theirs", "changed"}, {"fresh", "1"}});
  // A changed value keeps the hub time of the value it replaced; a new key
  // takes the hub time reached.
  EXPECT_EQ(STime(a.Stored("theirs")), pulledSTime);
  EXPECT_EQ(STime(a.Stored("fresh")), Version(0, 3));

  a.sync->SetOfflineMode(true);
  a.Put({{"offline", "1"}, {"fresh", "again"}});
  EXPECT_EQ(STime(a.Stored("offline")), Version());
  EXPECT_EQ(STime(a.Stored("fresh")), Version(0, 3));
  a.sync->SetOfflineMode(false);

  // Only App keys are stamped: the hub-time record has no sync time.
  a.store->Flush();
  const MetaStoreTest::KeySpace space = MetaStoreTest::ReadKeySpace(*a.lmdb);
  const auto record = space.find(MetaStoreTest::BytesOf(MakeHubTimeClientKey().GetBoxedTuple()));
  ASSERT_NE(record, space.end());
  EXPECT_FALSE(BoxedValue::FromTuple(ConstTuple(MemRange(record->second.data(), record->second.size())))
                   .GetSecondElement()
                   .has_value());
}

TEST(ClientSyncTimeIndex, EntriesOfOwnChangesAreWhatTheIndexReadersExpect) {
  Hub hub;
  Client a(1, hub.store.get());
  Client b(2, hub.store.get());
  b.Put({{"theirs", "1"}});
  b.store->Synchronize();
  a.store->Synchronize();
  a.Put({{"k1", "v1"}, {"k2", "v2"}});
  a.Put({{"k3", "v3"}}, {"k1"});

  // Read through the synchroniser stage, as a push reads it.
  std::map<std::string, std::pair<Version, std::string>> index;
  StageQuery query(BoxedRange::WholeIndex(BoxedIndex::SyncTimeIndex), kNoSnapshotId, UINT64_MAX, UINT64_MAX);
  std::unique_ptr<StageIterator> entries = a.sync->GetIterator(query);
  for (entries->MoveFirst(); entries->IsValid(); entries->MoveNext()) {
    const ConstBoxedKey indexed = GetIndexedKey(entries->GetKey());
    const BoxedValue value = BoxedValue::FromTuple(entries->GetValue().Unbox());
    index[indexed.Unbox().ToString()] = {GetTransactionTime(entries->GetKey()), value.ToString()};
  }
  entries.reset();
  // Only this node's changes, each under its mTime, valued as stored.
  ASSERT_EQ(index.size(), 3u);
  EXPECT_EQ(index.count(T("theirs").ToString()), 0u);
  for (const std::string key : {"k1", "k2", "k3"}) {
    SCOPED_TRACE(key);
    const std::optional<BoxedValue> stored = a.Stored(key);
    ASSERT_TRUE(stored);
    const auto& [time, value] = index[T(key).ToString()];
    EXPECT_EQ(time, stored->GetThirdElement().value_or(Version()));
    EXPECT_EQ(time.GetNodeId(), 1u);
    EXPECT_EQ(value, stored->ToString());
  }
  EXPECT_TRUE(a.sync->IsDirty(*a.Stored("k2")));
  EXPECT_FALSE(a.sync->IsDirty(*a.Stored("theirs")));

  // The hub's time-update path reads the pushed entries: it stores the
  // values as written here, mTime included.
  a.store->Synchronize();
  EXPECT_EQ(hub.Entries(), a.Entries());
  EXPECT_EQ(ClientSyncTest::StoredApp(*hub.lmdb, "k2")->GetThirdElement(), a.Stored("k2")->GetThirdElement());

  // The collector reads them too: it is handed the indexed key and value
  // of every entry up to the pushed time. The version stage's filter comes
  // first and takes k1's deletion record, which is then gone.
  std::vector<std::string> expected;
  for (const std::string key : {"k2", "k3"}) {
    expected.push_back(T(key).ToString() + "=" + a.Stored(key)->ToString());
  }
  ASSERT_TRUE(a.Stored("k1").has_value());
  std::vector<std::string> seen;
  a.sync->RegisterGCFilter([&seen](const ConstBoxedKey& key, const ConstBoxedValue& value) {
    seen.push_back(key.Unbox().ToString() + "=" + value.ToString());
    return false;
  });
  EXPECT_TRUE(a.store->PerformGC(0));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(a.store->GetGCPerf().processedKeys, 3u);
  EXPECT_EQ(a.store->GetGCPerf().collectedKeys, 1u);
  EXPECT_FALSE(a.Stored("k1").has_value());
}

struct DirtyCase {
  const char* name;
  std::optional<Version> mTime;
  bool dirty;
};

TEST(ClientDirtyData, OnlyOwnChangesAfterThePushedTimeAreDirty) {
  Hub hub;
  Client a(1, hub.store.get());
  a.Put({{"x", "1"}});
  a.Put({{"y", "1"}});
  a.store->Synchronize();
  const Version pushed = a.store->GetSyncTime();
  ASSERT_EQ(pushed, Version(1, 2));
  const std::vector<DirtyCase> cases = {
      {"own, after the pushed time", Version(1, 3), true},
      {"own, at the pushed time", Version(1, 2), false},
      {"own, before the pushed time", Version(1, 1), false},
      {"another node's", Version(2, 9), false},
      {"without mTime", std::nullopt, false},
  };
  for (const DirtyCase& c : cases) {
    SCOPED_TRACE(c.name);
    BoxedValue value(T("v"));
    value.SetSecondElement(Version(0, 1));
    if (c.mTime) {
      value.SetThirdElement(*c.mTime);
    }
    EXPECT_EQ(a.sync->IsDirty(value), c.dirty);
  }
  EXPECT_EQ(a.sync->GetHubTimeLocal(), a.store->GetHubTime());
}

TEST(ClientOfflineChanges, AreReStampedOnceTheHubTookThemAndPushedAgain) {
  Hub hub;
  Client a(1, hub.store.get());
  Client b(2, hub.store.get());
  a.sync->SetOfflineMode(true);
  a.Put({{"x", "1"}, {"y", "1"}});
  a.Put({{"z", "1"}});
  a.sync->SetOfflineMode(false);
  EXPECT_TRUE(ClientSynchronizer::HasOfflineData(*std::make_unique<FetchResult>(a.store->FetchData(
      FetchQuery(MakeSyncTimeRange(Version(1, 1), Version(1, 9)), kNoSnapshotId, UINT64_MAX, UINT64_MAX)))));

  // While the push is with the hub, x changes again; the change is not
  // lost: the stored value is what gets stamped.
  a.link.before = [&](const std::string& call) {
    if (call != "apply") {
      return;
    }
    a.link.before = nullptr;
    a.Put({{"x", "2"}});
  };
  a.store->Synchronize();
  // The offline batch was processed and left out; the stamped one went in.
  EXPECT_EQ(hub.sync->applies, 2);
  EXPECT_EQ(STime(a.Stored("y")), Version(0, 1));
  a.store->Synchronize();
  EXPECT_EQ(a.Entries(), (Entries{Entry("x", "2"), Entry("y", "1"), Entry("z", "1")}));
  EXPECT_EQ(hub.Entries(), a.Entries());
  EXPECT_EQ(a.store->GetSyncTime(), a.store->GetModTime());
  // Each key reached the hub's store once, x with its latest value.
  EXPECT_EQ(hub.sync->GetPerformance().totalRemoteUpdateKeys, 3u);
  b.store->Synchronize();
  EXPECT_EQ(b.Entries(), hub.Entries());
}

// Conflicts are handled, and reported to telemetry, on the metadata-store
// actor: the cycles run inside a resumable actor.
class ClientRejectedPush : public resumable_test::ManualSystemFixture {
 protected:
  void SetUp() override {
    ManualSystemFixture::SetUp();
    actor_ = Create("MetaStore");
  }

  void Synchronize(Client& client) {
    bool done = false;
    std::exception_ptr failure;
    resumable_test::RunIn(actor_, [&](resumable_test::ResumableTestActor&) {
      try {
        client.store->Synchronize();
      } catch (...) {
        failure = std::current_exception();
      }
      done = true;
    });
    manual_->RunUntilIdle();
    ASSERT_TRUE(done);
    if (failure) {
      std::rethrow_exception(failure);
    }
  }

  // B's push meets A's change of the same key, which reached the hub while
  // B's push was under way.
  void RacePushes(Client& a, Client& b) {
    a.Put({{"k", "from a"}, {"a only", "1"}});
    b.Put({{"k", "from b"}, {"b only", "1"}});
    b.link.before = [&](const std::string& call) {
      if (call != "apply" || raced_) {
        return;
      }
      raced_ = true;
      a.store->Synchronize();
    };
    Synchronize(b);
  }

  ActorRef actor_;
  bool raced_ = false;
};

TEST_F(ClientRejectedPush, IsResolvedLocallyAndSentAgain) {
  Hub hub;
  Client a(1, hub.store.get());
  Client b(2, hub.store.get());
  RacePushes(a, b);
  EXPECT_EQ(b.resolver.calls, 1);
  EXPECT_TRUE(b.conflictReports.empty());
  // The hub's value won on B; B's other change of the same transaction
  // stays B's, and neither reached the hub yet.
  EXPECT_EQ(b.Entries(), (Entries{Entry("b only", "1"), Entry("k", "from a")}));

  Synchronize(b);
  Synchronize(a);
  const Entries converged{Entry("a only", "1"), Entry("b only", "1"), Entry("k", "from a")};
  EXPECT_EQ(hub.Entries(), converged);
  EXPECT_EQ(a.Entries(), converged);
  EXPECT_EQ(b.Entries(), converged);
  EXPECT_FALSE(b.sync->HasDirtyData() && b.sync->IsDirty(*b.Stored("k")));
}

// A rejected push whose conflict no strategy settles gives way to the hub's
// value, which is committed; a resolution that fails is reported, ends the
// push phase, and loses nothing of B's.
TEST_F(ClientRejectedPush, ThatNoStrategySettlesTakesTheHubsValueAndOneThatFailsIsReported) {
  struct Case {
    const char* name;
    bool throwNonStandard;
    std::string reportPart;  // empty: no report
    std::string kept;        // B's value of "k" afterwards
  };
  const std::vector<Case> cases = {
      {"refused by the policy", false, "", "from a"},
      {"a failure that is no standard exception", true, "Failed to resolve conflicts: unknown error", "from b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hub hub;
    Client a(1, hub.store.get());
    Client b(2, hub.store.get());
    b.resolver.refuse = true;
    b.resolver.throwNonStandard = c.throwNonStandard;
    // A push phase that kept trying would report without end.
    b.options.unresolvableConflictHandler = [&b](const std::string& text) {
      b.conflictReports.push_back(text);
      if (b.conflictReports.size() > 3) {
        throw std::runtime_error("reported again and again");
      }
    };
    b.Restart();
    raced_ = false;
    EXPECT_NO_THROW(RacePushes(a, b));
    EXPECT_EQ(b.Entries(), (Entries{Entry("b only", "1"), Entry("k", c.kept)}));
    if (c.reportPart.empty()) {
      EXPECT_TRUE(b.conflictReports.empty());
      EXPECT_FALSE(b.sync->IsDirty(*b.Stored("k")));
      Synchronize(b);
      Synchronize(a);
      const Entries converged{Entry("a only", "1"), Entry("b only", "1"), Entry("k", "from a")};
      EXPECT_EQ(hub.Entries(), converged);
      EXPECT_EQ(a.Entries(), converged);
      EXPECT_EQ(b.Entries(), converged);
      continue;
    }
    ASSERT_EQ(b.conflictReports.size(), 1u);
    EXPECT_NE(b.conflictReports[0].find(c.reportPart), std::string::npos) << b.conflictReports[0];
    // Nothing of B's is lost: its value stays, still waiting for the hub.
    EXPECT_TRUE(b.sync->IsDirty(*b.Stored("k")));
    EXPECT_EQ(hub.Entries(), (Entries{Entry("a only", "1"), Entry("k", "from a")}));
  }
}

TEST(ClientRangeData, FetchedRangesAreAppliedRegisteredAndSpareUnpushedValues) {
  Hub hub;
  Client writer(2, hub.store.get());
  writer.Put({{"a", "1"}, {"b", "1"}, {"c", "1"}});
  writer.store->Synchronize();

  Client a(1, hub.store.get());
  MetaStoreTest::Journal journal;
  a.belowSync = std::make_shared<MetaStoreTest::RangeStage>(a.parent, &journal);
  a.Restart();
  ClientSyncTest::RecordingNotifier notifier;
  a.store->SetNotifier(&notifier);
  a.Put({{"b", "mine"}, {"c", "mine"}});
  // The hub's b changes after A's change was made: a conflict. A's c was
  // made on the hub's c: newer, the hub's is ignored.
  writer.Put({{"b", "newer"}});
  writer.store->Synchronize();

  const BoxedRange range(BoxedKey(BoxedIndex::App, T("a")), BoxedKey(BoxedIndex::App, T("c")));
  FetchResult fetched = hub.store->FetchData(FetchQuery(BoxedRange(range), kNoSnapshotId, UINT64_MAX, UINT64_MAX));
  const StageStoreTime time(fetched.GetStoreTime().start, fetched.GetStoreTime().current);
  StageKeyRangeData data(BoxedRange(range), std::move(fetched.GetIteratorSlot()), Tuple());
  const ApplyDataResult result = a.store->ApplyData(&data, time);
  EXPECT_TRUE(result.hasConflicts);
  EXPECT_EQ(a.Entries(), (Entries{Entry("a", "1"), Entry("b", "mine"), Entry("c", "mine")}));
  EXPECT_EQ(journal, MetaStoreTest::Journal{"Range:update 1 " + range.ToString()});
  // a, and the range record the range stage added.
  EXPECT_EQ(a.sync->GetPerformance().totalRemoteUpdateKeys, 2u);
  // Observers of cached keys hear of the applied value, one call each;
  // puts never reach the observers of all keys.
  EXPECT_EQ(notifier.calls, std::vector<std::string>{"all:|cached:" + T("a").ToString()});

  // An empty range is registered all the same.
  journal.clear();
  const BoxedRange empty(BoxedKey(BoxedIndex::App, T("x")), BoxedKey(BoxedIndex::App, T("y")));
  FetchResult none = hub.store->FetchData(FetchQuery(BoxedRange(empty), kNoSnapshotId, UINT64_MAX, UINT64_MAX));
  StageKeyRangeData nothing(BoxedRange(empty), std::move(none.GetIteratorSlot()), Tuple());
  EXPECT_FALSE(a.store->ApplyData(&nothing, time).hasConflicts);
  EXPECT_EQ(journal, MetaStoreTest::Journal{"Range:update 1 " + empty.ToString()});

  EXPECT_TRUE(a.sync->IsDirty(*a.Stored("b")));
  EXPECT_TRUE(a.sync->IsDirty(*a.Stored("c")));
  a.store->SetNotifier(nullptr);
}

}  // namespace
