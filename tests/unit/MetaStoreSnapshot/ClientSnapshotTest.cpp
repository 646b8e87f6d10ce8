// The client's snapshot stage on a real chain (a stand-in cache over the
// procedure, view and index stages on the persistent adapter over LMDB): the
// snapshot list follows the records the hub sends and is reloaded on stale
// metadata; the cache's hub requests, prefetcher queries, answers and
// requests are translated between view keys and live keys plus a snapshot
// id; and a snapshot read on the client shows the hub's data of that
// snapshot.
#include "MetaStore/MetaStoreSnapshot/ClientSnapshot.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Actors/MethodCallMessage.h"
#include "Common/Exceptions.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "MetaStore/Common/SnapshotKeys.h"
#include "MetaStore/Interface/CachePrefetcher.h"
#include "MetaStore/MetaStoreSnapshot/SnapshotConfig.h"
#include "ThrownBy.h"
#include "unit/MetaStoreSnapshot/SnapshotTestSupport.h"
#include "unit/MetaStoreSnapshot/TestCacheStage.h"

namespace SnapshotTest {
namespace {

using Entry = SnapshotObservable::SnapshotEntry;

// Exercises the client snapshot stage from both sides: the records it is told of, and the reads
// that pass down through it. The fixture builds and opens a whole chain in its constructor and
// plays the hub itself. A read enters at the store, the registered builder puts the snapshot id
// into the request, and Answer picks the data of that id from hub_, so RegisterHubBuilder has to
// run before a read that needs the hub. Records go through ApplyFromHub, which commits first and
// then reports the entries to the stage. The prefetcher tests either wrap a recording prefetcher
// directly, without the fixture, or register one through the stage or the store.
BoxedKey App(const std::string& key) { return BoxedKey(BoxedIndex::App, S(key)); }
BoxedRange AppRange(const std::string& begin, const std::string& end) { return BoxedRange(App(begin), App(end)); }
// Both ends carry the same id, so the range stays inside one snapshot: ViewRange(7, "a", "b") is
// the view-key form of AppRange("a", "b") for snapshot 7.
BoxedRange ViewRange(uint32_t id, const std::string& begin, const std::string& end) {
  return BoxedRange(MakeSnapshotViewKey(id, App(begin)), MakeSnapshotViewKey(id, App(end)));
}

// Builds an active record whose version has the single entry Version(0, counter). The tests pass
// ten times the id as counter, as in Record(4, 40).
SnapshotInfo Record(uint32_t id, uint64_t counter, const std::string& label = "") {
  SnapshotInfo info;
  info.id = id;
  info.state = static_cast<uint8_t>(SnapshotState::ACTIVE);
  info.label = label;
  info.version.Add(Version(0, counter));
  return info;
}

// Takes its argument by value, so the caller's record stays active. Everything but the state is
// kept, which is the form in which observers are told of a removal.
SnapshotInfo Deleted(SnapshotInfo info) {
  info.state = static_cast<uint8_t>(SnapshotState::DELETED);
  return info;
}

// Records share the App index with ordinary data such as App("a"), so the index alone does not
// tell a record from live data; the form of the key has to.
BoxedKey RecordKey(uint32_t id) { return BoxedKey(BoxedIndex::App, MakeSnapshotKey(id)); }
BoxedValue RecordValue(const SnapshotInfo& info) { return BoxedValue(SnapshotKvHelper().EncodeSnapshotValue(info)); }

/// Collects what it is told.
struct Listener {
  // Keeps the calls in the order they arrive, because the tests compare the whole sequence and a
  // surplus or misplaced notice makes them fail.
  void OnSnapshotChanged(Entry entry) { told.push_back(entry); }
  std::vector<Entry> told;
};

/// The entries of a data set, "key=value" in plain form.
std::vector<std::string> Texts(StageIterator* entries) {
  // MoveFirst rewinds, so the position of the iterator on entry does not matter. The loop leaves
  // it past its last entry, and a caller that wants to read it again has to rewind it.
  std::vector<std::string> texts;
  for (entries->MoveFirst(); entries->IsValid(); entries->MoveNext()) {
    texts.push_back(entries->GetKey().Unbox().ToString() + "=" + entries->GetValue().Unbox().ToString());
  }
  return texts;
}

/// The data the hub holds: per snapshot id (kNoSnapshotId for live data),
/// key to value.
using HubData = std::map<uint32_t, std::map<std::string, std::string>>;

class ClientSnapshotTest : public ::testing::Test {
 protected:
  // Each test starts with the cache in place; a test that wants the chain without it calls
  // Build(false), which replaces the store and stage_.
  ClientSnapshotTest() { Build(true); }

