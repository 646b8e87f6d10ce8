// The hub's store as the builder assembles it: the stages in their fixed
// order with the parameters each takes, and the whole chain working over a
// real LMDB file (stamping, snapshots with copy-on-write, reopening, the
// set-up's GC filters, the figures the store gathers from its stages).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include <Poco/Logger.h>

#include "Common/Exceptions.h"
#include "Common/Tuple/ConstKeyValue.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Tuple/TupleElement.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "MetaStore/Common/MetaStoreUpdates.h"
#include "MetaStore/Common/StageRecords.h"
#include "MetaStore/Interface/SnapshotKeyListener.h"
#include "MetaStore/Common/BoxedKeyValue.h"
#include "MetaStore/Common/ConstBoxedValue.h"
#include "MetaStore/Common/SnapshotKeys.h"
#include "MetaStore/MetaStore/MetaStore.h"
#include "MetaStore/MetaStore/MetaStoreAdapter.h"
#include "MetaStore/MetaStore/MetaStoreIndex.h"
#include "MetaStore/MetaStore/MetaStorePartialValues.h"
#include "MetaStore/MetaStore/MetaStoreProcedure.h"
#include "MetaStore/MetaStore/MetaStoreView.h"
#include "MetaStore/MetaStore/ServerMetaStoreVersion.h"
#include "MetaStore/MetaStoreBuilder/MetaStoreBuilder.h"
#include "MetaStore/MetaStoreSnapshot/ServerSnapshot.h"
#include "MetaStore/MetaStoreSynchronizer/ServerSynchronizer.h"
#include "TempDir.h"
#include "ThrownBy.h"

namespace {

// HubStoreTest opens an LMDB file in a fresh directory for each test, and Build() turns params_
// into a store, so a test changes params_ before Build() and calls Open() before it writes.
// Write(), Erase() and Read() go through the whole store, while Chain() and FindStageInterface()
// reach single stages. The RecordingBuilder tests work one level lower, calling BuildServerStages
// on a store of their own. The tests outside the fixture check how plain filters and ranges are
// turned into their boxed forms.
constexpr NodeId kHub = 0;

Tuple Plain(const std::string& text) {
  Tuple tuple;
  tuple.Append(TupleElement(text));
  return tuple;
}

TupleRange PlainRange(const Tuple& begin, const Tuple& end) { return TupleRange(begin.GetRange(), end.GetRange()); }

// Min and Max bound the keys whatever their type, so a scan over this range also meets records
// whose keys are not strings; callers that want only the test's data have to skip those.
TupleRange Everything() {
  Tuple begin;
  begin.Append(TupleElement::Min());
  Tuple end;
  end.Append(TupleElement::Max());
  return PlainRange(begin, end);
}

std::string LoggerName(const MetaStoreStage& stage) { return stage.GetLogger().name(); }

/// The stages of a store, top first.
std::vector<MetaStoreStage*> Chain(const MetaStore& store) {
  std::vector<MetaStoreStage*> stages;
  // Every stage is a MetaStoreStage, so the lookup yields the topmost one, and GetLowerStage()
  // leads down until the adapter, at the bottom, returns null. The walk relies on the links, so a
  // store assembled by hand needs LinkStages() first.
  for (MetaStoreStage* stage = store.FindStageInterface<MetaStoreStage>(); stage != nullptr;
       stage = stage->GetLowerStage()) {
    stages.push_back(stage);
  }
  return stages;
}

class HubStoreTest : public ::testing::Test {
 protected:
  HubStoreTest() { OpenLmdb(); }
  // The store goes before the file it works on. params_.keyStore still shares the LMDB object
  // after lmdb_.reset(), so that object lives until params_ is destroyed, which is still before
  // dir_ because members go in reverse order.
  ~HubStoreTest() override {
    store_.reset();
    lmdb_.reset();
  }

  void OpenLmdb() {
    lmdb_ = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags,
                                        nullptr);
    lmdb_->Open(dir_.Path() / "meta", PersistentKeyStore::ResourcePolicy::Keep);
    // params_ has to follow lmdb_ on each call; otherwise the next Build() after a Rebuild() would
    // be given the closed store.
    params_.keyStore = lmdb_;
    params_.nodeId = kHub;
  }

