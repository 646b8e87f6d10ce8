/*
 * Checks the contract of a wide store interface that is assembled from many narrow ones. A
 * recording class overrides the operations and appends each one's name to a list, so a test can
 * see which override a call through a base pointer reached and in what order. A helper converts
 * one shared store to the chosen interface, runs a lambda on it, tests the cast back and drains
 * the list, which keeps one check's calls out of the next. Further tests delete the store through
 * several of its bases and look at the starting values of plain records, and compile-time
 * assertions pin down the shape of the hierarchy.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/filesystem/path.hpp>
#include <boost/uuid/uuid.hpp>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ConfigManager/Settings/Setting.h"
#include "MetaStore/Interface/MetaStoreInterfaces.h"
#include "MetaStore/Interface/SnapshotRecords.h"

// Value types that the interfaces name but whose owners are not built yet:
// empty stand-ins, so that an implementation can be defined and called. A
// redefinition error here means an owner has landed; include its header
// instead of the stand-in.
struct FetchQuery {};
// A full definition is needed, not just a declaration, because overrides return these types by
// value, and their `return {}` also needs the type to be default constructible.
class FetchResult {};
struct ProcParams {};
class StageProcResult {};
struct MetaStoreProcResult {};
class RemoteMetaStoreProcResult {};
class StageStoreTime {};
class ApplyDataResult {};
class MetaStorePerf {};
class MetaStoreInfo {};
class IntegrityCheckData {};
// Must be complete too: a `std::unique_ptr` to it is passed by value, and its deleter cannot
// destroy an incomplete type.
class CachePrefetcher {};

namespace {

using ::testing::ElementsAre;

/// Implements every operation by recording its name, so that a call through
/// any base pointer shows which operation it reached.
class RecordingStore final : public MetaStoreInterfaces {
 public:
  // The flag is borrowed, not owned, so it must outlive the store. With the default null pointer
  // the store reports nothing when it dies.
  explicit RecordingStore(bool* destroyed = nullptr) : destroyed_(destroyed) {}
  // Writing through the pointer is what makes the destructor's run visible after the object is
  // gone; a member could not be read any more.
  ~RecordingStore() override {
    if (destroyed_ != nullptr) {
      *destroyed_ = true;
    }
  }

  // Hands over the recorded names and leaves the list empty in one step. After Open, GetKeyStore
  // and Close it returns those three names, and a second call straight away returns none.
  std::vector<std::string> TakeCalls() { return std::exchange(calls_, {}); }

  // TupleKeyStore
  std::shared_ptr<TupleWriteBatch> CreateWriteBatch() const override {
    Record("CreateWriteBatch");
    // A null result is enough here, because the checks look at the recorded name and discard what
    // the operation returns.
    return nullptr;
  }
  // The batch is never dereferenced, which is why the test may pass null.
  void Commit(std::shared_ptr<TupleWriteBatch> /*batch*/) override { Record("Commit"); }
  std::unique_ptr<IteratorBase<ConstTuple>> GetIterator(const KeyRangeQuery& /*query*/) const override {
    Record("GetIterator");
    return nullptr;
  }
  void Flush() override { Record("Flush"); }
  // MetaStoreInterfaces
  void Open() override { Record("Open"); }
  void Close() override { Record("Close"); }
  // Hands out no key store, so a caller that used the result would dereference null; the test only
  // calls it.
  std::shared_ptr<KeyStore> GetKeyStore() override {
    Record("GetKeyStore");
    return nullptr;
  }
  // MetaStoreSetupControl, MetaStoreIndexControl, MetaStoreGCFilterControl
  void SetUp(const MetaStoreSetupParams& /*params*/) override { Record("SetUp"); }
  void RegisterIndex(const MetaStoreIndexBuilder& /*builder*/) override { Record("RegisterIndex"); }
  void RegisterGCFilter(const MetaStoreGCFilter& /*filter*/) override { Record("RegisterGCFilter"); }
  // Stored procedures
  MetaStoreProcResult InvokeProc(const ProcParams& /*params*/) override {
    Record("InvokeProc");
    return {};
  }
  RemoteMetaStoreProcResult InvokeRemoteProc(const ProcParams& /*params*/) override {
    Record("InvokeRemoteProc");
    return {};
  }
  // This and the next override take the same parameter types, so the compiler would not notice if
  // the two were mixed up. Only the recorded name tells them apart.
  void RegisterFetchProcedure(const std::string& /*name*/, Procedure /*procedure*/) override {
    Record("RegisterFetchProcedure");
  }
  void RegisterProcedure(const std::string& /*name*/, Procedure /*procedure*/) override {
    Record("RegisterProcedure");
  }
  // SyncStore, SyncStoreClient
  FetchResult FetchData(const FetchQuery& /*query*/) override {
    Record("FetchData");
    return {};
  }
  // The data pointer is ignored, so null is accepted.
  ApplyDataResult ApplyData(StageKeyRangeData* /*data*/, const StageStoreTime& /*time*/) override {
    Record("ApplyData");
    return {};
  }
  StageProcResult InvokeStageProc(const ProcParams& /*params*/) override {
    Record("InvokeStageProc");
    return {};
  }
  void SetSyncStore(AwaitableSyncStoreAdapter* /*adapter*/) override { Record("SetSyncStore"); }
  // MetaStoreConflict
  uint32_t RegisterResolutionStrategy(const KeyFilter& /*filter*/, ActorRef /*strategy*/) override {
    Record("RegisterResolutionStrategy");
    // Every registration gets the id 0, since no strategies are kept. Ids passed to the matching
    // deregister call therefore need not come from here.
    return 0U;
  }
  // One override serves both ConflictResolvable and MetaStoreConflict, and the test calls it
  // through each of them.
  void DeregisterResolutionStrategy(uint32_t /*id*/) override { Record("DeregisterResolutionStrategy"); }
  void SetConflictResolutionProvider(ConflictResolutionProvider* /*provider*/) override {
    Record("SetConflictResolutionProvider");
  }
  // MetaStoreViewControl
  void RegisterView(const TupleRange& /*range*/, MetaStoreViewGenerator /*generator*/) override {
    Record("RegisterView");
  }
  // MetaStoreCacheControl
  void RegisterRequestBuilder(RequestBuilder /*builder*/) override { Record("RegisterRequestBuilder"); }
  // Ownership arrives with the parameter. Nothing stores it, so the prefetcher is destroyed as the
  // call finishes.
  void RegisterCachePrefetcher(std::unique_ptr<CachePrefetcher> /*prefetcher*/) override {
    Record("RegisterCachePrefetcher");
  }
  void SetOfflineMode(bool /*offline*/) override { Record("SetOfflineMode"); }
  void SetEvictionEnabled(bool /*enabled*/) override { Record("SetEvictionEnabled"); }
  void DropCache() override { Record("DropCache"); }
  void PinRanges(const std::vector<TupleRange>& /*ranges*/, MetaStorePinType /*type*/) override {
    Record("PinRanges");
  }
  void UnpinRanges(const std::vector<TupleRange>& /*ranges*/) override { Record("UnpinRanges"); }
  // Being const, this can record only because the list is mutable; the same holds for the other
  // const overrides.
  uint64_t GetCacheSize() const override {
    Record("GetCacheSize");
    return uint64_t{0};
  }
  void FetchRange(const TupleRange& /*range*/) override { Record("FetchRange"); }
  // Times and synchronisation
  Version GetModTime() const override {
    Record("GetModTime");
    return Version();
  }
  Version GetSyncTime() const override {
    Record("GetSyncTime");
    return Version();
  }
  Version GetHubTime() const override {
    Record("GetHubTime");
    return Version();
  }
  bool HoldsUnsentChanges(const std::vector<TupleRange>& /*ranges*/) override {
    Record("HoldsUnsentChanges");
    return false;
  }
  bool KnowsSyncTime() const override {
    Record("KnowsSyncTime");
    // A fixed answer, not derived from the version that GetSyncTime returns; the two are
    // independent here.
    return true;
  }
  void Synchronize() override { Record("Synchronize"); }
  void StopSynchronization() override { Record("StopSynchronization"); }
  SynchronizerControl::SyncStatus GetSyncStatus() const override {
    Record("GetSyncStatus");
    return {};
  }
  // Maintenance
  void Backup(const boost::filesystem::path& /*destination*/) override { Record("Backup"); }
  MetaStorePerf GetMetaStorePerf() override {
    Record("GetMetaStorePerf");
    return {};
  }
  KeyStoreStats GetKeyStoreStats() override {
    Record("GetKeyStoreStats");
    return {};
  }
  MetaStoreInfo GetMetaStoreInfo() override {
    Record("GetMetaStoreInfo");
    return {};
  }
  IntegrityCheckData GetIntegrityCheckData() override {
    Record("GetIntegrityCheckData");
    return {};
  }
  void FlushCacheAccessTimes() override { Record("FlushCacheAccessTimes"); }
  // Nothing is deleted and the query is not read; only the name is kept.
  void DropKeys(const KeyRangeQuery& /*query*/) override { Record("DropKeys"); }
  void OnConfigChanged(const std::vector<Config::Setting>& /*settings*/) override { Record("OnConfigChanged"); }
  // Notifications
  void SetNotifier(MetaStoreNotifierBase* /*notifier*/) override { Record("SetNotifier"); }
  void SetExternalMetaListener(MetaStoreStaleNotifications* /*listener*/) override {
    Record("SetExternalMetaListener");
  }
  void OnStaleMetadata() override { Record("OnStaleMetadata"); }
  // Snapshots
  SnapshotList CreateSnapshot(const std::string& /*name*/) override {
    Record("CreateSnapshot");
    return {};
  }
  SnapshotList CreateScheduledSnapshot(const std::string& /*name*/, const boost::uuids::uuid& /*id*/) override {
    Record("CreateScheduledSnapshot");
    return {};
  }
  SnapshotList DeleteSnapshot(uint32_t /*id*/) override {
    Record("DeleteSnapshot");
    return {};
  }
  SnapshotList ListSnapshots() override {
    Record("ListSnapshots");
    return {};
  }
  SnapshotStats GetSnapshotStats() const override {
    Record("GetSnapshotStats");
    return {};
  }
  void RemoveStaleSnapshots() override { Record("RemoveStaleSnapshots"); }
  // Returns null like GetIterator, so the distinct name is what shows that the physical variant
  // was reached.
  std::unique_ptr<IteratorBase<ConstTuple>> GetPhysicalSnapshotIterator(
      const KeyRangeQuery& /*query*/) const override {
    Record("GetPhysicalSnapshotIterator");
    return nullptr;
  }
  // The handler is not kept and the returned list is empty, so OnSnapshotChanged never forwards
  // anything to it.
  std::vector<SnapshotEntry> RegisterSnapshotHandler(std::shared_ptr<Handler> /*handler*/) override {
    Record("RegisterSnapshotHandler");
    return {};
  }
  void DeregisterSnapshotHandler(std::shared_ptr<Handler> /*handler*/) override {
    Record("DeregisterSnapshotHandler");
  }
  void OnSnapshotChanged(SnapshotEntry /*entry*/) override { Record("OnSnapshotChanged"); }
  // Eviction, garbage collection, load
  void SetForcedEviction(bool /*forced*/) override { Record("SetForcedEviction"); }
  void EvictMetadata() override { Record("EvictMetadata"); }
  uint32_t RegisterEvictionObserver(const RangeFilter& /*filter*/, ActorRef /*observer*/) override {
    Record("RegisterEvictionObserver");
    // The same fixed id as for resolution strategies; no observer is remembered.
    return 0U;
  }
  void DeregisterEvictionObserver(uint32_t /*id*/) override { Record("DeregisterEvictionObserver"); }
  // The limit is ignored and no work is done, so the result is false whatever is passed.
  bool PerformGC(uint64_t /*limit*/) override {
    Record("PerformGC");
    return false;
  }
  MetaStoreGCPerf GetGCPerf() const override {
    Record("GetGCPerf");
    return {};
  }
  void DecreaseFetchSize(float /*factor*/) override { Record("DecreaseFetchSize"); }
  void IncreaseFetchSize(float /*factor*/) override { Record("IncreaseFetchSize"); }
  void ResetFetchSize() override { Record("ResetFetchSize"); }

 private:
  // Appends at the end and keeps duplicates, so the list shows both order and repetition. The
  // names are typed by hand in each override: a copied or misspelt one still compiles and shows up
  // only as a mismatch in the test's expected list.
  void Record(const char* name) const { calls_.emplace_back(name); }

  // Null when nobody wants to hear of the destruction; otherwise points at a flag owned by the
  // creator of the store.
  bool* destroyed_;
  // Mutable so that const operations such as GetModTime can be recorded as well.
  mutable std::vector<std::string> calls_;
};