  /// A client chain with the stand-in cache below the snapshot stage, or
  /// without any prefetching stage.
  void Build(bool withCache) {
    // The new store is complete before the assignment releases an earlier one. The lambda captures
    // the fixture by pointer and fills cache_ and stage_ while the chain is being built.
    meta_ = std::make_unique<LmdbMetaStore>([this, withCache](MetaStore& store, const Logger& parent) {
      // Stages are added from the bottom up: the core stages, then the cache, then the snapshot
      // stage. The order matters, since the snapshot stage looks for a prefetching stage below
      // itself.
      AddCoreStages(store, parent);
      if (withCache) {
        // Answer reads hub_ at the time of the request, so a test can fill or change hub_ after
        // the chain has been built.
        cache_ = std::make_shared<TestCacheStage>(
            parent, [this](const FetchRequest<BoxedRange>& request) { return Answer(request); });
        store.AddStage(cache_);
      }
      // The config gets plain pointers to the store and to records_, so neither is owned by the
      // stage and both have to outlive its use of them.
      stage_ = std::make_shared<ClientSnapshot>(
          parent, std::make_unique<ClientSnapshotConfig>(&store, &records_, KelsumVersion(10)),
          MetaStoreSnapshot::Params(), 0);
      store.AddStage(stage_);
    });
    meta_->Store().Open();
  }

  /// The hub's request builder: the snapshot id travels as the procedure's
  /// argument, the asked ranges are written down.
  void RegisterHubBuilder() {
    // The noted text is each range followed by a space, then the id: a read of [a, c] at snapshot
    // 1 becomes the text of that range plus " 1". One entry is added per call, so the size of
    // asked_ counts the requests built.
    meta_->Store().RegisterRequestBuilder([this](const std::vector<TupleRange>& ranges, uint32_t snapshotId) {
      std::string text;
      for (const TupleRange& range : ranges) {
        text += range.ToString() + " ";
      }
      asked_.push_back(text + std::to_string(snapshotId));
      FetchRequest<TupleRange> request;
      request.kind = 2;
      request.procName = "Fetch";
      // Answer reads the id back from parameter 0, so it has to stay the first one appended.
      request.procParams.Append(TupleElement(snapshotId));
      return request;
    });
  }

  // Returns all the entries of the snapshot, whatever range was asked for. With a, b and m in
  // snapshot 3, a request for [k, n] still gets all three, and the tests expect the reader to see
  // just m.
  std::vector<BoxedKeyValue> Answer(const FetchRequest<BoxedRange>& request) {
    std::vector<BoxedKeyValue> entries;
    // The index operator creates an empty map for an id that hub_ does not have, so an unknown
    // snapshot is answered with no entries instead of failing.
    for (const auto& [key, value] : hub_[request.procParams.Get(0).GetUInt32()]) {
      entries.emplace_back(App(key), BoxedValue(S(value)));
    }
    return entries;
  }

  /// "key=value" of a read of [begin, end] at a snapshot, through the store.
  std::vector<std::string> Read(const std::string& begin, const std::string& end, uint32_t snapshotId) {
    const Tuple b = S(begin), e = S(end);
    // The iterator is used from where it stands, without a MoveFirst: the store hands it over at
    // its first entry.
    auto it = meta_->Store().GetIterator(KeyRangeQuery(TupleRange(b.GetRange(), e.GetRange()), snapshotId));
    std::vector<std::string> texts;
    for (; it->IsValid(); it->MoveNext()) {
      texts.push_back(it->GetKey().ToString() + "=" + it->GetValue().ToString());
    }
    return texts;
  }

  /// What the hub holds of a snapshot over [begin, end], in the form Read
  /// gives.
  std::vector<std::string> HubView(const std::string& begin, const std::string& end, uint32_t snapshotId) {
    std::vector<std::string> texts;
    for (const auto& [key, value] : hub_[snapshotId]) {
      // Both ends are included, as in the ranges Read builds. For live data a, b and d, the range
      // from b to d gives b and d.
      if (key >= begin && key <= end) {
        texts.push_back(S(key).ToString() + "=" + S(value).ToString());
      }
    }
    return texts;
  }

  /// Commits at the top of the chain, as the synchroniser commits what it
  /// received from the hub, and then, unless the set is a local one, tells
  /// the stage of its entries as the synchroniser does.
  void ApplyFromHub(MetaStoreUpdates& updates,
                    MetaStoreUpdates::UpdateOrigin origin = MetaStoreUpdates::UpdateOrigin::RemoteTime) {
    // The commit comes first, so the entries are already stored when the stage is told of them,
    // and a failure while it decodes a record does not undo the commit.
    Commit(updates, origin);
    if (origin == MetaStoreUpdates::UpdateOrigin::Local) {
      return;
    }
    ClientSnapshot::UpdateList applied;
    for (const MetaStoreUpdate& update : updates) {
      // Each update is copied into its own shared object, so the reported list does not depend on
      // the lifetime of the caller's set.
      applied.push_back(std::make_shared<MetaStoreUpdate>(update));
    }
    stage_->OnUpdatesApplied(std::move(applied));
  }