  // Returns the store unopened, so a test can look at the bare chain; the caller calls Open()
  // before reading or writing. A second call destroys the earlier store, and with it any reference
  // or stage pointer taken from it.
  MetaStore& Build() {
    store_ = CreateServerMetaStore(params_);
    return *store_;
  }

  /// Closes the store and its file and opens both again.
  MetaStore& Rebuild() {
    store_.reset();
    // The explicit Close() is needed because params_.keyStore still shares the object. Resetting
    // lmdb_ alone would leave the file open while OpenLmdb() opens it a second time, since params_
    // is updated only after that.
    lmdb_->Close();
    lmdb_.reset();
    OpenLmdb();
    Build().Open();
    return *store_;
  }

  // All entries go into one batch and one commit, so one call counts as one local update in the
  // store's figures, however many keys it carries.
  void Write(const std::vector<std::pair<std::string, std::string>>& entries) {
    auto batch = store_->CreateWriteBatch();
    for (const auto& [key, value] : entries) {
      batch->Put(Plain(key), Plain(value));
    }
    store_->Commit(batch);
  }

  void Erase(const std::string& key) {
    auto batch = store_->CreateWriteBatch();
    batch->Delete(Plain(key));
    store_->Commit(batch);
  }

  /// "key=value" of every live key of the snapshot (kNoSnapshotId: live).
  std::vector<std::string> Read(uint32_t snapshotId = kNoSnapshotId) {
    std::vector<std::string> entries;
    auto iterator = store_->GetIterator(KeyRangeQuery(Everything(), snapshotId));
    for (; iterator->IsValid(); iterator->MoveNext()) {
      const ConstTuple key = iterator->GetKey();
      // The snapshot records live beside the data; the tests follow the
      // string keys.
      if (key.Get(0).GetType() != TupleElementType::String) {
        continue;
      }
      // An empty value has no first element to print, and such a key does not count as live.
      if (iterator->GetValue().Size() == 0) {
        continue;
      }
      entries.push_back(key.Get(0).TextAsString() + "=" + iterator->GetValue().Get(0).TextAsString());
    }
    return entries;
  }

  TempDir dir_;
  MetaStoreParams params_;
  std::shared_ptr<LMDBStore> lmdb_;
  std::unique_ptr<MetaStore> store_;
};

TEST_F(HubStoreTest, TheChainHoldsTheHubsStagesInTheirOrderTopFirst) {
  const std::vector<MetaStoreStage*> chain = Chain(Build());
  // (type, logger name) from the top.
  const std::vector<std::pair<std::type_index, std::string>> expected = {
      {typeid(MetaStorePartialValues), "MetaStore.PartialValues"},
      {typeid(ServerMetaStoreVersion), "MetaStore.Version"},
      {typeid(ServerSynchronizer), "MetaStore.ServerSynchronizer"},
      {typeid(ServerSnapshot), "MetaStore.Snapshot"},
      {typeid(MetaStoreProcedure), "MetaStore.Procedure"},
      {typeid(MetaStoreView), "MetaStore.View"},
      {typeid(MetaStoreIndex), "MetaStore.Index"},
      {typeid(MetaStoreAdapter), "MetaStore.Adapter"},
  };
  ASSERT_EQ(chain.size(), expected.size());
  for (size_t i = 0; i < chain.size(); ++i) {
    // typeid on the dereferenced pointer gives the stage's dynamic type, so the exact class is
    // compared and a subclass in its place would fail. The printed position counts from 1:
    // chain[2] is position 3.
    EXPECT_EQ(std::type_index(typeid(*chain[i])), expected[i].first) << "position " << i + 1;
    EXPECT_EQ(LoggerName(*chain[i]), expected[i].second) << "position " << i + 1;
    // Linked both ways, every stage to this store.
    EXPECT_EQ(chain[i]->GetOwner(), store_.get());
    EXPECT_EQ(chain[i]->GetUpperStage(), i == 0 ? nullptr : chain[i - 1]);
  }
}