/// Calls every operation of interface I through a pointer to I.
template <typename I, typename Calls>
std::vector<std::string> CallThrough(RecordingStore& store, Calls calls) {
  I* base = &store;
  calls(*base);
  // The store finds an interface's implementation by a run-time type test;
  // the way back from each base must work as well.
  EXPECT_EQ(dynamic_cast<MetaStoreInterfaces*>(base), &store);
  // Draining here is what lets all checks share one store. Without it the second check of the
  // first test would see seven names, the four from TupleKeyStore followed by its own three. A
  // failed cast check above does not return early, so the list is emptied in that case too.
  return store.TakeCalls();
}

// The content of the range does not matter, since the overrides that take one ignore it.
TupleRange AnyRange() { return TupleRange(); }

// Each check names the interface explicitly, as it cannot be deduced from the lambda. ElementsAre
// demands the exact names in the exact order, so a missing, extra or swapped call fails. The
// expectations are non-fatal, so one mismatch does not hide the results for later interfaces.
TEST(MetaStoreInterfacesTest, EveryOperationIsReachedThroughItsInterface) {
  // This line compiles only while the class overrides every pure virtual operation it inherits. A
  // new operation in an interface therefore needs an override first, and then a call and an
  // expected name here.
  RecordingStore store;
  // Captured by reference in the lambdas below, which is fine because CallThrough runs them before
  // it returns and keeps nothing.
  const KeyRangeQuery query(TupleRange(), 0, {0, 0});
  const ProcParams params;

  EXPECT_THAT(CallThrough<TupleKeyStore>(store,
                                         [&](TupleKeyStore& i) {
                                           i.CreateWriteBatch();
                                           i.Commit(nullptr);
                                           i.GetIterator(query);
                                           i.Flush();
                                         }),
              ElementsAre("CreateWriteBatch", "Commit", "GetIterator", "Flush"));
  EXPECT_THAT(CallThrough<MetaStoreInterfaces>(store,
                                               [](MetaStoreInterfaces& i) {
                                                 // The recorder has no notion of being open or
                                                 // closed, so this order matters only for matching
                                                 // the expected list.
                                                 i.Open();
                                                 i.GetKeyStore();
                                                 i.Close();
                                               }),
              ElementsAre("Open", "GetKeyStore", "Close"));
  EXPECT_THAT(CallThrough<MetaStoreSetupControl>(store, [](auto& i) { i.SetUp(MetaStoreSetupParams{}); }),
              ElementsAre("SetUp"));
  EXPECT_THAT(CallThrough<MetaStoreStoredProc>(store, [&](auto& i) { i.InvokeProc(params); }),
              ElementsAre("InvokeProc"));
  EXPECT_THAT(CallThrough<SyncStore>(store,
                                     [&](SyncStore& i) {
                                       i.FetchData(FetchQuery());
                                       i.ApplyData(nullptr, StageStoreTime());
                                       // Takes the same kind of parameters as InvokeProc and
                                       // InvokeRemoteProc, which belong to other interfaces; the
                                       // name proves which of the three was reached.
                                       i.InvokeStageProc(params);
                                     }),
              ElementsAre("FetchData", "ApplyData", "InvokeStageProc"));
  EXPECT_THAT(CallThrough<RemoteMetaStoreStoredProc>(store, [&](auto& i) { i.InvokeRemoteProc(params); }),
              ElementsAre("InvokeRemoteProc"));
  EXPECT_THAT(
      CallThrough<MetaStoreConflict>(store,
                                     [](MetaStoreConflict& i) {
                                       i.RegisterResolutionStrategy({}, nullptr);
                                       // The 3 is arbitrary: the registration just above returned
                                       // 0, and the recorder does not look ids up.
                                       i.DeregisterResolutionStrategy(3);
                                       i.SetConflictResolutionProvider(nullptr);
                                     }),
      ElementsAre("RegisterResolutionStrategy", "DeregisterResolutionStrategy", "SetConflictResolutionProvider"));
  // Reaches the same override as the previous check, this time from the narrower base. Just one
  // name is expected because the earlier calls were already drained.
  EXPECT_THAT(CallThrough<ConflictResolvable>(store, [](auto& i) { i.DeregisterResolutionStrategy(1); }),
              ElementsAre("DeregisterResolutionStrategy"));
  EXPECT_THAT(CallThrough<MetaStoreIndexControl>(store, [](auto& i) { i.RegisterIndex(MetaStoreIndexBuilder{}); }),
              ElementsAre("RegisterIndex"));
  EXPECT_THAT(CallThrough<MetaStoreGCFilterControl>(store, [](auto& i) { i.RegisterGCFilter(MetaStoreGCFilter()); }),
              ElementsAre("RegisterGCFilter"));
  EXPECT_THAT(CallThrough<MetaStoreViewControl>(store, [](auto& i) { i.RegisterView(AnyRange(), {}); }),
              ElementsAre("RegisterView"));
  EXPECT_THAT(
      CallThrough<MetaStoreCacheControl>(store,
                                         [](MetaStoreCacheControl& i) {
                                           i.RegisterRequestBuilder({});
                                           // The temporary pointer moves into the by-value
                                           // parameter, so the caller has nothing left to release.
                                           i.RegisterCachePrefetcher(std::make_unique<CachePrefetcher>());
                                           i.SetOfflineMode(true);
                                           i.SetEvictionEnabled(false);
                                           i.DropCache();
                                           // The inner braces build a vector holding a single
                                           // range.
                                           i.PinRanges({AnyRange()}, MetaStorePinType::HardPin);
                                           i.UnpinRanges({AnyRange()});
                                           i.GetCacheSize();
                                           i.FetchRange(AnyRange());
                                         }),
      ElementsAre("RegisterRequestBuilder", "RegisterCachePrefetcher", "SetOfflineMode", "SetEvictionEnabled",
                  "DropCache", "PinRanges", "UnpinRanges", "GetCacheSize", "FetchRange"));
  EXPECT_THAT(CallThrough<MetaStoreModTime>(store, [](auto& i) { i.GetModTime(); }), ElementsAre("GetModTime"));
  EXPECT_THAT(CallThrough<MetaStoreSynchronizerTime>(store,
                                                     [](MetaStoreSynchronizerTime& i) {
                                                       i.GetSyncTime();
                                                       i.GetHubTime();
                                                       // Reached through a non-const reference because this
                                                       // query, unlike the three around it, is not a const
                                                       // operation.
                                                       i.HoldsUnsentChanges({AnyRange()});
                                                       i.KnowsSyncTime();
                                                     }),
              ElementsAre("GetSyncTime", "GetHubTime", "HoldsUnsentChanges", "KnowsSyncTime"));
  EXPECT_THAT(CallThrough<ClientSynchronizerControl>(store,
                                                     [](ClientSynchronizerControl& i) {
                                                       i.Synchronize();
                                                       i.StopSynchronization();
                                                       i.GetSyncStatus();
                                                     }),
              ElementsAre("Synchronize", "StopSynchronization", "GetSyncStatus"));
  EXPECT_THAT(CallThrough<SyncStoreClient>(store, [](auto& i) { i.SetSyncStore(nullptr); }),
              ElementsAre("SetSyncStore"));
  EXPECT_THAT(CallThrough<MetaStoreBackup>(store, [](auto& i) { i.Backup(boost::filesystem::path("/backup")); }),
              ElementsAre("Backup"));
  EXPECT_THAT(CallThrough<MetaStoreControlInternal>(store,
                                                    [](MetaStoreControlInternal& i) {
                                                      i.GetMetaStorePerf();
                                                      i.GetKeyStoreStats();
                                                      i.GetMetaStoreInfo();
                                                      i.GetIntegrityCheckData();
                                                      i.FlushCacheAccessTimes();
                                                    }),
              ElementsAre("GetMetaStorePerf", "GetKeyStoreStats", "GetMetaStoreInfo", "GetIntegrityCheckData",
                          "FlushCacheAccessTimes"));
  EXPECT_THAT(CallThrough<UpgradeProcedure>(store, [&](auto& i) { i.DropKeys(query); }), ElementsAre("DropKeys"));
  EXPECT_THAT(CallThrough<MetaStoreProcControl>(store,
                                                [](MetaStoreProcControl& i) {
                                                  // The braces make an empty procedure object, which
                                                  // is harmless as the recorder never invokes it.
                                                  i.RegisterFetchProcedure("fetch", {});
                                                  i.RegisterProcedure("proc", {});
                                                }),
              ElementsAre("RegisterFetchProcedure", "RegisterProcedure"));
  EXPECT_THAT(CallThrough<MetaStoreNotifierClient>(store, [](auto& i) { i.SetNotifier(nullptr); }),
              ElementsAre("SetNotifier"));
  EXPECT_THAT(CallThrough<SnapshotManagerBase>(store,
                                               [](SnapshotManagerBase& i) {
                                                 i.CreateSnapshot("daily");
                                                 // An empty pair of braces value-initialises the id,
                                                 // giving the nil UUID.
                                                 i.CreateScheduledSnapshot("weekly", boost::uuids::uuid{});
                                                 // No snapshot with id 2 has been created; the
                                                 // recorder keeps no snapshots and accepts any
                                                 // number.
                                                 i.DeleteSnapshot(2);
                                                 i.ListSnapshots();
                                                 i.GetSnapshotStats();
                                               }),
              ElementsAre("CreateSnapshot", "CreateScheduledSnapshot", "DeleteSnapshot", "ListSnapshots",
                          "GetSnapshotStats"));
  EXPECT_THAT(CallThrough<SnapshotCleanup>(store, [](auto& i) { i.RemoveStaleSnapshots(); }),
              ElementsAre("RemoveStaleSnapshots"));
  EXPECT_THAT(CallThrough<SnapshotInternals>(store, [&](auto& i) { i.GetPhysicalSnapshotIterator(query); }),
              ElementsAre("GetPhysicalSnapshotIterator"));
  EXPECT_THAT(CallThrough<SnapshotObservable>(store,
                                              [](SnapshotObservable& i) {
                                                i.RegisterSnapshotHandler(nullptr);
                                                i.DeregisterSnapshotHandler(nullptr);
                                              }),
              ElementsAre("RegisterSnapshotHandler", "DeregisterSnapshotHandler"));
  // The entry type is declared in SnapshotObservable although the observer receives it, hence the
  // qualified name.
  EXPECT_THAT(CallThrough<SnapshotObserver>(
                  store, [](auto& i) { i.OnSnapshotChanged(SnapshotObservable::SnapshotEntry()); }),
              ElementsAre("OnSnapshotChanged"));
  EXPECT_THAT(
      CallThrough<MetaStoreEvictionControl>(store,
                                            [](MetaStoreEvictionControl& i) {
                                              i.SetForcedEviction(true);
                                              i.EvictMetadata();
                                              i.RegisterEvictionObserver({}, nullptr);
                                              i.DeregisterEvictionObserver(4);
                                            }),
      ElementsAre("SetForcedEviction", "EvictMetadata", "RegisterEvictionObserver", "DeregisterEvictionObserver"));
  EXPECT_THAT(CallThrough<MetaStoreGCControl>(store,
                                              [](MetaStoreGCControl& i) {
                                                i.PerformGC(100);
                                                i.GetGCPerf();
                                              }),
              ElementsAre("PerformGC", "GetGCPerf"));
  EXPECT_THAT(CallThrough<StaleMetaListenerClient>(store, [](auto& i) { i.SetExternalMetaListener(nullptr); }),
              ElementsAre("SetExternalMetaListener"));
  // The store is a listener in its own right. This call goes to it directly and does not depend on
  // the null listener set in the check before.
  EXPECT_THAT(CallThrough<MetaStoreStaleMetaListener>(store, [](auto& i) { i.OnStaleMetadata(); }),
              ElementsAre("OnStaleMetadata"));
  EXPECT_THAT(CallThrough<MetaStoreConfigObserver>(store, [](auto& i) { i.OnConfigChanged({}); }),
              ElementsAre("OnConfigChanged"));
  EXPECT_THAT(CallThrough<MetaStoreLoadAdapter>(store,
                                                [](MetaStoreLoadAdapter& i) {
                                                  // The factors are not applied to anything: halving
                                                  // and then doubling leaves no size behind to
                                                  // compare, only the two names.
                                                  i.DecreaseFetchSize(0.5F);
                                                  i.IncreaseFetchSize(2.0F);
                                                  i.ResetFetchSize();
                                                }),
              ElementsAre("DecreaseFetchSize", "IncreaseFetchSize", "ResetFetchSize"));
}