  void Commit(MetaStoreUpdates& updates, MetaStoreUpdates::UpdateOrigin origin) {
    // The origin is written into the caller's set and has to be there before the stage prepares
    // it, as both steps below see the set through a pointer.
    updates.SetOrigin(origin);
    const std::vector<MetaStoreUpdates*> sets{&updates};
    stage_->PrepareUpdates(sets);
    stage_->CommitUpdates(sets);
  }

  Listener& Listen() {
    // The handler points at the fixture's listener_ and is registered with the current stage_, so
    // a test that rebuilds the chain has to call this again. Changes made before the call are not
    // replayed, which lets a test load a list first and then observe just the next change.
    stage_->RegisterSnapshotHandler(
        std::make_shared<ExternalMethodEventHandler<Listener, Entry>>(&listener_, &Listener::OnSnapshotChanged));
    return listener_;
  }

  // Members are destroyed in reverse order, so the store goes first, followed by the last
  // references to the stages. The records control, the hub data, the notes and the listener, which
  // those objects point to, are still alive at that time.
  RecordsCacheControl records_;
  HubData hub_;
  std::vector<std::string> asked_;
  Listener listener_;
  // Shared with the chain, so that the tests can ask what the cache holds and how many notices and
  // prefetchers reached it.
  std::shared_ptr<TestCacheStage> cache_;
  std::shared_ptr<ClientSnapshot> stage_;
  std::unique_ptr<LmdbMetaStore> meta_;
};

// ---- The snapshot list follows the hub -------------------------------------------------

TEST_F(ClientSnapshotTest, RecordsAppliedFromTheHubKeepTheListAndTellObservers) {
  Listen();
  {
    MetaStoreUpdates updates;
    updates.AddPut(RecordKey(4), RecordValue(Record(4, 40, "four")));
    // The next-id entry and the live entry travel in the same set as the record, and the listener
    // must still hear of one change alone.
    updates.AddPut(BoxedKey(BoxedIndex::App, MakeNextIdKey()), BoxedValue(MakeNextIdValue(5)));
    updates.AddPut(App("a"), BoxedValue(S("live")));
    ApplyFromHub(updates);
  }
  EXPECT_EQ(stage_->GetSnapshots(), SnapshotList{Record(4, 40, "four")});
  EXPECT_EQ(listener_.told, std::vector<Entry>{(Entry{Record(4, 40, "four"), true})});
  // The commit went below: the record is stored.
  EXPECT_EQ(meta_->StoredIndex(BoxedIndex::App).size(), 3u);

  {
    MetaStoreUpdates updates;
    // A put for an id already in the list replaces that record: the list keeps one entry for 4,
    // now with the new label, followed by 6.
    updates.AddPut(RecordKey(4), RecordValue(Record(4, 40, "renamed")));
    updates.AddPut(RecordKey(6), RecordValue(Record(6, 60)));
    ApplyFromHub(updates);
  }
  EXPECT_EQ(stage_->GetSnapshots(), (SnapshotList{Record(4, 40, "renamed"), Record(6, 60)}));

  listener_.told.clear();
  {
    MetaStoreUpdates updates;
    updates.AddDelete(RecordKey(4));
    // Id 9 was never in the list, so its delete must pass without a notice.
    updates.AddDelete(RecordKey(9));
    ApplyFromHub(updates);
  }
  EXPECT_EQ(stage_->GetSnapshots(), SnapshotList{Record(6, 60)});
  // A delete carries just the key, so the record told to observers comes from the stage's own
  // list: it has the latest label, "renamed", with the state turned to deleted. The flag is false
  // for a removal and true for a put.
  EXPECT_EQ(listener_.told, std::vector<Entry>{(Entry{Deleted(Record(4, 40, "renamed")), false})});
}

TEST_F(ClientSnapshotTest, AppliedEntriesOtherThanSnapshotRecordsAreIgnored) {
  Listen();
  ClientSnapshot::UpdateList updates;
  // Builds the list of updates by hand and commits nothing, so the outcome rests on
  // OnUpdatesApplied alone.
  const auto put = [&](BoxedKey key, BoxedValue value) {
    updates.push_back(std::make_shared<MetaStoreUpdate>(MetaStoreUpdate::Put(std::move(key), std::move(value))));
  };
  put(BoxedKey(BoxedIndex::App, MakeNextIdKey()), BoxedValue(MakeNextIdValue(5)));
  put(App("a"), BoxedValue(S("live")));
  // The same record comes three times: under a view key, in the physical index and under its plain
  // App key. Just the last one counts, and had the others been taken too, the listener would have
  // been told more than once.
  put(MakeSnapshotViewKey(3, RecordKey(3)), RecordValue(Record(3, 30)));
  put(BoxedKey(BoxedIndex::SnapPhys, MakeSnapshotKey(3)), RecordValue(Record(3, 30)));
  put(RecordKey(3), RecordValue(Record(3, 30)));
  stage_->OnUpdatesApplied(updates);
  EXPECT_EQ(stage_->GetSnapshots(), SnapshotList{Record(3, 30)});
  EXPECT_EQ(listener_.told, std::vector<Entry>{(Entry{Record(3, 30), true})});
}

TEST_F(ClientSnapshotTest, OnlyWhatTheSynchroniserReportsChangesTheList) {
  Listen();
  // A commit alone, of whatever origin, leaves the list: the synchroniser
  // tells the stage of what it took in from the hub.
  for (const auto origin : {MetaStoreUpdates::UpdateOrigin::Local, MetaStoreUpdates::UpdateOrigin::RemoteTime,
                            MetaStoreUpdates::UpdateOrigin::ConflictResolution}) {
    MetaStoreUpdates updates;
    updates.AddPut(RecordKey(2), RecordValue(Record(2, 20)));
    // The same record is stored under three origins, and none of these commits may touch the list,
    // because nothing calls OnUpdatesApplied.
    Commit(updates, origin);
  }
  EXPECT_TRUE(stage_->GetSnapshots().empty());
  EXPECT_TRUE(listener_.told.empty());
  // A local commit of a record, as the cache writes what it fetched, is not
  // reported either.
  MetaStoreUpdates local;
  local.AddPut(RecordKey(3), RecordValue(Record(3, 30)));
  ApplyFromHub(local, MetaStoreUpdates::UpdateOrigin::Local);
  EXPECT_TRUE(stage_->GetSnapshots().empty());
}

TEST_F(ClientSnapshotTest, AnUndecodableRecordFailsAfterTheEntriesBeforeIt) {
  Listen();
  MetaStoreUpdates updates;
  updates.AddPut(RecordKey(1), RecordValue(Record(1, 10)));
  updates.AddPut(RecordKey(2), BoxedValue(S("not a record")));
  updates.AddPut(RecordKey(3), RecordValue(Record(3, 30)));
  // Entries are taken in order and not as a unit: record 1 is in the list and announced before the
  // decoding of 2 throws, and record 3 is never reached.
  EXPECT_THROW(ApplyFromHub(updates), std::out_of_range);
  EXPECT_EQ(stage_->GetSnapshots(), SnapshotList{Record(1, 10)});
  EXPECT_EQ(listener_.told.size(), 1u);
}

TEST_F(ClientSnapshotTest, StaleMetadataReloadsTheWholeListAndPassesTheNoticeOn) {
  // What the hub holds; each fetch of the records writes them into the
  // client's store as the cache would.
  std::map<uint32_t, SnapshotInfo> hubRecords{{1, Record(1, 10)}, {2, Record(2, 20)}, {3, Record(3, 30)}};
  // The lambda holds hubRecords by reference, so the edits made before the second notice show up
  // in the second fetch.
  records_.onFetch = [&](const TupleRange&) {
    MetaStoreUpdates updates;
    // The loop covers all the ids this test uses, and an id the hub lacks is written as a delete.
    // Without that, record 2 would stay in the client's store after the hub dropped it.
    for (uint32_t id = 1; id <= 4; ++id) {
      auto found = hubRecords.find(id);
      if (found == hubRecords.end()) {
        updates.AddDelete(RecordKey(id));
      } else {
        updates.AddPut(RecordKey(id), RecordValue(found->second));
      }
    }
    // With the local origin ApplyFromHub stops after the commit, so a change of the list can come
    // just from the reload and not from a report.
    ApplyFromHub(updates, MetaStoreUpdates::UpdateOrigin::Local);
  };
  // This first notice fills the list before the listener is registered, so told holds the outcome
  // of the second notice alone.
  meta_->Store().OnStaleMetadata();
  ASSERT_EQ(stage_->GetSnapshots().size(), 3u);
  Listen();

  hubRecords.erase(2);
  hubRecords[4] = Record(4, 40);
  const int fetchesBefore = records_.fetches;
  meta_->Store().OnStaleMetadata();

  // One notice costs one fetch of the records, however many of them changed.
  EXPECT_EQ(records_.fetches, fetchesBefore + 1);
  EXPECT_EQ(stage_->GetSnapshots(), (SnapshotList{Record(1, 10), Record(3, 30), Record(4, 40)}));
  // The removed record is told first, then the whole new list. Records 1 and 3 are announced again
  // although they did not change, so observers have to cope with repeated entries.
  EXPECT_EQ(
      listener_.told,
      (std::vector<Entry>{
          {Deleted(Record(2, 20)), false}, {Record(1, 10), true}, {Record(3, 30), true}, {Record(4, 40), true}}));
  // Both notices went on to the cache below, the first one included.
  EXPECT_EQ(cache_->staleNotices, 2);
}

// ---- Hub requests ---------------------------------------------------------------------

TEST_F(ClientSnapshotTest, TheRequestBuilderSeesLiveRangesAndTheSnapshotId) {
  std::vector<std::string> seen;
  const MetaStoreCommon::StageRequestBuilder builder =
      WrapSnapshotRequestBuilder([&](const std::vector<BoxedRange>& ranges, uint32_t snapshotId) {
        std::string text;
        for (const BoxedRange& range : ranges) {
          text += range.ToString() + " ";
        }
        seen.push_back(text + std::to_string(snapshotId));
        FetchRequest<BoxedRange> request;
        request.kind = 1;
        return request;
      });
  struct Case {
    std::vector<BoxedRange> ranges;
    uint32_t snapshotId;
    std::string expected;
  };
  const std::string ab = AppRange("a", "b").ToString(), cd = AppRange("c", "d").ToString();
  // The id inside view keys wins over the argument: ranges of snapshot 7 passed with 3 give 7.
  // Live ranges have no id of their own, so the argument goes through, and so it does when there
  // are no ranges at all.
  const std::vector<Case> cases{
      {{ViewRange(7, "a", "b")}, kNoSnapshotId, ab + " 7"},
      {{ViewRange(7, "a", "b"), ViewRange(7, "c", "d")}, 3, ab + " " + cd + " 7"},
      {{AppRange("a", "b")}, kNoSnapshotId, ab + " " + std::to_string(kNoSnapshotId)},
      {{AppRange("a", "b")}, 5, ab + " 5"},
      {{}, 5, "5"},
  };
  for (const Case& c : cases) {
    seen.clear();
    // The kind set by the inner builder comes back, which shows that its request is what the
    // wrapper returns.
    EXPECT_EQ(builder(c.ranges, c.snapshotId).kind, 1);
    EXPECT_EQ(seen, std::vector<std::string>{c.expected});
  }
}

TEST_F(ClientSnapshotTest, ASnapshotReadOnTheClientShowsTheHubsSnapshot) {
  // The values name their snapshot, and the key sets differ: b is missing from snapshot 1 and c
  // from live data, so a read that mixes snapshots gives a wrong value or a surplus key.
  hub_[kNoSnapshotId] = {{"a", "live-a"}, {"b", "live-b"}, {"d", "live-d"}};
  hub_[1] = {{"a", "one-a"}, {"c", "one-c"}};
  hub_[2] = {{"a", "two-a"}, {"b", "two-b"}, {"c", "two-c"}};
  RegisterHubBuilder();

  EXPECT_EQ(Read("a", "c", 1), HubView("a", "c", 1));
  EXPECT_EQ(Read("a", "c", 2), HubView("a", "c", 2));
  EXPECT_EQ(Read("b", "d", kNoSnapshotId), HubView("b", "d", kNoSnapshotId));
  // Two empty lists would also be equal, so the size is checked once. This repeated read adds
  // nothing to asked_, which lists three requests for four reads.
  ASSERT_EQ(Read("a", "c", 1).size(), 2u);
  const std::string ac = TupleRange(S("a").GetRange(), S("c").GetRange()).ToString();
  EXPECT_EQ(asked_, (std::vector<std::string>{ac + " 1", ac + " 2",
                                              TupleRange(S("b").GetRange(), S("d").GetRange()).ToString() + " " +
                                                  std::to_string(kNoSnapshotId)}));
  // The cache holds the snapshots under view keys, apart from live data.
  EXPECT_TRUE(cache_->Holds(ViewRange(1, "a", "c")));
  // Two entries of snapshot 1 and three of snapshot 2; the live entries are not in this index.
  EXPECT_EQ(meta_->StoredIndex(BoxedIndex::SnapView).size(), 5u);

  // Held data is read again without asking the hub.
  hub_[1]["b"] = "late";
  // The expected entries are written out, because HubView would now include the late b that the
  // client must not see.
  EXPECT_EQ(Read("a", "c", 1), (std::vector<std::string>{S("a").ToString() + "=" + S("one-a").ToString(),
                                                         S("c").ToString() + "=" + S("one-c").ToString()}));
  EXPECT_EQ(asked_.size(), 3u);
}

TEST_F(ClientSnapshotTest, WithoutAPrefetchingStageBelowNothingIsRegistered) {
  Build(false);
  EXPECT_EQ(stage_->GetLowerPrefetchControl(), nullptr);
  // The builder is registered through the store, yet the error comes from the snapshot stage,
  // which finds no stage below to pass it to.
  ExpectWrapped<InvalidStateException>([&] { RegisterHubBuilder(); }, "No StageCacheControl under snapshots!");
  EXPECT_EQ(stage_->GetPrefetcherContext(), nullptr);
}

// ---- Prefetchers ----------------------------------------------------------------------

/// A prefetcher context object that counts its copies.
class CountedContext final : public PrefetchContextData {
 public:
  // Copies share the caller's counter, so a copy of a copy is counted in the same place. The
  // counter has to outlive them all.
  explicit CountedContext(int* clones) : clones_(clones) {}
  std::unique_ptr<PrefetchContextData> Clone() const override {
    ++*clones_;
    return std::make_unique<CountedContext>(clones_);
  }