TEST_F(HubStoreTest, TheStageFlagAndTheWriteOnlyRangesReachTheStagesThatTakeThem) {
  struct Case {
    bool stageFlag;
    int expectedFlag;
  };
  // Each pass builds a new store from the changed params_, so the chain has to be fetched again;
  // the pointers of the first pass are gone by the second.
  for (const Case& c : {Case{false, 0}, Case{true, 1}}) {
    SCOPED_TRACE(c.stageFlag);
    params_.stageFlag = c.stageFlag;
    params_.writeOnlyRanges = {PlainRange(Plain("m"), Plain("p"))};
    const std::vector<MetaStoreStage*> chain = Chain(Build());
    ASSERT_EQ(chain.size(), 8u);
    // Adapter, snapshot, synchroniser and version take the flag; the others
    // are built without.
    const std::vector<int> flags = {0, c.expectedFlag, c.expectedFlag, c.expectedFlag, 0, 0, 0, c.expectedFlag};
    for (size_t i = 0; i < chain.size(); ++i) {
      EXPECT_EQ(chain[i]->GetStageFlag(), flags[i]) << "position " << i + 1;
    }
    // The plain ranges arrive boxed into App, bounds included.
    auto* synchronizer = dynamic_cast<ServerSynchronizer*>(chain[2]);
    ASSERT_NE(synchronizer, nullptr);
    EXPECT_TRUE(synchronizer->IsUnsynced(BoxedKey(BoxedIndex::App, Plain("m"))));
    EXPECT_TRUE(synchronizer->IsUnsynced(BoxedKey(BoxedIndex::App, Plain("o"))));
    // "q" lies past the end "p". The next check takes "o", which is inside the range by its text
    // but sits in another index, so a range boxed into App must not match it.
    EXPECT_FALSE(synchronizer->IsUnsynced(BoxedKey(BoxedIndex::App, Plain("q"))));
    EXPECT_FALSE(synchronizer->IsUnsynced(BoxedKey(BoxedIndex::SyncTimeIndex, Plain("o"))));
  }
}

TEST_F(HubStoreTest, OverLmdbItStampsCommitsAndKeepsSnapshotsAcrossAReopen) {
  MetaStore& store = Build();
  store.Open();
  Write({{"a", "1"}, {"b", "1"}});
  // Stamped with the hub's sync time on the way down.
  const BoxedKey a(BoxedIndex::App, Plain("a"));
  // A range from the key to itself selects just that entry. Reading from the LMDB store, beneath
  // all stages, shows the value as stored, with the stamp still in its second element.
  auto raw = lmdb_->GetIterator(KeyRange(a.GetBoxedTuple().GetRange(), a.GetBoxedTuple().GetRange()), nullptr);
  ASSERT_TRUE(raw->IsValid());
  const std::optional<Version> stamped = ConstBoxedValue::Parse(ConstTuple(raw->Value())).GetSecondElement();
  ASSERT_TRUE(stamped.has_value());
  EXPECT_EQ(stamped->GetNodeId(), kHub);
  EXPECT_GT(stamped->GetCounter(), 0u);
  raw.reset();

  // The blanks around the label are trimmed before it is stored, so the next check expects
  // "before".
  const SnapshotList created = store.CreateSnapshot("  before  ");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].label, "before");
  const uint32_t snapshot = created[0].id;
  Write({{"a", "2"}, {"c", "1"}});
  // A second change to the same key after the snapshot. The copy made by the first change holds
  // "1" and has to stay; copying again would put "2" in its place.
  Write({{"a", "3"}});
  Erase("b");

  EXPECT_EQ(Read(), (std::vector<std::string>{"a=3", "c=1"}));
  // "c" was first written after the snapshot, so it is absent here, while the erased "b" is still
  // seen with its old value.
  EXPECT_EQ(Read(snapshot), (std::vector<std::string>{"a=1", "b=1"}));
  // One copy per key changed after the snapshot, holding the value it saw.
  auto copies = store.GetPhysicalSnapshotIterator(KeyRangeQuery(Everything(), snapshot));
  std::vector<std::string> copied;
  for (; copies->IsValid(); copies->MoveNext()) {
    if (copies->GetKey().Get(0).GetType() != TupleElementType::String) {
      continue;
    }
    copied.push_back(copies->GetKey().Get(0).TextAsString() + "=" + copies->GetValue().Get(0).TextAsString());
  }
  EXPECT_EQ(copied, (std::vector<std::string>{"a=1", "b=1"}));

  // Rebuild() destroys the object that store refers to, so from here on only reopened may be used.
  // The snapshot list and the copies now have to come from the file.
  MetaStore& reopened = Rebuild();
  ASSERT_EQ(reopened.ListSnapshots().size(), 1u);
  EXPECT_EQ(Read(), (std::vector<std::string>{"a=3", "c=1"}));
  EXPECT_EQ(Read(snapshot), (std::vector<std::string>{"a=1", "b=1"}));
  // The oldest snapshot's copies go with it; live data stays.
  EXPECT_TRUE(reopened.DeleteSnapshot(snapshot).empty());
  EXPECT_EQ(Read(), (std::vector<std::string>{"a=3", "c=1"}));
  // The physical iterator looks at the copies themselves, so finding nothing shows that "a=1" and
  // "b=1" were removed and not merely hidden along with the snapshot.
  auto left = reopened.GetPhysicalSnapshotIterator(KeyRangeQuery(Everything(), snapshot));
  EXPECT_FALSE(left->IsValid());
}

