// A store whose start failed answers every call with the start error itself
// (type, message and the one exception object), whichever interface the
// call comes through, and closes without failing.
#include "MetaStore/MetaStore/BadStateMetaStore.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "ConfigManager/Settings/Setting.h"
#include "MetaStore/Common/StageRecords.h"
#include "ThrownBy.h"
#include "BoxedTestSupport.h"

using MetaStoreCommonTest::T;

namespace {

// The store is held through its combined interface type, so calls reach it by virtual dispatch as
// they would from other code. The fixture keeps its own reference to the start error, which lets
// tests compare exception objects and look at the error after the store is gone.
class BadStateMetaStoreTest : public ::testing::Test {
 protected:
  BadStateMetaStoreTest()
      : startError(ORVIK_MAKE_EXCEPTION_PTR(IoException("Cannot open the metadata database"))),
        store(std::make_unique<BadStateMetaStore>(startError)) {}

  /// The address of the exception object the call threw, after checking
  /// its type and message.
  const void* ThrownObject(const std::function<void()>& call) {
    try {
      call();
    } catch (const IoException& e) {
      EXPECT_EQ(std::string(GetOriginalExceptionMessage(e)), "Cannot open the metadata database");
      // The address is still meaningful after the handler ends, because startError keeps the
      // exception object alive. Catching by reference matters: a copy would have an address of its
      // own.
      return &e;
    } catch (...) {
      ADD_FAILURE() << "another exception";
      return nullptr;
    }
    ADD_FAILURE() << "nothing thrown";
    return nullptr;
  }

  // Declared before store because members are initialized in declaration order and the store is
  // built from this pointer.
  std::exception_ptr startError;
  std::unique_ptr<MetaStoreInterfaces> store;
};

TEST_F(BadStateMetaStoreTest, EveryOperationButCloseRethrowsTheStartError) {
  const Tuple a = T("a"), z = T("z");
  const KeyRangeQuery query(TupleRange(a.GetRange(), z.GetRange()), kNoSnapshotId);
  MetaStoreInterfaces& s = *store;
  // The calls are wrapped in functions so that none runs while the table is built; each throws
  // only inside ThrownObject.
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"Open", [&] { s.Open(); }},
      {"GetKeyStore", [&] { s.GetKeyStore(); }},
      {"CreateWriteBatch", [&] { s.CreateWriteBatch(); }},
      {"Commit", [&] { s.Commit(nullptr); }},
      {"GetIterator", [&] { s.GetIterator(query); }},
      {"Flush", [&] { s.Flush(); }},
      {"FetchData", [&] { s.FetchData(FetchQuery()); }},
      {"InvokeProc", [&] { s.InvokeProc(ProcParams("proc")); }},
      {"SetUp", [&] { s.SetUp(MetaStoreSetupParams{}); }},
      {"GetModTime", [&] { s.GetModTime(); }},
      {"PinRanges", [&] { s.PinRanges({}, MetaStorePinType::HardPin); }},
      {"Backup", [&] { s.Backup("/tmp/x"); }},
      {"GetKeyStoreStats", [&] { s.GetKeyStoreStats(); }},
      {"ListSnapshots", [&] { s.ListSnapshots(); }},
      {"GetPhysicalSnapshotIterator", [&] { s.GetPhysicalSnapshotIterator(query); }},
      {"RegisterEvictionObserver", [&] { s.RegisterEvictionObserver(nullptr, nullptr); }},
      {"DeregisterResolutionStrategy", [&] { s.DeregisterResolutionStrategy(1); }},
      {"OnConfigChanged", [&] { s.OnConfigChanged({}); }},
      {"ResetFetchSize", [&] { s.ResetFetchSize(); }},
      {"PerformGC", [&] { s.PerformGC(10); }},
  };
  const void* first = nullptr;
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    const void* thrown = ThrownObject(call);
    // The first call supplies the reference address and the later ones must match it, so a store
    // that made a new exception for each call would fail.
    if (first == nullptr) {
      first = thrown;
    }
    EXPECT_EQ(thrown, first) << "every call shares the one exception object";
  }
}

TEST_F(BadStateMetaStoreTest, CallsThroughSingleInterfacesFailAlike) {
  // The same object is seen through four of its base interfaces. ThrownObject already checks type
  // and message, so a non-null result is enough here.
  TupleKeyStore& keyStore = *store;
  SyncStore& syncStore = *store;
  MetaStoreCacheControl& cache = *store;
  SnapshotManagerBase& snapshots = *store;
  EXPECT_NE(ThrownObject([&] { keyStore.Flush(); }), nullptr);
  EXPECT_NE(ThrownObject([&] { syncStore.InvokeStageProc(ProcParams()); }), nullptr);
  EXPECT_NE(ThrownObject([&] { cache.GetCacheSize(); }), nullptr);
  EXPECT_NE(ThrownObject([&] { snapshots.GetSnapshotStats(); }), nullptr);
}

TEST_F(BadStateMetaStoreTest, CloseNeverFailsAndTheStoreGoesQuietly) {
  EXPECT_NO_THROW(store->Close());
  // A second Close must be as quiet as the first, so callers need not track whether they have
  // closed the store.
  EXPECT_NO_THROW(store->Close());
  store.reset();
  // The start error outlives the store with whoever else holds it.
  EXPECT_EQ(CapturedMessageOf<IoException>(startError), "Cannot open the metadata database");
}

// The store answers calls by rethrowing its error, and std::rethrow_exception requires a non-null
// pointer, so an empty one is rejected at construction and not at the first call.
TEST(BadStateMetaStoreConstructionTest, AnEmptyStartErrorIsRefused) {
  // Cast, so that no compiler reads a declaration of a variable.
  EXPECT_THROW(static_cast<void>(BadStateMetaStore(std::exception_ptr())), InvalidArgumentException);
}

}  // namespace
