// The shared snapshot stage on a real chain (procedure, view and index stages
// on the persistent adapter over LMDB): reads of a snapshot through its view
// key space, the list and its chains, observers, wrapped indexes and
// procedures, refused operations, and the batched removal of a snapshot's
// copies.
#include "MetaStore/MetaStoreSnapshot/MetaStoreSnapshot.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Actors/MethodCallMessage.h"
#include "CallableTestSupport.h"
#include "Common/Exceptions.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "LogCapture.h"
#include "MetaStore/Common/SnapshotKeys.h"
#include "MetaStore/Interface/MetaStoreProcContext.h"
#include "MetaStore/MetaStore/StageProcHost.h"
#include "MetaStore/MetaStoreSnapshot/SnapshotStageAdapters.h"
#include "ThrownBy.h"
#include "unit/MetaStoreSnapshot/SnapshotTestSupport.h"

namespace SnapshotTest {
namespace {

// The key is a one-element tuple in the App index, so Unbox().Get(0) gives the text back. The
// index builders and the key filters below rely on that shape.
BoxedKey App(const std::string& key) { return BoxedKey(BoxedIndex::App, S(key)); }
BoxedValue Val(const std::string& value) { return BoxedValue(S(value)); }

/// The shared stage with its protected operations open to the tests.
class ExposedStage final : public MetaStoreSnapshot {
 public:
  ExposedStage(const Logger& parent, std::unique_ptr<SnapshotConfigBase> config, const Params& params)
      : MetaStoreSnapshot(parent, std::move(config), params, 0) {}
  using MetaStoreSnapshot::AddSnapshot;
  using MetaStoreSnapshot::DeleteSnapshotKeys;
  using MetaStoreSnapshot::GetSnapshotChain;
  using MetaStoreSnapshot::GetSnapshotIds;
  using MetaStoreSnapshot::GetSnapshotVersion;
  using MetaStoreSnapshot::NotifyObservers;
  using MetaStoreSnapshot::ReadSnapshotList;
  using MetaStoreSnapshot::RemoveSnapshot;
  using MetaStoreSnapshot::UpdateSnapshot;
};

// The version holds a single entry for node 0, so records differ in age only by `counter`. All
// other fields keep their defaults, which lets the tests compare whole records with ==.
SnapshotInfo Record(uint32_t id, uint64_t counter) {
  SnapshotInfo info;
  info.id = id;
  info.state = static_cast<uint8_t>(SnapshotState::ACTIVE);
  info.version.Add(Version(0, counter));
  return info;
}

// Only the keys are kept, in stored order. A comparison on this result therefore checks which
// entries exist and how they sort, but not their values.
std::vector<std::string> Texts(const std::vector<BoxedKeyValue>& entries) {
  std::vector<std::string> texts;
  for (const BoxedKeyValue& entry : entries) {
    texts.push_back(entry.GetKey().ToString());
  }
  return texts;
}

// The constructor already builds a store with default parameters. A test that needs others calls
// Build again, which replaces the store and the stage, so anything registered on the earlier stage
// is gone.
class MetaStoreSnapshotTest : public callable_test::SystemFixture {
 protected:
  MetaStoreSnapshotTest() { Build(MetaStoreSnapshot::Params()); }

  void Build(const MetaStoreSnapshot::Params& params) {
    // The build callback reads the parameters through `this`, so they go into a member before the
    // store is made and do not depend on the caller's argument staying alive.
    params_ = params;
    meta_ = std::make_unique<LmdbMetaStore>([this](MetaStore& store, const Logger& parent) {
      AddCoreStages(store, parent);
      // The fixture shares ownership of the stage with the store. Calls made directly on stage_
      // and reads made through the store therefore work on one snapshot list and one set of
      // registered indexes.
      stage_ = std::make_shared<ExposedStage>(parent, std::make_unique<SnapshotConfig>(&store, KelsumVersion(4)),
                                              params_);
      store.AddStage(stage_);
    });
    // Opening comes after the chain is complete, because the snapshot stage loads its stored list
    // at open.
    meta_->Store().Open();
  }

