// The wrappers that put a tuple store living in an actor behind an ordinary
// TupleKeyStore: awaited from resumable actors, blocked on from other threads;
// the blocking and smart ones also carry stored-procedure calls.
#include "KeyStore/Common/AwaitingTupleKeyStore.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallableActor.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/Tuple.h"
#include "KeyStore/MemKeyStore/TupleMemKeyStore.h"
#include "KeyStoreTestSupport.h"
#include "CallableTestSupport.h"
#include "TestDeadline.h"

namespace {

using keystore_test::MakeTuple;

Tuple Key(uint32_t n) { return MakeTuple({TupleElement(n)}); }

std::vector<uint32_t> KeysOf(IteratorBase<ConstTuple>& iterator) {
  std::vector<uint32_t> keys;
  for (; iterator.IsValid(); iterator.MoveNext()) {
    keys.push_back(iterator.GetKey().Get(0).GetUInt32());
  }
  return keys;
}

KeyRangeQuery Everything() { return KeyRangeQuery(TupleRange(), kNoSnapshotId); }

// A batch that holds nothing of the store that made it, as the metadata
// store's: its puts, in order, and more of its kind made without the store.
class ListBatch final : public TupleWriteBatch {
 public:
  void Put(const ConstTuple& key, const ConstTuple& value) override { puts.emplace_back(Tuple(key), Tuple(value)); }
  void Delete(const ConstTuple&) override {}
  void Visit(const Visitor&) override {}
  size_t GetSize() override { return puts.size(); }
  void RegisterCacheRange(const TupleRange&) override {}
  void DeleteCacheRange(const TupleRange&) override {}
  void DeleteRange(const TupleRange&) override {}
  void DropLocalRange(const TupleRange&) override {}
  std::shared_ptr<TupleWriteBatch> NewEmpty() const override { return std::make_shared<ListBatch>(); }

  std::vector<std::pair<Tuple, Tuple>> puts;
};

// The served store: a TupleMemKeyStore that records what reaches it and can
// be told to fail its commits. It also plays a metadata store with a few
// stored procedures over the same data:
//   "Put"     puts argument -> second argument; answers (1)
//   "Get"     answers the value stored under the argument, () when none
//   "Echo"    answers the parameters it received, as one tuple
//   "OutOfRange" throws a plain std::out_of_range
//   any other name throws the wrapped NotImplementedException.
class StoreActor : public CallableActor<TupleKeyStore, MetaStoreBase> {
 public:
  std::shared_ptr<TupleWriteBatch> CreateWriteBatch() const override {
    Record();
    if (listBatches) {
      return std::make_shared<ListBatch>();
    }
    return store_.CreateWriteBatch();
  }
  void Commit(std::shared_ptr<TupleWriteBatch> batch) override {
    Record();
    if (failCommits) {
      ORVIK_THROW(InvalidArgumentException("Commit refused"), 7);
    }
    if (const auto* list = dynamic_cast<const ListBatch*>(batch.get())) {
      batch = store_.CreateWriteBatch();
      for (const auto& [key, value] : list->puts) {
        batch->Put(key, value);
      }
    }
    store_.Commit(std::move(batch));
  }
  std::unique_ptr<IteratorBase<ConstTuple>> GetIterator(const KeyRangeQuery& query) const override {
    Record();
    {
      std::lock_guard<std::mutex> guard(mutex_);
      lastQuery_.emplace(query);
    }
    return store_.GetIterator(query);
  }
  void Flush() override { Record(); }

  MetaStoreProcResult InvokeProc(const ProcParams& params) override {
    Record();
    if (params.name == "Put") {
      auto batch = store_.CreateWriteBatch();
      batch->Put(params.argument, params.secondArgument);
      store_.Commit(batch);
      return MetaStoreProcResult(MakeTuple({TupleElement(1u)}));
    }
    if (params.name == "Get") {
      auto iterator = store_.GetIterator(
          KeyRangeQuery(TupleRange(params.argument.GetRange(), params.argument.GetRange()), kNoSnapshotId));
      return iterator->IsValid() ? MetaStoreProcResult(Tuple(iterator->GetValue())) : MetaStoreProcResult();
    }
    if (params.name == "Echo") {
      return MetaStoreProcResult(
          MakeTuple({TupleElement(params.name), TupleElement(params.argument), TupleElement(params.secondArgument),
                     TupleElement(params.maxSize), TupleElement(params.maxKeys),
                     params.readVersion ? TupleElement(*params.readVersion) : TupleElement(std::string("latest"))}));
    }
    if (params.name == "OutOfRange") {
      throw std::out_of_range("no such position");
    }
    ORVIK_THROW(NotImplementedException("Stored procedure does not exist"), params.name);
  }