 private:
  int* clones_;
};

/// A stage prefetcher that writes down what it is told.
class RecordingPrefetcher final : public StageCachePrefetcher {
 public:
  // Kept outside the prefetcher, whose ownership passes to the code under test, so the notes and
  // the destruction count can still be read once it is gone.
  struct Log {
    std::vector<StageQuery> queries;
    std::vector<std::string> responses;
    int destroyed = 0;
  };
  explicit RecordingPrefetcher(Log* log) : log_(log) {}
  ~RecordingPrefetcher() override { ++log_->destroyed; }

  void PrepareRequest(const StageQuery& query) override { log_->queries.push_back(query); }
  // Writes one line per call: the id, "ctx" or "none", then each range with its entries and its
  // tuple, as in "3 ctx range[a=va,b=vb,]cursor". Reading through Texts leaves the iterators at
  // their end, which one test relies on to see that the wrapper rewinds them.
  void PostprocessResponse(PrefetchContext context, uint32_t snapshotId, const StageDataSet& data) override {
    std::string text = std::to_string(snapshotId) + (context.Get() != nullptr ? " ctx" : " none");
    for (const FetchResult& fetched : data) {
      text += " " + fetched.GetRange().ToString() + "[";
      for (const std::string& entry : Texts(fetched.GetIterator())) {
        text += entry + ",";
      }
      text += "]" + fetched.GetTuple().ToString();
    }
    log_->responses.push_back(text);
  }