  /// The plain keys of a forward read of [begin, end] at a snapshot.
  std::vector<std::string> ReadKeys(const std::string& begin, const std::string& end, uint32_t snapshotId) {
    // The bounds are named locals so that the tuples behind the query's ranges live through the
    // whole iteration.
    const Tuple b = S(begin), e = S(end);
    auto it = meta_->Store().GetIterator(KeyRangeQuery(TupleRange(b.GetRange(), e.GetRange()), snapshotId));
    std::vector<std::string> keys;
    for (; it->IsValid(); it->MoveNext()) {
      keys.push_back(it->GetKey().ToString() + "=" + it->GetValue().ToString());
    }
    return keys;
  }

  // Runs both phases of a commit on the snapshot stage itself, without going through the store.
  // Prepare must come first, and both phases get the same set, so whatever the first leaves in it
  // reaches the second.
  void CommitThroughStage(MetaStoreUpdates& updates) {
    const std::vector<MetaStoreUpdates*> sets{&updates};
    stage_->PrepareUpdates(sets);
    stage_->CommitUpdates(sets);
  }

  MetaStoreSnapshot::Params params_;
  std::unique_ptr<LmdbMetaStore> meta_;
  // Same object as the one in the store's chain. Build assigns it from inside the store's build
  // callback.
  std::shared_ptr<ExposedStage> stage_;
};

// The view entries are written by hand here, because the shared stage only maps a snapshot read to
// the view key space. It does not work out a snapshot's content from the copies;
// ServerSnapshotTest covers that.
TEST_F(MetaStoreSnapshotTest, ASnapshotIsReadThroughItsViewKeysAndLiveReadsPassUnchanged) {
  meta_->StoreRaw(App("a"), Val("live-a"));
  meta_->StoreRaw(App("b"), Val("live-b"));
  meta_->StoreRaw(MakeSnapshotViewKey(7, App("a")), Val("seven-a"));
  meta_->StoreRaw(MakeSnapshotViewKey(7, App("b")), Val("seven-b"));
  meta_->StoreRaw(MakeSnapshotViewKey(7, App("c")), Val("seven-c"));
  meta_->StoreRaw(MakeSnapshotViewKey(8, App("a")), Val("eight-a"));
  // This copy must stay invisible. A read of snapshot 7 that looked at the physical copies would
  // return copy-a where seven-a is expected.
  meta_->StoreRaw(MakeSnapshotPhysicalKey(7, App("a")), Val("copy-a"));

  const std::string a = S("a").ToString(), b = S("b").ToString();
  // The key c is stored for snapshot 7 as well but lies past the end of the range, so the read
  // must stop at b and not run on through the snapshot's view space.
  EXPECT_EQ(ReadKeys("a", "b", 7),
            (std::vector<std::string>{a + "=" + S("seven-a").ToString(), b + "=" + S("seven-b").ToString()}));
  // With begin equal to end the read still finds one entry, so both bounds are inclusive. The
  // value is that of snapshot 8, although snapshot 7 has the same key.
  EXPECT_EQ(ReadKeys("a", "a", 8), std::vector<std::string>{a + "=" + S("eight-a").ToString()});
  EXPECT_EQ(ReadKeys("a", "b", kNoSnapshotId),
            (std::vector<std::string>{a + "=" + S("live-a").ToString(), b + "=" + S("live-b").ToString()}));
  // Snapshot 9 is neither listed nor has view entries, yet the read is simply empty. The shared
  // stage does not check that a snapshot exists, whereas the server stage throws
  // SnapshotDoesNotExistException.
  EXPECT_TRUE(ReadKeys("a", "z", 9).empty());

  // The stage itself: the view iterator reports the live key and the stored
  // view value; the caller's limits and cursor stay with the caller.
  StageQuery query(BoxedRange(App("b"), App("c")), 7, 1, 1);
  auto iterator = stage_->GetIterator(query);
  ASSERT_TRUE(iterator->IsValid());
  EXPECT_EQ(iterator->GetKey(), App("b"));
  // Both limits of the query are 1, so an iterator that applied them would have ended after b.
  // Reaching c shows that the stage leaves them to its caller.
  iterator->MoveNext();
  EXPECT_EQ(iterator->GetKey(), App("c"));
}

TEST_F(MetaStoreSnapshotTest, ReverseReadsOfASnapshotAreRefused) {
  meta_->StoreRaw(App("a"), Val("live-a"));
  const Thrown thrown = ThrownBy<NotImplementedException>(
      [&] { stage_->GetReverseIterator(StageQuery(BoxedRange(App("a"), App("z")), 7, UINT64_MAX, UINT64_MAX)); });
  EXPECT_EQ(thrown.message, "Reverse iterator not implemented for snapshots!");
  // The exception carries the range in live keys, as the caller gave it, and not the range
  // translated to the view key space.
  EXPECT_EQ(thrown.extras, std::vector<std::string>{BoxedRange(App("a"), App("z")).ToString()});
  auto live =
      stage_->GetReverseIterator(StageQuery(BoxedRange(App("a"), App("z")), kNoSnapshotId, UINT64_MAX, UINT64_MAX));
  // The reverse iterator is placed on the last entry before it is looked at. Here a is the only
  // stored key in the range, so it is also the last.
  live->MoveLast();
  ASSERT_TRUE(live->IsValid());
  EXPECT_EQ(live->GetKey(), App("a"));
}

TEST_F(MetaStoreSnapshotTest, TheListIsOrderedByVersionAndChainsRunToTheNewest) {
  // A second SnapshotConfig writes the records straight to the store, so the stage's list in
  // memory knows nothing of them until it reads the stored list again.
  SnapshotConfig config(&meta_->Store(), KelsumVersion(4));
  // Ids and versions are deliberately out of step: ids 1, 2, 3 have counters 30, 10, 20. Sorting
  // by version gives 2, 3, 1, which neither id order nor write order would produce.
  config.WriteSnapshot(Record(1, 30));
  config.WriteSnapshot(Record(2, 10));
  config.WriteSnapshot(Record(3, 20));
  // Loading happened at open, on an empty store, and happens once.
  stage_->LoadSnapshots();
  EXPECT_TRUE(stage_->GetSnapshots().empty());
  // ReadSnapshotList reads the stored records whenever it is called, unlike LoadSnapshots, which
  // did nothing above because the list had already been loaded at open.
  stage_->ReadSnapshotList();
  EXPECT_EQ(stage_->GetSnapshotIds(), (std::vector<uint32_t>{2, 3, 1}));
  EXPECT_EQ(stage_->GetSnapshotChain(2), (std::vector<uint32_t>{2, 3, 1}));
  // A chain starts at the given snapshot and takes in the newer ones up to the newest. For id 3
  // (counter 20) that leaves out id 2 (counter 10) and keeps id 1 (counter 30).
  EXPECT_EQ(stage_->GetSnapshotChain(3), (std::vector<uint32_t>{3, 1}));
  EXPECT_EQ(stage_->GetSnapshotChain(1), (std::vector<uint32_t>{1}));
  // An unknown id gives an empty chain, while asking for its version throws. Callers of
  // GetSnapshotChain have to handle the empty result themselves.
  EXPECT_TRUE(stage_->GetSnapshotChain(9).empty());
  EXPECT_EQ(stage_->GetSnapshotVersion(3), Version(0, 20));
  const Thrown thrown = ThrownBy<SnapshotDoesNotExistException>([&] { stage_->GetSnapshotVersion(9); });
  EXPECT_EQ(thrown.message, "Snapshot does not exist");

  // The stored list is read at open.
  meta_->Reopen();
  meta_->Store().Open();
  EXPECT_EQ(stage_->GetSnapshotIds(), (std::vector<uint32_t>{2, 3, 1}));
}

// UpdateSnapshot matches records by id: a known id has its record replaced, an unknown one is
// added. Each path writes its own log line, and the counts show that one call never writes both.
TEST_F(MetaStoreSnapshotTest, UpdatingAddsUnknownRecordsAndRemovingReportsDeletedCopies) {
  LogCapture log("MetaStore.Snapshot");
  stage_->AddSnapshot(Record(1, 10));
  SnapshotInfo changed = Record(1, 10);
  changed.label = "renamed";
  stage_->UpdateSnapshot(changed);
  stage_->UpdateSnapshot(Record(5, 50));
  // The renamed record keeps its place ahead of snapshot 5, and there is no second entry for id 1.
  EXPECT_EQ(stage_->GetSnapshots(), (SnapshotList{changed, Record(5, 50)}));
  EXPECT_EQ(log.Count("Snapshot 1 updated"), 1);
  EXPECT_EQ(log.Count("Snapshot 5 added"), 1);
  EXPECT_EQ(log.Count("Snapshot 5 updated"), 0);

  // Removing an id that is not listed does not throw. It returns a default record and leaves the
  // list as it was.
  const SnapshotInfo none = stage_->RemoveSnapshot(uint32_t{9});
  EXPECT_EQ(none, SnapshotInfo());
  EXPECT_EQ(stage_->GetSnapshots().size(), 2u);
  const SnapshotInfo removed = stage_->RemoveSnapshot(uint32_t{1});
  EXPECT_EQ(removed.id, 1u);
  EXPECT_EQ(removed.label, "renamed");
  // The record was ACTIVE in the list. Only the copy handed back is marked DELETED, so a caller
  // can pass it on as the news of the removal.
  EXPECT_EQ(removed.state, static_cast<uint8_t>(SnapshotState::DELETED));
  EXPECT_EQ(stage_->GetSnapshots(), SnapshotList{Record(5, 50)});
  EXPECT_EQ(log.Count("Snapshot 1 removed"), 1);
}

/// Collects what it is told.
struct Listener {
  void OnSnapshotChanged(SnapshotObservable::SnapshotEntry entry) { told.push_back(entry); }
  std::vector<SnapshotObservable::SnapshotEntry> told;
};

// Handlers are compared by their target object and method, not by pointer. That is why newly made
// handlers on `first` count as duplicates when registering and as matches when deregistering.
TEST_F(MetaStoreSnapshotTest, ObserversAreKeptOnceAndToldInOrder) {
  stage_->AddSnapshot(Record(1, 10));
  stage_->AddSnapshot(Record(2, 20));
  Listener first, second;
  using Handler = ExternalMethodEventHandler<Listener, SnapshotObservable::SnapshotEntry>;
  auto handler = std::make_shared<Handler>(&first, &Listener::OnSnapshotChanged);
  // Registration returns the snapshots present at that moment, so an observer that joins late
  // starts from the full list and needs only the later news.
  const auto entries = stage_->RegisterSnapshotHandler(handler);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (SnapshotObservable::SnapshotEntry{Record(1, 10), true}));
  EXPECT_EQ(entries[1].info.id, 2u);
  // Registering the same target again still returns the list but adds no second handler; otherwise
  // `first` would be told twice below.
  EXPECT_EQ(stage_->RegisterSnapshotHandler(std::make_shared<Handler>(&first, &Listener::OnSnapshotChanged)).size(),
            2u);
  stage_->RegisterSnapshotHandler(std::make_shared<Handler>(&second, &Listener::OnSnapshotChanged));

