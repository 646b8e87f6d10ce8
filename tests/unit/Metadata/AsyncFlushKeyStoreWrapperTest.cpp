// The local metadata database behind the flush wrapper: operations reach the
// LMDB store directly, and a flush runs on a worker of the worker pool while
// the asking actor waits, with the store's own failure thrown back to it.
#include "Metadata/AsyncFlushKeyStoreWrapper.h"

#include <gtest/gtest.h>

#include <boost/filesystem/path.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Actors/CallAsync.h"
#include "Actors/ResumableActorHostBase.h"
#include "CallableTestSupport.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Tuple/TupleElement.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "LogCapture.h"
#include "TempDir.h"
#include "ThrownBy.h"
#include "TestDeadline.h"

namespace {

/// The LMDB store, noting the actor whose call runs every sync of a flush
/// (null outside a resumable actor).
class ObservedLmdb final : public LMDBStore {
 public:
  ObservedLmdb() : LMDBStore(std::make_shared<TupleComparator>(), kDefaultEnvironmentFlags, nullptr) {}
  std::vector<ResumableActor*> Syncs() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return syncs_;
  }

 protected:
  void FlushInternal() override {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      syncs_.push_back(ResumableActorHostBase::currentActor);
    }
    LMDBStore::FlushInternal();
  }

 private:
  std::mutex mutex_;
  std::vector<ResumableActor*> syncs_;
};

class AsyncFlushKeyStoreWrapperTest : public callable_test::SystemFixture {
 protected:
  AsyncFlushKeyStoreWrapperTest() { wrapper_.Open(dir_.Path() / "meta", PersistentKeyStore::ResourcePolicy::Keep); }
  ~AsyncFlushKeyStoreWrapperTest() override { system_.Stop(test_support::kDeadline); }

  TempDir dir_;
  std::shared_ptr<ObservedLmdb> lmdb_ = std::make_shared<ObservedLmdb>();
  AsyncFlushKeyStoreWrapper wrapper_{lmdb_};
};

/// The store orders tuples: keys are encoded ones.
Tuple Key(const std::string& text) {
  Tuple key;
  key.Append(TupleElement(text));
  return key;
}

TEST_F(AsyncFlushKeyStoreWrapperTest, OperationsReachTheWrappedStore) {
  const Tuple key = Key("k");
  const std::string value = "v1";
  wrapper_.Put(key.GetRange(), MemRange(value.data(), value.size()));
  MutableBuffer out;
  const MemRange found = lmdb_->Get(key.GetRange(), &out, nullptr);
  EXPECT_EQ(std::string(found.Data(), found.Size()), value);
  EXPECT_TRUE(wrapper_.Exists(key.GetRange(), nullptr));
  auto batch = wrapper_.CreateWriteBatch();
  batch->Delete(key.GetRange());
  wrapper_.CommitWrites(batch);
  EXPECT_FALSE(lmdb_->Exists(key.GetRange(), nullptr));
  EXPECT_EQ(wrapper_.GetPath(), lmdb_->GetPath());
  EXPECT_EQ(wrapper_.GetMaxKeySize(), lmdb_->GetMaxKeySize());
  EXPECT_NE(wrapper_.GetMaxKeySize(), lmdb_->KeyStore::GetMaxKeySize());
  // The store's own answer, its refusal included, comes back unchanged.
  EXPECT_EQ(WrappedMessageOf<NotImplementedException>([&] { wrapper_.CreateReadOnlyClone(); }),
            WrappedMessageOf<NotImplementedException>([&] { lmdb_->CreateReadOnlyClone(); }));
}

TEST_F(AsyncFlushKeyStoreWrapperTest, FlushRunsOnAWorkerWhileTheActorWaits) {
  const LogCapture log("AsyncFlushKeyStore");
  ResumableActor* caller = nullptr;
  RunInActor([&] {
    caller = CurrentActor();
    wrapper_.Flush();
    wrapper_.Flush();
  });
  const auto syncs = lmdb_->Syncs();
  ASSERT_EQ(syncs.size(), 2u) << "one flush of the store per request";
  // Each ran in a worker of the pool, not in the waiting call.
  for (ResumableActor* actor : syncs) {
    EXPECT_NE(actor, nullptr);
    EXPECT_NE(actor, caller);
  }
  EXPECT_EQ(log.Count("Scheduling flush"), 2);
}

TEST_F(AsyncFlushKeyStoreWrapperTest, TheStoresFailureReachesTheWaitingActor) {
  lmdb_->Close();
  std::string message;
  RunInActor([&] { message = WrappedMessageOf<InvalidStateException>([&] { wrapper_.Flush(); }); });
  EXPECT_EQ(message, "Tried to flush keystore that is closed.");
}

TEST_F(AsyncFlushKeyStoreWrapperTest, FlushOutsideAnActorIsRefusedAndFlushesNothing) {
  const Thrown thrown = ThrownBy<InternalErrorException>([&] { wrapper_.Flush(); });
  EXPECT_TRUE(thrown.thrown);
  EXPECT_EQ(thrown.message, "Async/Await call outside the context of a resumable actor.");
  EXPECT_TRUE(lmdb_->Syncs().empty());
}

}  // namespace