 private:
  Log* log_;
};

std::unique_ptr<StageIterator> Entries(std::vector<BoxedKeyValue> entries) {
  // Both limits are at their maximum, so the iterator is not cut short by either.
  return std::make_unique<StagePersistentIterator>(std::move(entries),
                                                   StagePersistentIterator::Limits{UINT64_MAX, UINT64_MAX});
}

TEST(SnapshotBoxedPrefetcherTest, QueriesOfASnapshotReachThePrefetcherAsLiveRangesWithTheId) {
  RecordingPrefetcher::Log log;
  {
    // The inner scope ends the wrapper before the checks, so a destruction count of 1 shows that
    // it owned the prefetcher.
    SnapshotBoxedPrefetcher prefetcher(std::make_unique<RecordingPrefetcher>(&log));
    // The query has no snapshot id of its own; the 3 expected below can come just from the view
    // keys of the range.
    StageQuery view(ViewRange(3, "a", "k"), kNoSnapshotId, 10, 2000);
    view.fromKeyRangeQuery = true;
    prefetcher.PrepareRequest(view);
    StageQuery live(AppRange("a", "k"), kNoSnapshotId, 4, 5);
    live.fromKeyRangeQuery = true;
    prefetcher.PrepareRequest(live);
  }
  EXPECT_EQ(log.destroyed, 1);
  ASSERT_EQ(log.queries.size(), 2u);
  EXPECT_EQ(log.queries[0].range.ToString(), AppRange("a", "k").ToString());
  EXPECT_EQ(log.queries[0].snapshotId, 3u);
  EXPECT_EQ(log.queries[0].maxKeys, 10u);
  EXPECT_EQ(log.queries[0].maxSize, 2000u);
  // The flag is dropped when a view query is translated but kept on the live query, which passes
  // unchanged. The limits on keys and size survive in both cases.
  EXPECT_FALSE(log.queries[0].fromKeyRangeQuery);
  EXPECT_EQ(log.queries[1].range.ToString(), AppRange("a", "k").ToString());
  EXPECT_EQ(log.queries[1].snapshotId, kNoSnapshotId);
  EXPECT_EQ(log.queries[1].maxKeys, 4u);
  EXPECT_TRUE(log.queries[1].fromKeyRangeQuery);
}

TEST(SnapshotBoxedPrefetcherTest, AnswersOverViewKeysReachThePrefetcherAsLiveKeysAndAreLeftAtTheirStart) {
  RecordingPrefetcher::Log log;
  SnapshotBoxedPrefetcher prefetcher(std::make_unique<RecordingPrefetcher>(&log));
  int clones = 0;
  const PrefetchContext context(std::make_unique<CountedContext>(&clones));

  StageDataSet data;
  data.emplace_back(ViewRange(3, "a", "b"),
                    Entries({{MakeSnapshotViewKey(3, App("a")), BoxedValue(S("va"))},
                             {MakeSnapshotViewKey(3, App("b")), BoxedValue(S("vb"))}}),
                    S("cursor"));
  data.emplace_back(ViewRange(3, "c", "d"), Entries({{MakeSnapshotViewKey(3, App("c")), BoxedValue(S("vc"))}}),
                    Tuple());
  data[0].GetIterator()->MoveNext();  // not at its start when handed over
  // The 99 must not reach the prefetcher: for view keys the id comes from the keys themselves,
  // here 3.
  prefetcher.PostprocessResponse(context, 99, data);

  const std::string a = S("a").ToString(), b = S("b").ToString(), c = S("c").ToString();
  ASSERT_EQ(log.responses.size(), 1u);
  EXPECT_EQ(log.responses[0], "3 ctx " + AppRange("a", "b").ToString() + "[" + a + "=" + S("va").ToString() + "," +
                                  b + "=" + S("vb").ToString() + ",]" + S("cursor").ToString() + " " +
                                  AppRange("c", "d").ToString() + "[" + c + "=" + S("vc").ToString() + ",]" +
                                  Tuple().ToString());
  // A lower bound, as the test depends on the context being copied for the prefetcher and not on
  // how often.
  EXPECT_GE(clones, 1);
  for (const FetchResult& fetched : data) {
    // The prefetcher has read the answers to their end, yet the caller finds them valid and still
    // under view keys: the translation changes neither the entries nor the position the caller
    // goes on from.
    ASSERT_TRUE(fetched.GetIterator()->IsValid());
    EXPECT_EQ(fetched.GetIterator()->GetKey().GetIndexId(), BoxedIndex::SnapView);
  }
  EXPECT_EQ(data[0].GetIterator()->GetKey().ToString(), MakeSnapshotViewKey(3, App("a")).ToString());

  // Live answers pass as they are, with the caller's id.
  StageDataSet live;
  live.emplace_back(AppRange("a", "b"), Entries({{App("a"), BoxedValue(S("va"))}}), Tuple());
  prefetcher.PostprocessResponse(PrefetchContext(), 5, live);
  ASSERT_EQ(log.responses.size(), 2u);
  EXPECT_EQ(log.responses[1], "5 none " + AppRange("a", "b").ToString() + "[" + a + "=" + S("va").ToString() + ",]" +
                                  Tuple().ToString());
  // With no answers there is no key to take an id from, so the caller's 6 is passed on.
  prefetcher.PostprocessResponse(PrefetchContext(), 6, StageDataSet());
  EXPECT_EQ(log.responses.back(), "6 none");
}

TEST(SnapshotBoxedPrefetcherTest, ACopyKeyInAnAnswerIsRefused) {
  RecordingPrefetcher::Log log;
  SnapshotBoxedPrefetcher prefetcher(std::make_unique<RecordingPrefetcher>(&log));
  StageDataSet data;
  // The first entry is a proper view key and the second a physical one, so the refusal must come
  // even when the fault is not at the start. The inner prefetcher is not told of any part of the
  // answer.
  data.emplace_back(ViewRange(3, "a", "b"),
                    Entries({{MakeSnapshotViewKey(3, App("a")), BoxedValue(S("va"))},
                             {MakeSnapshotPhysicalKey(3, App("b")), BoxedValue(S("vb"))}}),
                    Tuple());
  ExpectWrapped<AssertionFailedException>([&] { prefetcher.PostprocessResponse(PrefetchContext(), 3, data); },
                                          "Client doesn't support physical snapshot keys");
  EXPECT_TRUE(log.responses.empty());
}

TEST_F(ClientSnapshotTest, PrefetchersRegisteredThroughTheStageSpeakLiveKeysBothWays) {
  hub_[3] = {{"a", "three-a"}, {"b", "three-b"}, {"m", "three-m"}};
  hub_[kNoSnapshotId] = {{"a", "live-a"}};
  RegisterHubBuilder();
  RecordingPrefetcher::Log log;
  stage_->RegisterCachePrefetcher(std::make_unique<RecordingPrefetcher>(&log));
  ASSERT_EQ(cache_->PrefetcherCount(), 1u);
  std::unique_ptr<StagePrefetcherContext> context = stage_->GetPrefetcherContext();
  ASSERT_NE(context, nullptr);

  // A read of snapshot 3 reaches the cache as view keys, the prefetcher as
  // live keys of snapshot 3.
  EXPECT_EQ(Read("a", "b", 3), HubView("a", "b", 3));
  ASSERT_EQ(log.queries.size(), 1u);
  EXPECT_EQ(log.queries[0].range.ToString(), AppRange("a", "b").ToString());
  EXPECT_EQ(log.queries[0].snapshotId, 3u);
  EXPECT_TRUE(cache_->Holds(ViewRange(3, "a", "b")));

  // The prefetcher's own questions, in live keys.
  EXPECT_TRUE(context->IsRangeCached(AppRange("a", "b"), 3));
  // What is cached for snapshot 3 says nothing about snapshot 4 or live data, although the live
  // key range is the same.
  EXPECT_FALSE(context->IsRangeCached(AppRange("a", "b"), 4));
  EXPECT_FALSE(context->IsRangeCached(AppRange("a", "b"), kNoSnapshotId));

  int clones = 0;
  // The hub has m in the first range and nothing in the second. The empty range counts as held
  // afterwards too, so the lack of data is remembered.
  std::vector<BoxedRange> wanted{AppRange("k", "n"), AppRange("x", "z")};
  context->Prefetch(wanted, 3, PrefetchContext(std::make_unique<CountedContext>(&clones)));
  EXPECT_TRUE(cache_->Holds(ViewRange(3, "k", "n")));
  EXPECT_TRUE(cache_->Holds(ViewRange(3, "x", "z")));
  // Both ranges of one Prefetch call arrive in a single response, in the order they were asked
  // for.
  ASSERT_EQ(log.responses.size(), 1u);
  EXPECT_EQ(log.responses[0], "3 ctx " + AppRange("k", "n").ToString() + "[" + S("m").ToString() + "=" +
                                  S("three-m").ToString() + ",]" + Tuple().ToString() + " " +
                                  AppRange("x", "z").ToString() + "[]" + Tuple().ToString());
  // Prefetched data is served without asking the hub again.
  const size_t asked = asked_.size();
  EXPECT_EQ(Read("k", "n", 3), HubView("k", "n", 3));
  EXPECT_EQ(asked_.size(), asked);

  // Live prefetches pass with the caller's ranges.
  std::vector<BoxedRange> liveWanted{AppRange("a", "c")};
  context->Prefetch(liveWanted, kNoSnapshotId, PrefetchContext());
  EXPECT_TRUE(cache_->Holds(AppRange("a", "c")));
  EXPECT_TRUE(context->IsRangeCached(AppRange("a", "c"), kNoSnapshotId));
}

/// A plain prefetcher as applications write them: on each query of a
/// snapshot it asks for the next range of the same snapshot.
class ReadAheadPrefetcher final : public CachePrefetcher {
 public:
  void PrepareRequest(const KeyRangeQuery& query) override {
    queries.push_back(query.ToString() + " " + std::to_string(query.snapshotId));
    if (query.snapshotId == kNoSnapshotId || prefetched) {
      return;
    }
    // Set before the call, so that a query caused by the prefetch itself would return at the check
    // above instead of starting another one.
    prefetched = true;
    GetContext()->Prefetch({TupleRange(S("k").GetRange(), S("n").GetRange())}, query.snapshotId, PrefetchContext());
  }
  void PostprocessResponse(PrefetchContext, uint32_t snapshotId, const std::vector<ProcDataSet>& sets) override {
    std::string text = std::to_string(snapshotId);
    for (const ProcDataSet& set : sets) {
      text += " " + set.range.ToString() + "[";
      // Reads from the current position without rewinding, so the iterator has to arrive at its
      // start for m to be noted.
      for (; set.iterator->IsValid(); set.iterator->MoveNext()) {
        text += set.iterator->GetKey().ToString() + ",";
      }
      text += "]";
    }
    responses.push_back(text);
  }