  // Snapshot 3 was never added to the stage. NotifyObservers passes on the entry it is given
  // without looking it up in the list.
  const SnapshotObservable::SnapshotEntry news{Record(3, 30), false};
  stage_->NotifyObservers(news);
  EXPECT_EQ(first.told, std::vector<SnapshotObservable::SnapshotEntry>{news});
  EXPECT_EQ(second.told, std::vector<SnapshotObservable::SnapshotEntry>{news});

  stage_->DeregisterSnapshotHandler(std::make_shared<Handler>(&first, &Listener::OnSnapshotChanged));
  // Deregistering a handler that is already gone is accepted without an error.
  stage_->DeregisterSnapshotHandler(std::make_shared<Handler>(&first, &Listener::OnSnapshotChanged));
  stage_->NotifyObservers(news);
  // One entry for `first` and two for `second`: the later notification reached only the handler
  // that was still registered.
  EXPECT_EQ(first.told.size(), 1u);
  EXPECT_EQ(second.told.size(), 2u);
}

/// An index over App keys starting with "k": entry ("idx", value) -> key,
/// its own key space the keys beginning with "idx".
StageIndexBuilder ValueIndex() {
  StageIndexBuilder builder;
  // keyFilter recognises the index's own entries, the App keys whose first element is "idx". The
  // IsIndexRange checks below rest on it.
  builder.keyFilter = [](const ConstBoxedKey& key) {
    return key.GetIndexId() == BoxedIndex::App && key.Unbox().Get(0).TextAsString() == "idx";
  };
  // Returning an empty BoxedKeyValue means that the record has no index entry. For k1 with value
  // v1 the result is the key ("idx", "v1") with the value ("k1").
  builder.entryBuilder = [](const ConstBoxedKey& key, const ConstBoxedValue& value) -> BoxedKeyValue {
    const std::string text = key.Unbox().Get(0).TextAsString();
    // rfind with position 0 can match only at the start of the text, so this is a prefix test.
    // Index entries begin with "idx" and therefore never produce entries of their own.
    if (text.rfind("k", 0) != 0) {
      return BoxedKeyValue();
    }
    Tuple indexKey = S("idx");
    indexKey.Append(TupleElement(value.Unbox().Get(0).TextAsString()));
    return BoxedKeyValue(BoxedKey(BoxedIndex::App, indexKey), BoxedValue(key.Unbox()));
  };
  return builder;
}

// Must build the same tuple as the entryBuilder in ValueIndex, since the tests compare stored
// index entries with keys made here.
BoxedKey IndexKey(const std::string& value) {
  Tuple key = S("idx");
  key.Append(TupleElement(value));
  return BoxedKey(BoxedIndex::App, key);
}

TEST_F(MetaStoreSnapshotTest, IndexesKeepTheEntriesOfCopiesInTheirSnapshotSpace) {
  MetaStoreSnapshot::Params params;
  // Snapshots keep everything but the index entry of "v-skip".
  params.snapshotKeyFilter = [](const ConstBoxedKey& key, const ConstBoxedValue&) {
    // The comparison is with a plain App key, so the filter works only if the stage passes it the
    // live form of a key. The entry missing for k2 of snapshot 7 confirms that it does.
    return key != IndexKey("v-skip");
  };
  // The filter is part of the stage's parameters, so the store is built anew. The indexes must be
  // registered after this point, on the new stage.
  Build(params);
  stage_->RegisterIndex(ValueIndex());
  // An index kept outside the App space: copies have no place for it.
  StageIndexBuilder elsewhere;
  elsewhere.keyFilter = [](const ConstBoxedKey& key) { return key.GetIndexId() == 50; };
  elsewhere.entryBuilder = [](const ConstBoxedKey& key, const ConstBoxedValue&) -> BoxedKeyValue {
    // Each live App record gets an entry in index 50. If a copy were handed over in its live form,
    // this index would gain an entry for it too.
    if (key.GetIndexId() != BoxedIndex::App) {
      return BoxedKeyValue();
    }
    return BoxedKeyValue(BoxedKey(50, key.Unbox()), BoxedValue(S("x")));
  };
  stage_->RegisterIndex(elsewhere);

  MetaStoreUpdates updates;
  // The five puts cover one case each: a copy with an index entry, a copy whose entry is filtered
  // out, a view entry, a copy that the index ignores, and a live record.
  updates.AddPut(MakeSnapshotPhysicalKey(7, App("k1")), Val("v1"));
  updates.AddPut(MakeSnapshotPhysicalKey(7, App("k2")), Val("v-skip"));
  updates.AddPut(MakeSnapshotViewKey(8, App("k3")), Val("v3"));
  updates.AddPut(MakeSnapshotPhysicalKey(7, App("other")), Val("v4"));
  updates.AddPut(App("k9"), Val("v9"));
  CommitThroughStage(updates);

  // "idx" sorts before "k1", so the index copy comes first within snapshot 7. k2 itself is stored,
  // but it has no index entry because the filter refused ("idx", "v-skip").
  EXPECT_EQ(
      Texts(meta_->StoredIndex(BoxedIndex::SnapPhys)),
      (std::vector<std::string>{
          MakeSnapshotPhysicalKey(7, IndexKey("v1")).ToString(), MakeSnapshotPhysicalKey(7, App("k1")).ToString(),
          MakeSnapshotPhysicalKey(7, App("k2")).ToString(), MakeSnapshotPhysicalKey(7, App("other")).ToString()}));
  // Entries follow their source into its key space: the index entry of a view record is written as
  // a view entry of snapshot 8, not among the physical copies.
  EXPECT_EQ(Texts(meta_->StoredIndex(BoxedIndex::SnapView)),
            (std::vector<std::string>{MakeSnapshotViewKey(8, IndexKey("v3")).ToString(),
                                      MakeSnapshotViewKey(8, App("k3")).ToString()}));
  EXPECT_EQ(Texts(meta_->StoredIndex(BoxedIndex::App)),
            (std::vector<std::string>{IndexKey("v9").ToString(), App("k9").ToString()}));
  // Only k9 appears. The copies add nothing here, and neither does the live ("idx", "v9") entry,
  // so entries built by one index are not indexed by another.
  EXPECT_EQ(Texts(meta_->StoredIndex(50)), std::vector<std::string>{BoxedKey(50, S("k9")).ToString()});
  // A copy of an index entry is index data; the copy of a record is not.
  EXPECT_TRUE(stage_->IsIndexRange(BoxedRange::Prefix(MakeSnapshotPhysicalKey(7, IndexKey("v1")))));
  EXPECT_FALSE(stage_->IsIndexRange(BoxedRange::Prefix(MakeSnapshotPhysicalKey(7, App("other")))));
}

TEST_F(MetaStoreSnapshotTest, ProcedureResultsOfASnapshotComeBackInLiveKeysForLocalCallsOnly) {
  // The procedure answers what a snapshot-7 reader of its own gives it.
  stage_->RegisterProcedure("read7", [](StageProcContext* context, const ProcParams&) {
    std::vector<BoxedKeyValue> entries;
    entries.emplace_back(App("a"), Val("va"));
    entries.emplace_back(App("b"), Val("vb"));
    auto source = std::make_unique<StagePersistentIterator>(std::move(entries),
                                                            StagePersistentIterator::Limits{UINT64_MAX, UINT64_MAX});
    // A tagged copy: an iterator of snapshot 7.
    struct Tagged final : StageIterator {
      // The wrapper borrows the inner iterator, which `source` owns. Both end with the procedure,
      // yet the test reads the result afterwards, so the result must not depend on either of them.
      explicit Tagged(StageIterator* inner) : inner(inner) {}
      bool IsValid() override { return inner->IsValid(); }
      bool HasMore() override { return false; }
      bool IsOffline() override { return false; }
      ConstBoxedKey GetKey() const override { return inner->GetKey(); }
      ConstBoxedValue GetValue() const override { return inner->GetValue(); }
      void MoveFirst() override { inner->MoveFirst(); }
      void MoveNext() override { inner->MoveNext(); }
      // The tag is how the stage learns which snapshot the entries belong to. Nothing else that
      // the procedure hands over names snapshot 7.
      uint32_t GetTag() override { return 7; }
      void SetMarked(bool) override {}
      StageIterator* inner;
    } tagged(source.get());
    context->AddFetchResult(BoxedRange(App("a"), App("c")), App("a"), tagged, false, true);
  });

  // With ProcOrigin::Store as the origin, the range and the entries come back in live keys, ready
  // for a caller that knows nothing of snapshot key spaces.
  StageProcResult local = stage_->InvokeProc(ProcParams("read7"), ProcOrigin::Store);
  ASSERT_EQ(local.results.size(), 1u);
  EXPECT_EQ(local.results[0].GetRange(), BoxedRange(App("a"), App("c")));
  StageIterator* entries = local.results[0].GetIterator();
  ASSERT_TRUE(entries->IsValid());
  EXPECT_EQ(entries->GetKey(), App("a"));
  entries->MoveNext();
  EXPECT_EQ(entries->GetKey(), App("b"));
  EXPECT_EQ(entries->GetValue(), Val("vb"));

  StageProcResult remote = stage_->InvokeProc(ProcParams("read7"), ProcOrigin::ClientSynchronizer);
  ASSERT_EQ(remote.results.size(), 1u);
  // For the synchroniser's client the keys stay in the view space of snapshot 7, so the result
  // still says which snapshot it belongs to.
  EXPECT_EQ(remote.results[0].GetRange().GetBegin(), MakeSnapshotViewKey(7, App("a")));

  // And through the store, as its callers run procedures.
  MetaStoreProcResult plain = meta_->Store().InvokeProc(ProcParams("read7"));
  ASSERT_EQ(plain.dataSets.size(), 1u);
  // The store goes one step further than the stage and strips the index id, so its callers see the
  // plain tuple ("a").
  EXPECT_EQ(ConstTuple(plain.dataSets[0].range.start.GetRange()).ToString(), S("a").ToString());
  ASSERT_TRUE(plain.dataSets[0].iterator->IsValid());
  EXPECT_EQ(plain.dataSets[0].iterator->GetKey().ToString(), S("a").ToString());
}

TEST_F(MetaStoreSnapshotTest, DroppingSnapshottedKeysIsRefused) {
  MetaStoreSnapshot::Params params;
  params.snapshotKeyFilter = [](const ConstBoxedKey& key, const ConstBoxedValue&) {
    // Keys beginning with "s" take part in snapshots and other keys do not. The test needs one key
    // of each kind.
    return key.Unbox().Get(0).TextAsString().rfind("s", 0) == 0;
  };
  Build(params);
  meta_->StoreRaw(App("s1"), Val("v"));
  meta_->StoreRaw(App("t1"), Val("v"));
  const Thrown thrown = ThrownBy<NotImplementedException>([&] {
    stage_->DropKeys(StageQuery(BoxedRange(App("s0"), App("s9")), kNoSnapshotId, UINT64_MAX, UINT64_MAX));
  });
  EXPECT_EQ(thrown.message, "DropKeys for snapshotted keys is not implemented");
  // The range t0 to t9 holds only t1, which the filter leaves out of snapshots, so the drop goes
  // through. That s1 is still stored afterwards also shows that the refused call removed nothing.
  stage_->DropKeys(StageQuery(BoxedRange(App("t0"), App("t9")), kNoSnapshotId, UINT64_MAX, UINT64_MAX));
  EXPECT_EQ(Texts(meta_->StoredIndex(BoxedIndex::App)), std::vector<std::string>{App("s1").ToString()});
}

TEST_F(MetaStoreSnapshotTest, RegisteringAProcedureNeedsAProcedureStageBelow) {
  // AddCoreStages is left out, so no procedure stage lies under the snapshot stage. The store
  // still opens, and the gap shows only when a procedure is registered.
  LmdbMetaStore bare([](MetaStore& store, const Logger& parent) {
    store.AddStage(std::make_shared<ExposedStage>(parent, std::make_unique<SnapshotConfig>(&store, KelsumVersion(4)),
                                                  MetaStoreSnapshot::Params()));
  });
  bare.Store().Open();
  const Thrown thrown = ThrownBy<InvalidStateException>(
      [&] { bare.Store().RegisterProcedure("p", [](MetaStoreProcContext*, const ProcParams&) {}); });
  EXPECT_EQ(thrown.message, "No StageProcControl under snapshots!");
}

class DeleteSnapshotKeysTest : public MetaStoreSnapshotTest {
 protected:
  void SetUp() override {
    MetaStoreSnapshot::Params params;
    // With five copies in snapshot 7, a batch size of 2 gives two full batches and a last one of a
    // single copy, so both ways of ending a batch are used.
    params.transformBatchSize = 2;
    Build(params);
    stage_->RegisterIndex(ValueIndex());
    MetaStoreUpdates updates;
    // Only k1 matches the index, so snapshot 7 gets five copies and one index copy. With the copy
    // of snapshot 8 that makes the seven entries asserted below.
    for (const char* key : {"k1", "x2", "x3", "x4", "x5"}) {
      updates.AddPut(MakeSnapshotPhysicalKey(7, App(key)), Val(std::string("v-") + key));
    }
    // These two must survive: the copy of another snapshot and the live record lie outside what
    // deleting snapshot 7 may touch.
    updates.AddPut(MakeSnapshotPhysicalKey(8, App("x1")), Val("eight"));
    updates.AddPut(App("x1"), Val("live"));
    // The commit goes through the stage and not through StoreRaw, because the stage's commit is
    // what creates the index copy of k1.
    CommitThroughStage(updates);
    // The index copy of k1 is there too.
    ASSERT_EQ(meta_->StoredIndex(BoxedIndex::SnapPhys).size(), 7u);
  }