  int Calls() const { return calls_; }
  MessagePriority LastPriority() const { return lastPriority_; }
  std::optional<KeyRangeQuery> LastQuery() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return lastQuery_;
  }

  std::atomic<bool> failCommits{false};
  /// CreateWriteBatch makes ListBatch objects, which Commit takes too.
  std::atomic<bool> listBatches{false};

 private:
  void Record() const {
    lastPriority_ = const_cast<StoreActor*>(this)->GetCurrentPriority();
    ++calls_;
  }

  TupleMemKeyStore store_;
  mutable std::atomic<int> calls_{0};
  mutable std::atomic<MessagePriority> lastPriority_{-1};
  mutable std::mutex mutex_;
  mutable std::optional<KeyRangeQuery> lastQuery_;
};

using callable_test::Runner;
using callable_test::RunnerActor;

// One worker only: a wrapper that blocked the worker inside an actor instead
// of awaiting would leave the store actor no thread to answer on.
class AwaitingStoreTest : public ::testing::Test {
 protected:
  AwaitingStoreTest() : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(1)) {
    storeRef_ = system_.CreateActorOf(system_.GetDispatcher(), "Store", [this] {
      store_ = new StoreActor();
      return store_;
    });
    runner_ = system_.CreateActorOf(system_.GetDispatcher(), "Runner", [] { return new RunnerActor(); });
    // A round trip makes sure the store actor has been built.
    RunInActor([] {});
  }
  ~AwaitingStoreTest() override { system_.Stop(test_support::kDeadline); }

  /// Runs `work` inside a call of the runner, bounded (FinishRunnerCall).
  void RunInActor(std::function<void()> work, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    callable_test::FinishRunnerCall(MakeExternalCall(0, runner_, &Runner::Run, std::move(work)), system_, runner_,
                                    file, line);
  }

  // The ways a caller reaches a procedure: blocking from a plain thread,
  // and the smart store from a plain thread and from inside an actor.
  enum class ProcWay { kBlocking, kSmartOutside, kSmartInActor };
  static constexpr ProcWay kProcWays[] = {ProcWay::kBlocking, ProcWay::kSmartOutside, ProcWay::kSmartInActor};

  // Runs `body` with a store of `way` (seen as its MetaStoreBase) where that
  // way calls from.
  void WithProcStore(ProcWay way, MessagePriority priority,
                     const std::function<void(MetaStoreBase&, TupleKeyStore&)>& body,
                     const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    if (way == ProcWay::kBlocking) {
      BlockingTupleKeyStore store(storeRef_, priority);
      body(store, store);
      return;
    }
    SmartAwaitTupleKeyStore store(storeRef_, priority);
    if (way == ProcWay::kSmartOutside) {
      body(store, store);
    } else {
      RunInActor([&] { body(store, store); }, file, line);
    }
  }

  // Writes keys through `store` and reads them all back.
  static std::vector<uint32_t> WriteAndRead(TupleKeyStore& store, std::initializer_list<uint32_t> keys) {
    auto batch = store.CreateWriteBatch();
    for (uint32_t key : keys) {
      batch->Put(Key(key), Key(key * 10));
    }
    store.Commit(batch);
    store.Flush();
    auto iterator = store.GetIterator(Everything());
    return KeysOf(*iterator);
  }

  ActorSystem system_;
  ActorRef storeRef_;
  ActorRef runner_;
  StoreActor* store_ = nullptr;
};