  bool prefetched = false;
  std::vector<std::string> queries;
  std::vector<std::string> responses;
};

TEST_F(ClientSnapshotTest, APlainPrefetcherOnTheStoreReadsAheadWithinTheSnapshot) {
  hub_[3] = {{"a", "three-a"}, {"m", "three-m"}};
  RegisterHubBuilder();
  auto owned = std::make_unique<ReadAheadPrefetcher>();
  // The store takes ownership in the registration below; the plain pointer is kept to read the
  // notes and stays usable as long as the store keeps the prefetcher.
  ReadAheadPrefetcher* prefetcher = owned.get();
  meta_->Store().RegisterCachePrefetcher(std::move(owned));

  EXPECT_EQ(Read("a", "b", 3), HubView("a", "b", 3));
  // The read gives one query, and the read-ahead for [k, n] that it starts does not come back as a
  // second one.
  ASSERT_EQ(prefetcher->queries.size(), 1u);
  EXPECT_EQ(prefetcher->queries[0], TupleRange(S("a").GetRange(), S("b").GetRange()).ToString() + " 3");
  ASSERT_EQ(prefetcher->responses.size(), 1u);
  EXPECT_EQ(prefetcher->responses[0],
            "3 " + TupleRange(S("k").GetRange(), S("n").GetRange()).ToString() + "[" + S("m").ToString() + ",]");
  EXPECT_TRUE(cache_->Holds(ViewRange(3, "k", "n")));
  EXPECT_EQ(prefetcher->GetContext()->IsRangeCached(TupleRange(S("k").GetRange(), S("n").GetRange()), 3), 1u);
  const size_t asked = asked_.size();
  EXPECT_EQ(Read("k", "n", 3), HubView("k", "n", 3));
  // The later read of [k, n] is served from what was read ahead, so the number of hub requests
  // stays the same.
  EXPECT_EQ(asked_.size(), asked);
}

}  // namespace
}  // namespace SnapshotTest