TEST_F(HubStoreTest, TheSnapshotFilterOfTheParametersDecidesWhichKeysAreCopied) {
  std::vector<std::string> seen;
  params_.snapshotParams.filter = [&seen](const ConstKeyValue& entry) {
    // Entries whose key does not start with a string are accepted without being noted, so seen
    // holds only the keys the test wrote.
    if (entry.GetKey().Get(0).GetType() != TupleElementType::String) {
      return true;
    }
    const std::string key = entry.GetKey().Get(0).TextAsString();
    seen.push_back(key);
    return key != "skip";
  };
  MetaStore& store = Build();
  store.Open();
  Write({{"keep", "1"}, {"skip", "1"}});
  const uint32_t snapshot = store.CreateSnapshot("s").back().id;
  // Drops whatever was noted during the first write and the snapshot's creation, so the check
  // below covers the overwriting commit alone.
  seen.clear();
  Write({{"keep", "2"}, {"skip", "2"}});
  EXPECT_EQ(seen, (std::vector<std::string>{"keep", "skip"}));
  // "skip" was overwritten without a copy, so the snapshot leaves it out altogether: neither the
  // lost "1" nor the later "2" shows up.
  EXPECT_EQ(Read(snapshot), (std::vector<std::string>{"keep=1"}));
}

TEST(SnapshotParamsTest, TheWrappedFilterSeesPlainEntriesAndAnEmptyOneAcceptsAll) {
  MetaStoreSnapshotParams plain;
  plain.transformBatchSize = 17;
  const MetaStoreSnapshot::Params open = WrapSnapshotParams(plain);
  // The batch size passes through unchanged. The filter does not: even when the plain one is
  // unset, the wrapped one is callable, so it can be called without testing for it first.
  EXPECT_EQ(open.transformBatchSize, 17u);
  ASSERT_TRUE(open.snapshotKeyFilter);
  const BoxedKey key(BoxedIndex::App, Plain("k"));
  BoxedValue live(Plain("v"));
  EXPECT_TRUE(open.snapshotKeyFilter(key, live));

  std::vector<std::string> seen;
  plain.filter = [&seen](const ConstKeyValue& entry) {
    seen.push_back(entry.GetKey().ToString() + " " + entry.GetValue().ToString());
    return false;
  };
  const MetaStoreSnapshot::Params wrapped = WrapSnapshotParams(plain);
  // The plain filter may go: the wrapper holds its own copy.
  plain.filter = nullptr;
  EXPECT_FALSE(wrapped.snapshotKeyFilter(key, live));
  // An empty boxed value reaches the plain filter as an empty tuple, as the second expected text
  // shows. A filter must therefore not read the value's first element without checking its size.
  EXPECT_FALSE(wrapped.snapshotKeyFilter(key, ConstBoxedValue()));
  EXPECT_EQ(seen, (std::vector<std::string>{Plain("k").ToString() + " " + Plain("v").ToString(),
                                            Plain("k").ToString() + " " + Tuple().ToString()}));
}