  std::vector<std::string> seen_;
  std::vector<uint64_t> pendingWhenSeen_;
  int batches_ = 0;

  void Delete(uint32_t id) {
    stage_->DeleteSnapshotKeys(
        id,
        [this](MetaStoreUpdates* batch, const BoxedKeyValue& copy) {
          seen_.push_back(copy.GetKey().ToString());
          // The count is taken before the copy's own removal joins the batch: k1 sees 0 and x2
          // sees 1, then the batch is committed and x3 sees 0 again. The index copy of k1 is not
          // in that count, or x2 would see 2.
          pendingWhenSeen_.push_back(batch->GetCount());
        },
        [this] { ++batches_; });
  }
};

TEST_F(DeleteSnapshotKeysTest, CopiesGoInBatchesAndIndexCopiesGoWithTheirSource) {
  // The deletion yields between batches, which is possible only inside a resumable actor.
  RunInActor([this] { Delete(7); });
  // The index copy of k1 is never passed to the callback, although it sorts first in the snapshot.
  // It is removed along with k1, whose removal the stage's index handling follows.
  EXPECT_EQ(seen_,
            (std::vector<std::string>{
                MakeSnapshotPhysicalKey(7, App("k1")).ToString(), MakeSnapshotPhysicalKey(7, App("x2")).ToString(),
                MakeSnapshotPhysicalKey(7, App("x3")).ToString(), MakeSnapshotPhysicalKey(7, App("x4")).ToString(),
                MakeSnapshotPhysicalKey(7, App("x5")).ToString()}));
  // Batches of 2, 2 and 1.
  EXPECT_EQ(pendingWhenSeen_, (std::vector<uint64_t>{0, 1, 0, 1, 0}));
  EXPECT_EQ(batches_, 3);
  EXPECT_EQ(Texts(meta_->StoredIndex(BoxedIndex::SnapPhys)),
            std::vector<std::string>{MakeSnapshotPhysicalKey(8, App("x1")).ToString()});
  EXPECT_EQ(Texts(meta_->StoredIndex(BoxedIndex::App)), std::vector<std::string>{App("x1").ToString()});
}

TEST_F(DeleteSnapshotKeysTest, ASnapshotWithoutCopiesCommitsNothing) {
  Delete(9);  // no batch is committed, so no actor is needed
  EXPECT_TRUE(seen_.empty());
  // An empty batch is neither committed nor reported, so the second callback can be taken as proof
  // that something was removed.
  EXPECT_EQ(batches_, 0);
  EXPECT_EQ(meta_->StoredIndex(BoxedIndex::SnapPhys).size(), 7u);
}

TEST_F(DeleteSnapshotKeysTest, AFailureLeavesTheCommittedBatchesAndARetryFinishes) {
  // Outside an actor the yield after the first full batch fails.
  const Thrown thrown = ThrownBy<InternalErrorException>([&] { Delete(7); });
  EXPECT_EQ(thrown.message, "Async/Await call outside the context of a resumable actor.");
  // The failure comes after the commit and after its callback: k1 and x2 are gone and reported,
  // and only then does the yield throw.
  EXPECT_EQ(batches_, 1);
  EXPECT_EQ(meta_->StoredIndex(BoxedIndex::SnapPhys).size(), 4u);  // k1 with its index copy, x2 gone
  // The retry needs no record of how far the first run came. It reads the copies that are still
  // there, here x3, x4 and x5.
  RunInActor([this] { Delete(7); });
  EXPECT_EQ(Texts(meta_->StoredIndex(BoxedIndex::SnapPhys)),
            std::vector<std::string>{MakeSnapshotPhysicalKey(8, App("x1")).ToString()});
}

}  // namespace
}  // namespace SnapshotTest