TEST_F(AwaitingStoreTest, AwaitingStoreServesEveryOperationInsideAnActor) {
  AwaitingTupleKeyStore store(storeRef_, 3);
  std::vector<uint32_t> keys;
  RunInActor([&] { keys = WriteAndRead(store, {2, 1}); });
  EXPECT_EQ(keys, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(store_->Calls(), 4);
  EXPECT_EQ(store_->LastPriority(), 3);
}

TEST_F(AwaitingStoreTest, AwaitingStoresOutsideAnActorFailBeforeSendingAnything) {
  AwaitingTupleKeyStore awaiting(storeRef_, 0);
  AwaitingSnapshotTupleKeyStore snapshot(storeRef_, 0);
  const char* const kText = "Async/Await call outside the context of a resumable actor.";
  for (AwaitingTupleKeyStore* store : {&awaiting, static_cast<AwaitingTupleKeyStore*>(&snapshot)}) {
    EXPECT_EQ(MessageOf<InternalErrorException>([&] { store->CreateWriteBatch(); }), kText);
    EXPECT_EQ(MessageOf<InternalErrorException>([&] { store->Commit(nullptr); }), kText);
    EXPECT_EQ(MessageOf<InternalErrorException>([&] { store->GetIterator(Everything()); }), kText);
    EXPECT_EQ(MessageOf<InternalErrorException>([&] { store->Flush(); }), kText);
  }
  // Any message sent would have been served before this round trip returns.
  RunInActor([] {});
  EXPECT_EQ(store_->Calls(), 0);
}

TEST_F(AwaitingStoreTest, SnapshotStoreForwardsOnlyRangeAndLimitsWithItsOwnSnapshot) {
  AwaitingSnapshotTupleKeyStore store(storeRef_, 0);
  EXPECT_EQ(store.GetSnapshotId(), kNoSnapshotId);
  RunInActor([&] { WriteAndRead(store, {1, 2, 3, 4}); });

  const Tuple from = Key(2);
  KeyRangeQuery query(TupleRange(from.GetRange(), MemRange()), 5, {2, 1000});
  query.optionText1 = "caller's option";
  query.optionFlag1 = false;
  query.creationTime -= std::chrono::hours(1);
  const auto callTime = std::chrono::system_clock::now();
  std::vector<uint32_t> keys;
  bool hasMore = false;
  RunInActor([&] {
    auto iterator = store.GetIterator(query);
    keys = KeysOf(*iterator);
    hasMore = iterator->HasMore();
  });
  EXPECT_EQ(keys, (std::vector<uint32_t>{2, 3}));
  EXPECT_TRUE(hasMore);

  const std::optional<KeyRangeQuery> received = store_->LastQuery();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->snapshotId, kNoSnapshotId);
  EXPECT_EQ(received->GetLimits(), KeyRangeLimits(2, 1000));
  EXPECT_EQ(ConstTuple(received->start.GetRange()).Get(0).GetUInt32(), 2u);
  EXPECT_TRUE(received->end.GetRange().IsEmpty());
  EXPECT_EQ(received->optionText1, "");
  EXPECT_TRUE(received->optionFlag1);
  EXPECT_GE(received->creationTime, callTime);
}

TEST_F(AwaitingStoreTest, BlockingStoreServesThreadsOutsideTheActors) {
  BlockingTupleKeyStore store(storeRef_, 2);
  EXPECT_EQ(WriteAndRead(store, {5, 4}), (std::vector<uint32_t>{4, 5}));
  EXPECT_EQ(store_->LastPriority(), 2);
}