TEST(BoxedRangesTest, EachPlainRangeLandsInAppInTheSameOrder) {
  // The input is out of key order on purpose, "x" to "y" before "a" to "b": the result keeps the
  // caller's order and does not sort.
  const std::vector<BoxedRange> boxed =
      ToBoxedRanges({PlainRange(Plain("x"), Plain("y")), PlainRange(Plain("a"), Plain("b"))});
  ASSERT_EQ(boxed.size(), 2u);
  EXPECT_EQ(boxed[0], BoxedRange(BoxedKey(BoxedIndex::App, Plain("x")), BoxedKey(BoxedIndex::App, Plain("y"))));
  EXPECT_EQ(boxed[1], BoxedRange(BoxedKey(BoxedIndex::App, Plain("a")), BoxedKey(BoxedIndex::App, Plain("b"))));
  EXPECT_TRUE(ToBoxedRanges({}).empty());
}

/// Records the steps in the order they are asked for, and can fail one.
class RecordingBuilder : public ServerMetaStoreBuilder {
 public:
  std::vector<std::string> steps;
  // Compared with the name given to Step(). The matching step throws before its stage is built.
  std::string failAt;

  // Like the other overrides, it notes the step and then delegates to the server builder, so the
  // assembly still gets real stages and the finished chain can be examined too.
  std::shared_ptr<MetaStoreStage> BuildAdapter(const MetaStoreParams& params) override {
    Step("Adapter");
    return ServerMetaStoreBuilder::BuildAdapter(params);
  }
  std::shared_ptr<MetaStoreStage> BuildIndex() override {
    Step("Index");
    return ServerMetaStoreBuilder::BuildIndex();
  }
  std::shared_ptr<MetaStoreStage> BuildView() override {
    Step("View");
    return ServerMetaStoreBuilder::BuildView();
  }
  std::shared_ptr<MetaStoreStage> BuildProcedure() override {
    Step("Procedure");
    return ServerMetaStoreBuilder::BuildProcedure();
  }
  // Overridden so that a request for a hash stage would show in steps. The hub's expected list has
  // no such entry, and none for the cache below.
  std::shared_ptr<MetaStoreStage> BuildHash(const MetaStoreHashParams& params) override {
    Step("Hash");
    return ServerMetaStoreBuilder::BuildHash(params);
  }
  std::shared_ptr<MetaStoreStage> BuildCache(SyncStore* store, std::shared_ptr<Settings>& settings,
                                             const std::vector<BoxedRange>& ranges) override {
    Step("Cache");
    return ServerMetaStoreBuilder::BuildCache(store, settings, ranges);
  }
  std::shared_ptr<MetaStoreStage> BuildSynchronizer(NodeId nodeId, SyncStore* store,
                                                    std::shared_ptr<Settings>& settings,
                                                    std::vector<BoxedRange>&& ranges,
                                                    const ServerSyncCallback& callback, bool stageFlag) override {
    Step("Synchronizer");
    // A named rvalue reference is an lvalue inside the function, so the ranges have to be moved
    // again to match the base method's parameter.
    return ServerMetaStoreBuilder::BuildSynchronizer(nodeId, store, settings, std::move(ranges), callback,
                                                     stageFlag);
  }
  std::shared_ptr<MetaStoreStage> BuildSnapshot(TupleKeyStore* store, MetaStoreCacheControl* cacheControl,
                                                const MetaStoreSnapshot::Params& params, bool stageFlag) override {
    // A cache control changes the recorded name, so finding plain "Snapshot" in steps also proves
    // that the assembly passed null for it.
    Step(cacheControl == nullptr ? "Snapshot" : "Snapshot with cache");
    return ServerMetaStoreBuilder::BuildSnapshot(store, cacheControl, params, stageFlag);
  }
  std::shared_ptr<MetaStoreStage> BuildVersion(NodeId nodeId, std::vector<BoxedRange>&& ranges,
                                               bool stageFlag) override {
    Step("Version");
    return ServerMetaStoreBuilder::BuildVersion(nodeId, std::move(ranges), stageFlag);
  }
  std::shared_ptr<MetaStoreStage> BuildPartialValues() override {
    Step("PartialValues");
    return ServerMetaStoreBuilder::BuildPartialValues();
  }