// Owners hold a store, and stages hold single interfaces, through base
// pointers; destruction through any of them must reach the implementation.
template <typename I>
bool DestroyedThrough() {
  // Declared before the owner so that it is still alive when the store's destructor writes to it.
  bool destroyed = false;
  std::unique_ptr<I> owner = std::make_unique<RecordingStore>(&destroyed);
  // The store must die before the flag is read. Left to the end of the scope, the owner would be
  // destroyed after the return value had been taken, and the function would return false.
  owner.reset();
  return destroyed;
}

// Each instantiation deletes through one base type, so an interface is covered only if it has its
// own line here.
TEST(MetaStoreInterfacesTest, DestructionThroughAnyBaseReachesTheImplementation) {
  EXPECT_TRUE(DestroyedThrough<MetaStoreInterfaces>());
  EXPECT_TRUE(DestroyedThrough<TupleKeyStore>());
  EXPECT_TRUE(DestroyedThrough<SyncStore>());
  EXPECT_TRUE(DestroyedThrough<MetaStoreCacheControl>());
  EXPECT_TRUE(DestroyedThrough<SnapshotObserver>());
  EXPECT_TRUE(DestroyedThrough<MetaStoreLoadAdapter>());
}

TEST(MetaStoreInterfacesTest, ValueRecordsStartEmpty) {
  // Declared const without an initialiser on purpose to be kept: the language accepts this only if
  // the type has a user-provided default constructor or initialises its members itself. Removing a
  // member's default can therefore break the build here before any expectation runs.
  const SynchronizerControl::SyncStatus status;
  EXPECT_EQ(status.fullSyncActive, 0U);
  EXPECT_EQ(status.progressPercent, 0U);
  const MetaStoreGCPerf perf;
  // One sum covers four counters: if commits alone started at 1, the sum would be 1 and the check
  // would fail.
  EXPECT_EQ(perf.collectedKeys + perf.processedKeys + perf.brokenSyncIndexKeys + perf.commits, 0U);
  // The request is a template, so this also shows that it can be instantiated with a TupleRange
  // and default constructed.
  const FetchRequest<TupleRange> request;
  EXPECT_EQ(request.kind, 0);
  EXPECT_TRUE(request.procName.empty());
  // An empty setup means that no index builders and no filters are present until a caller adds
  // them.
  const MetaStoreSetupParams setup;
  EXPECT_TRUE(setup.indexBuilders.empty());
  EXPECT_TRUE(setup.gcFilters.empty());
}

// Holds as long as at least one operation stays pure virtual, so the interface cannot be
// instantiated without an implementation.
static_assert(std::is_abstract_v<MetaStoreInterfaces>);
// Complements the run-time destruction test: it fails at compile time if the virtual destructor is
// lost from the combined interface.
static_assert(std::has_virtual_destructor_v<MetaStoreInterfaces>);
// Tests inheritance alone and would hold even for an ambiguous or private base; the pointer
// conversion in CallThrough covers access and ambiguity for the store.
static_assert(std::is_base_of_v<ConflictResolvable, MetaStoreConflict>);

}  // namespace