TEST_F(AwaitingStoreTest, SmartStoreBlocksOutsideAndAwaitsInsideAnActor) {
  SmartAwaitTupleKeyStore store(storeRef_, 1);
  EXPECT_EQ(WriteAndRead(store, {1}), (std::vector<uint32_t>{1}));
  std::vector<uint32_t> keys;
  // With one worker, this returns only if the call inside the runner awaits.
  RunInActor([&] { keys = WriteAndRead(store, {2}); });
  EXPECT_EQ(keys, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(store_->LastPriority(), 1);
}

TEST_F(AwaitingStoreTest, TheActorsExceptionsReachTheCallerUnchanged) {
  store_->failCommits = true;
  AwaitingTupleKeyStore awaiting(storeRef_, 0);
  BlockingTupleKeyStore blocking(storeRef_, 0);
  SmartAwaitTupleKeyStore smart(storeRef_, 0);

  EXPECT_EQ(MessageOf<InvalidArgumentException>([&] { blocking.Commit(blocking.CreateWriteBatch()); }),
            "Commit refused");
  EXPECT_EQ(MessageOf<InvalidArgumentException>([&] { smart.Commit(smart.CreateWriteBatch()); }), "Commit refused");
  RunInActor([&] {
    EXPECT_EQ(MessageOf<InvalidArgumentException>([&] { awaiting.Commit(awaiting.CreateWriteBatch()); }),
              "Commit refused");
    EXPECT_EQ(MessageOf<InvalidArgumentException>([&] { smart.Commit(smart.CreateWriteBatch()); }),
              "Commit refused");
  });
  // A batch the store did not make is refused by the store itself.
  EXPECT_THROW(blocking.Commit(nullptr), InvalidArgumentException);
}

// A batch of a kind that makes itself is asked of the store once, the later
// ones are made by the wrapper: a call to the store's actor for an empty
// batch waits behind every other call the store is serving. A batch of
// another kind (the memory store's own, which names its store) is asked of
// the store each time. Either way each batch is new, empty and of the
// store's kind, and commits there.
TEST_F(AwaitingStoreTest, BatchesOfAKindThatMakesItselfAreAskedOfTheStoreOnce) {
  enum class Way { kAwaiting, kBlocking, kSmartOutside, kSmartInActor };
  struct Case {
    Way way;
    bool listBatches;
    int asked;  // of three batches, those the store made
  };
  const std::vector<Case> cases = {
      {Way::kAwaiting, true, 1},     {Way::kBlocking, true, 1},  {Way::kSmartOutside, true, 1},
      {Way::kSmartInActor, true, 1}, {Way::kAwaiting, false, 3}, {Way::kBlocking, false, 3},
  };
  uint32_t key = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.way)) + (c.listBatches ? " list" : " memory"));
    store_->listBatches = c.listBatches;
    const auto makeThree = [&](TupleKeyStore& store) {
      const int before = store_->Calls();
      std::vector<std::shared_ptr<TupleWriteBatch>> batches;
      for (int i = 0; i < 3; ++i) {
        batches.push_back(store.CreateWriteBatch());
      }
      EXPECT_EQ(store_->Calls() - before, c.asked);
      for (size_t i = 0; i < batches.size(); ++i) {
        ASSERT_NE(batches[i], nullptr);
        EXPECT_EQ(batches[i]->GetSize(), 0u);
        EXPECT_EQ(dynamic_cast<ListBatch*>(batches[i].get()) != nullptr, c.listBatches);
        for (size_t j = 0; j < i; ++j) {
          EXPECT_NE(batches[i], batches[j]);
        }
      }
      for (const std::shared_ptr<TupleWriteBatch>& batch : batches) {
        ++key;
        batch->Put(Key(key), Key(key * 10));
        store.Commit(batch);
      }
      auto iterator = store.GetIterator(Everything());
      EXPECT_EQ(KeysOf(*iterator).size(), key);
    };
    switch (c.way) {
      case Way::kAwaiting: {
        AwaitingTupleKeyStore store(storeRef_, 0);
        RunInActor([&] { makeThree(store); });
        break;
      }
      case Way::kBlocking: {
        BlockingTupleKeyStore store(storeRef_, 0);
        makeThree(store);
        break;
      }
      case Way::kSmartOutside: {
        SmartAwaitTupleKeyStore store(storeRef_, 0);
        makeThree(store);
        break;
      }
      case Way::kSmartInActor: {
        SmartAwaitTupleKeyStore store(storeRef_, 0);
        RunInActor([&] { makeThree(store); });
        break;
      }
    }
  }
}