 private:
  // The name is recorded before the throw, so a failing step is still the last entry in steps.
  void Step(const std::string& name) {
    steps.push_back(name);
    if (name == failAt) {
      throw std::runtime_error("step failed");
    }
  }
};

TEST_F(HubStoreTest, TheAssemblyAsksForTheHubsStepsOnlyBottomFirst) {
  RecordingBuilder builder;
  // Set before the assembly because the stages take their logger names from it: "Hub" gives
  // "Hub.PartialValues" at the top and "Hub.Adapter" at the bottom.
  builder.SetLogger(Logger("Hub"));
  MetaStore store(params_);
  BuildServerStages(store, params_, &builder);
  // BuildServerStages leaves the linking to its caller, and Chain() below depends on it. Steps run
  // bottom first while the chain is listed top first, so the first step, "Adapter", ends up as
  // chain.back().
  store.LinkStages();
  EXPECT_EQ(builder.steps, (std::vector<std::string>{"Adapter", "Index", "View", "Procedure", "Snapshot",
                                                     "Synchronizer", "Version", "PartialValues"}));
  const std::vector<MetaStoreStage*> chain = Chain(store);
  ASSERT_EQ(chain.size(), 8u);
  EXPECT_EQ(LoggerName(*chain.front()), "Hub.PartialValues");
  EXPECT_EQ(LoggerName(*chain.back()), "Hub.Adapter");
}

TEST_F(HubStoreTest, WithoutABuilderTheAssemblyUsesAServerBuilderOfItsOwn) {
  MetaStore store(params_);
  BuildServerStages(store, params_, nullptr);
  store.LinkStages();
  const std::vector<MetaStoreStage*> chain = Chain(store);
  ASSERT_EQ(chain.size(), 8u);
  // Index 3 is the fourth stage from the top, the snapshot stage. Its logger name shows the
  // default prefix, as no builder set another.
  EXPECT_NE(dynamic_cast<ServerSnapshot*>(chain[3]), nullptr);
  EXPECT_EQ(LoggerName(*chain[3]), "MetaStore.Snapshot");
}

TEST_F(HubStoreTest, AFailingStepEndsTheAssemblyAtOnce) {
  RecordingBuilder builder;
  builder.failAt = "View";
  MetaStore store(params_);
  // The builder's exception comes out with its own type, and the step list ends at "View": nothing
  // above it is asked for.
  EXPECT_THROW(BuildServerStages(store, params_, &builder), std::runtime_error);
  EXPECT_EQ(builder.steps, (std::vector<std::string>{"Adapter", "Index", "View"}));
}

TEST_F(HubStoreTest, TheServerBuilderHasNoHashNoCacheAndRefusesACacheControl) {
  ServerMetaStoreBuilder builder;
  MetaStore store(params_);
  std::shared_ptr<Settings> settings;
  // Null stands for "no such stage" here; a cache control given to BuildSnapshot is instead
  // refused with an exception.
  EXPECT_EQ(builder.BuildHash(MetaStoreHashParams()), nullptr);
  EXPECT_EQ(builder.BuildCache(&store, settings, {}), nullptr);
  EXPECT_EQ(ThrownBy<InvalidArgumentException>([&] {
              builder.BuildSnapshot(&store, &store, MetaStoreSnapshot::Params(), false);
            }).message,
            "Invalid argument");
  // The same call with only the cache control changed to null succeeds, so the refusal above was
  // due to that argument.
  EXPECT_NE(builder.BuildSnapshot(&store, nullptr, MetaStoreSnapshot::Params(), false), nullptr);
}

