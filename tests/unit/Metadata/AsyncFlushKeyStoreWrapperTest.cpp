// The local metadata database behind the flush wrapper: operations reach the
// LMDB store directly, and a flush runs on a worker of the worker pool while
// the asking actor waits, with the store's own failure thrown back to it.
#include "Metadata/AsyncFlushKeyStoreWrapper.h"

#include <gtest/gtest.h>

#include <boost/filesystem/path.hpp>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/CallAsync.h"
#include "Actors/Dispatcher.h"
#include "Actors/Mailbox.h"
#include "Actors/ResumableActorHostBase.h"
#include "Actors/ThreadPoolDispatcher.h"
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
/// (null outside a resumable actor) and counting the flushes that reached
/// it; the next sync can be held at its start until the test lets it go.
class ObservedLmdb final : public LMDBStore {
 public:
  ObservedLmdb() : LMDBStore(std::make_shared<TupleComparator>(), kDefaultEnvironmentFlags, nullptr) {}
  std::vector<ResumableActor*> Syncs() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return syncs_;
  }
  void HoldNextSync() {
    const std::lock_guard<std::mutex> lock(mutex_);
    hold_ = true;
  }
  void ReleaseSync() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      hold_ = false;
    }
    changed_.notify_all();
  }
  /// Whether the held sync runs on one of a dispatcher's own threads.
  bool HeldOnDispatcherThread() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return heldOnDispatcherThread_;
  }
  /// Whether a sync is held within the deadline.
  bool AwaitHeldSync() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, test_support::kDeadline, [&] { return holding_; });
  }
  /// Whether `count` flushes have reached the store within the deadline.
  bool AwaitFlushes(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, test_support::kDeadline, [&] { return flushes_ >= count; });
  }

  void Flush() override {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ++flushes_;
    }
    changed_.notify_all();
    LMDBStore::Flush();
  }

 protected:
  void FlushInternal() override {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      syncs_.push_back(ResumableActorHostBase::currentActor);
      if (hold_) {
        holding_ = true;
        heldOnDispatcherThread_ = Dispatcher::OnDispatcherThread();
        changed_.notify_all();
        // Bounded, so that a fault leaves a failing test rather than a
        // hanging one.
        changed_.wait_for(lock, 2 * test_support::kDeadline, [&] { return !hold_; });
        holding_ = false;
      }
    }
    LMDBStore::FlushInternal();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ResumableActor*> syncs_;
  bool hold_ = false;
  bool holding_ = false;
  bool heldOnDispatcherThread_ = false;
  int flushes_ = 0;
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

// A sync holds the thread it runs on for as long as the disk takes. The
// hosts that wait for that thread must run elsewhere meanwhile: among them
// the worker pool itself, which lingers on the thread after it handed the
// flush to its worker, and which every later flush reaches first. Both
// flushes are asked for from threads outside the pool, which run the turns
// their calls make ready themselves; the pool's workers that hold no sync
// sleep and the slot watch is slowed past the deadline, so only the hand-off
// at the start of the sync lets the second flush reach the store before the
// first sync ends.
TEST(AsyncFlushKeyStoreWrapperBlockingTest, ASyncThatHoldsItsThreadLetsTheNextFlushReachTheStore) {
  auto owned = std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2, std::chrono::hours(1));
  const auto* dispatcher = owned.get();
  ActorSystem system(std::move(owned));
  TempDir dir;
  auto lmdb = std::make_shared<ObservedLmdb>();
  AsyncFlushKeyStoreWrapper wrapper(lmdb);
  wrapper.Open(dir.Path() / "meta", PersistentKeyStore::ResourcePolicy::Keep);
  ActorRef first =
      system.CreateActorOf(system.GetDispatcher(), "First", [] { return new callable_test::RunnerActor(); });
  ActorRef second =
      system.CreateActorOf(system.GetDispatcher(), "Second", [] { return new callable_test::RunnerActor(); });
  // Each flush blocks a thread of its own; the test waits for it with the
  // runners' bound (FinishRunnerCall).
  auto flushFrom = [&](const ActorRef& runner, std::exception_ptr* failure) {
    return std::async(std::launch::async, [&wrapper, runner, failure] {
      try {
        CallExternal(0, runner, &callable_test::Runner::Run, std::function<void()>([&wrapper] { wrapper.Flush(); }));
      } catch (...) {
        *failure = std::current_exception();
      }
    });
  };
  lmdb->HoldNextSync();
  std::exception_ptr firstFailure;
  std::future<void> firstFlush = flushFrom(first, &firstFailure);
  const bool held = lmdb->AwaitHeldSync();
  EXPECT_TRUE(held) << "the first flush never began its sync";
  // A worker may have taken the first flush's turns over from its thread:
  // then that worker holds the sync, and only the other one sleeps.
  const uint32_t idle = lmdb->HeldOnDispatcherThread() ? 1 : 2;
  const auto giveUp = std::chrono::steady_clock::now() + test_support::kDeadline;
  while (dispatcher->SleepingWorkersForTest() < idle && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::yield();
  }
  EXPECT_EQ(dispatcher->SleepingWorkersForTest(), idle);
  std::exception_ptr secondFailure;
  std::future<void> secondFlush = flushFrom(second, &secondFailure);
  EXPECT_TRUE(lmdb->AwaitFlushes(2)) << "the second flush waited for the end of the first sync";
  lmdb->ReleaseSync();
  callable_test::FinishRunnerCall(std::move(firstFlush), system, first, __FILE__, __LINE__);
  callable_test::FinishRunnerCall(std::move(secondFlush), system, second, __FILE__, __LINE__);
  EXPECT_FALSE(firstFailure);
  EXPECT_FALSE(secondFailure);
  // The second flush arrived during the first sync, so it needed a sync of
  // its own.
  EXPECT_EQ(lmdb->Syncs().size(), 2u);
  system.Stop(test_support::kDeadline);
}

}  // namespace