TEST_F(AwaitingStoreTest, ManyOutsideThreadsShareOneBlockingStore) {
  BlockingTupleKeyStore store(storeRef_, 0);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      for (uint32_t i = 0; i < 25; ++i) {
        auto batch = store.CreateWriteBatch();
        batch->Put(Key(t * 100 + i), Key(i));
        store.Commit(batch);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  auto iterator = store.GetIterator(Everything());
  EXPECT_EQ(KeysOf(*iterator).size(), 100u);
}

TEST_F(AwaitingStoreTest, ProcCallsReachTheActorAndReturnTheirResult) {
  uint32_t key = 0;
  for (ProcWay way : kProcWays) {
    SCOPED_TRACE(static_cast<int>(way));
    ++key;
    WithProcStore(way, 4, [&](MetaStoreBase& procs, TupleKeyStore& store) {
      const MetaStoreProcResult put =
          procs.InvokeProc(ProcParams("Put", Key(key), MakeTuple({TupleElement(std::string("value"))})));
      EXPECT_EQ(put.value.ToString(), "(1)");
      EXPECT_EQ(store_->LastPriority(), 4);

      MetaStoreProcResult got = procs.InvokeProc(ProcParams("Get", Key(key)));
      EXPECT_EQ(got.value.ToString(), "(\"value\")");
      // Moving the result out keeps the tuple's bytes with it.
      const MetaStoreProcResult moved = std::move(got);
      EXPECT_EQ(moved.value.ToString(), "(\"value\")");
      EXPECT_EQ(procs.InvokeProc(ProcParams("Get", Key(99))).value.ToString(), "()");

      // The procedure wrote into the same store the wrapper's reads address.
      auto iterator = store.GetIterator(Everything());
      EXPECT_EQ(KeysOf(*iterator).size(), key);
    });
  }
}

TEST_F(AwaitingStoreTest, ProcParamsArriveWhole) {
  ProcParams plain("Echo", MakeTuple({TupleElement(std::string("first"))}));
  ProcParams full("Echo", Key(7), MakeTuple({TupleElement(8u), TupleElement(std::string("second"))}));
  full.maxSize = 4096;
  full.maxKeys = 12;
  full.readVersion = Version(3, 1234);
  for (ProcWay way : kProcWays) {
    SCOPED_TRACE(static_cast<int>(way));
    WithProcStore(way, 0, [&](MetaStoreBase& procs, TupleKeyStore&) {
      for (const ProcParams* params : {&plain, &full}) {
        const MetaStoreProcResult echo = procs.InvokeProc(*params);
        ASSERT_EQ(echo.value.Size(), 6u);
        EXPECT_EQ(echo.value.Get(0).TextAsString(), "Echo");
        EXPECT_EQ(ConstTuple(echo.value.Get(1)).ToString(), params->argument.ToString());
        EXPECT_EQ(ConstTuple(echo.value.Get(2)).ToString(), params->secondArgument.ToString());
        EXPECT_EQ(echo.value.Get(3).GetUInt64(), params->maxSize);
        EXPECT_EQ(echo.value.Get(4).GetUInt64(), params->maxKeys);
        if (params->readVersion) {
          EXPECT_EQ(echo.value.Get(5).GetVersion(), *params->readVersion);
        } else {
          EXPECT_EQ(echo.value.Get(5).TextAsString(), "latest");
        }
      }
    });
  }
  // Unset limits mean no limit.
  EXPECT_EQ(plain.maxSize, UINT64_MAX);
  EXPECT_EQ(plain.maxKeys, UINT64_MAX);
  EXPECT_FALSE(plain.readVersion.has_value());
}

TEST_F(AwaitingStoreTest, ProcFailuresReachTheCallerUnchanged) {
  for (ProcWay way : kProcWays) {
    SCOPED_TRACE(static_cast<int>(way));
    WithProcStore(way, 0, [&](MetaStoreBase& procs, TupleKeyStore&) {
      try {
        procs.InvokeProc(ProcParams("Missing"));
        ADD_FAILURE() << "no exception";
      } catch (const NotImplementedException& e) {
        EXPECT_STREQ(GetOriginalExceptionMessage(e), "Stored procedure does not exist");
        const auto* details = dynamic_cast<const ExceptionDetails*>(&e);
        ASSERT_NE(details, nullptr);
        EXPECT_EQ(details->AdditionalArguments(), std::list<std::string>{"Missing"});
      }
      // A plain standard exception stays plain.
      try {
        procs.InvokeProc(ProcParams("OutOfRange"));
        ADD_FAILURE() << "no exception";
      } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "no such position");
        EXPECT_EQ(dynamic_cast<const ExceptionWrapperBase*>(&e), nullptr);
      }
    });
  }
}

}  // namespace