/// Names of the live string keys of App, in key order.
std::vector<std::string> LiveNames(std::vector<std::string> entries) {
  for (std::string& entry : entries) {
    // "a=1" becomes "a". Without an "=" find() returns npos and substr() keeps the whole text.
    entry = entry.substr(0, entry.find('='));
  }
  return entries;
}

TEST_F(HubStoreTest, SetUpRegistersGCFiltersThatJudgeOnlyAppKeysAndRunsTheSnapshotSetUp) {
  MetaStore& store = Build();
  store.Open();
  Write({{"a", "1"}, {"b", "1"}});
  // A record of the store's own, stamped like the data, is indexed by its
  // sync time too.
  MetaStoreUpdates internal;
  BoxedValue stamped(Plain("x"));
  stamped.SetSecondElement(Version(kHub, 1));
  internal.AddPut(BoxedKey(BoxedIndex::VerModTime, Plain("m")), std::move(stamped));
  // Keys put through a write batch land in App, so a record in another index has to go in through
  // the updater interface. The same update set is first prepared, then committed.
  MetaStoreUpdater* pipeline = store.FindStageInterface<MetaStoreUpdater>();
  pipeline->PrepareUpdates({&internal});
  pipeline->CommitUpdates({&internal});
  Write({{"c", "1"}});

  std::vector<int> judged;
  int listeners = 0;
  MetaStoreSetupParams setup;
  // Returning true marks the entry for collection, here only "b". The index of each key is noted
  // before the decision, so judged shows everything the filter was asked about.
  setup.gcFilters.push_back([&judged](const ConstBoxedKey& key, const ConstBoxedValue&) {
    judged.push_back(key.GetIndexId());
    const TupleElement first = key.Unbox().Get(0);
    return first.GetType() == TupleElementType::String && first.TextAsString() == "b";
  });
  // The factory may return null for no listener. The counter shows that SetUp() called it once,
  // and the owner it receives is the store being set up.
  setup.snapshotKeyListenerFactory = [&](MetaStore* owner) -> std::unique_ptr<SnapshotKeyListener> {
    ++listeners;
    EXPECT_EQ(owner, store_.get());
    return nullptr;
  };
  store.SetUp(setup);
  EXPECT_EQ(listeners, 1);

  auto* synchronizer = store.FindStageInterface<ServerSynchronizer>();
  ASSERT_NE(synchronizer, nullptr);
  // One batch needs no actor.
  EXPECT_EQ(synchronizer->GetGC()->PerformGC(synchronizer->GetPerformance().syncTime), 1u);
  const MetaStorePerf perf = store.GetMetaStorePerf();
  EXPECT_EQ(judged, (std::vector<int>{BoxedIndex::App, BoxedIndex::App, BoxedIndex::App}));
  // The collector walked the store's own record too: it never reached the
  // filter.
  EXPECT_EQ(perf.totalGCProcessedKeys, judged.size() + 1);
  // Of the four entries walked, "a", "b", "c" and the store's own record, the filter accepted only
  // "b".
  EXPECT_EQ(perf.totalGCCollectedKeys, 1u);
  EXPECT_EQ(perf.totalGCCommits, 1u);
  EXPECT_EQ(LiveNames(Read()), (std::vector<std::string>{"a", "c"}));
}

TEST_F(HubStoreTest, TheHubChainReportsItsSynchroniserAndVersionFiguresAndServesNoCacheControls) {
  MetaStore& store = Build();
  store.Open();
  Write({{"a", "1"}, {"b", "2"}});
  Write({{"c", "3"}});
  // The whole App index with both limits at their maximum, so nothing cuts the fetch short and all
  // three written keys are counted below.
  const FetchResult fetched =
      store.FetchData(FetchQuery(BoxedRange::WholeIndex(BoxedIndex::App), kNoSnapshotId, UINT64_MAX, UINT64_MAX));

  const MetaStorePerf perf = store.GetMetaStorePerf();
  // Two Write() calls make two updates. The key count is checked only from below, as a commit may
  // carry records besides the three keys written here.
  EXPECT_EQ(perf.totalLocalUpdates, 2u);
  EXPECT_GE(perf.totalLocalUpdateKeys, 3u);
  EXPECT_EQ(perf.totalFetchDataKeys, 3u);
  EXPECT_GT(perf.totalFetchDataSize, 0u);
  EXPECT_EQ(perf.currentFetchDataPercentage, 100u);
  EXPECT_EQ(perf.syncTime, store.FindStageInterface<ServerSynchronizer>()->GetPerformance().syncTime);
  EXPECT_GT(perf.syncTime.GetCounter(), 0u);
  EXPECT_EQ(perf.versionFigures[0], 3u);
  // No cache, no notifier on the hub.
  EXPECT_EQ(perf.totalCacheFetches, 0u);
  EXPECT_EQ(perf.maxCacheSize, 0u);
  EXPECT_EQ(perf.totalAllKeysNotifications, 0u);

  // Without a cache stage the eviction observers are optional, the rest is
  // not implemented.
  EXPECT_EQ(store.RegisterEvictionObserver([](const TupleRange&) { return true; }, nullptr), 0u);
  // Zero is the id the registration has just returned, so giving it back has to be harmless.
  EXPECT_NO_THROW(store.DeregisterEvictionObserver(0));
  // Each call is paired with its name so that SCOPED_TRACE can tell which one did not throw as
  // expected.
  const std::vector<std::pair<const char*, std::function<void()>>> refused = {
      {"GetMetaStoreInfo", [&] { store.GetMetaStoreInfo(); }},
      {"GetCacheSize", [&] { store.GetCacheSize(); }},
      {"SetForcedEviction", [&] { store.SetForcedEviction(true); }},
      {"GetIntegrityCheckData", [&] { store.GetIntegrityCheckData(); }},
  };
  for (const auto& [name, call] : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ThrownBy<NotImplementedException>(call).message, "This operation is not implemented.");
  }
}

TEST_F(HubStoreTest, AReopenedStoreKeepsItsCollectorsGCTimeAndFilters) {
  MetaStore& store = Build();
  store.Open();
  Write({{"a", "1"}, {"keep", "1"}});
  MetaStoreSetupParams setup;
  setup.gcFilters.push_back([](const ConstBoxedKey& key, const ConstBoxedValue&) {
    const TupleElement first = key.Unbox().Get(0);
    return first.GetType() == TupleElementType::String && first.TextAsString() != "keep";
  });
  store.SetUp(setup);
  auto* synchronizer = store.FindStageInterface<ServerSynchronizer>();
  ASSERT_NE(synchronizer, nullptr);
  // The sync time after the first write serves as the bound of the first collection, and is kept
  // to compare with the GC time after the reopening.
  const Version first = synchronizer->GetPerformance().syncTime;
  EXPECT_EQ(synchronizer->GetGC()->PerformGC(first), 1u);
  const MetaStoreGC* collector = dynamic_cast<MetaStoreGC*>(synchronizer->GetGC());
  ASSERT_NE(collector, nullptr);

  // Closing and opening the same store object, unlike Rebuild(), keeps its stages, so synchronizer
  // stays valid and the collector can be compared by address.
  store.Close();
  store.Open();
  EXPECT_EQ(synchronizer->GetGC(), collector);
  EXPECT_EQ(synchronizer->GetGC()->GetGCTime(), first);
  // The same time asked for by procedure name through the store, so the procedure and the
  // collector have to agree after the reopening.
  EXPECT_EQ(store.InvokeStageProc(ProcParams("GetGCTime")).value.Get(0).GetVersion(), first);

  // The filter registered before the reopening still decides.
  Write({{"b", "2"}});
  EXPECT_EQ(synchronizer->GetGC()->PerformGC(synchronizer->GetPerformance().syncTime), 1u);
  EXPECT_EQ(LiveNames(Read()), (std::vector<std::string>{"keep"}));
  // The statistics run on across the reopening: "a" from the first collection and "b" from the
  // second make 2.
  EXPECT_EQ(synchronizer->GetGC()->GetStats().collectedKeys, 2u);
}

}  // namespace
