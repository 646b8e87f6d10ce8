// The write operations of the log store on a real actor: per-file contexts
// and mutexes that live exactly as long as the file's operations, the
// hand-over of pending layouts to the earlier operation of a file, and
// failures that travel to the later operations as the dependent failure.
#include "BlockStore/LogStore/Writer/OperationSet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <random>
#include <unordered_set>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorEvent.h"
#include "Actors/CallAsync.h"
#include "Actors/Mutex.h"
#include "CallableTestSupport.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "BlockStore/LogStore/LayoutManagerContext.h"
#include "ThrownBy.h"

namespace {

using BlockStore::DependentOperationException;
using BlockStore::OperationSet;
using BlockStore::PendingLayout;
using BlockStore::WriteOperation;

const FileId kFile(7, 3);
const FileId kOther(8, 3);

ObjectLayout::Pointer RootOf(uint8_t seed) {
  boost::uuids::uuid id{};
  id.data[0] = seed;
  return ObjectLayout::Pointer::MakeData(id, {4096, 100}, Version(3, seed));
}

std::exception_ptr CauseOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const DependentOperationException& e) {
    return e.Cause();
  }
  return nullptr;
}

class OperationSetTest : public callable_test::SystemFixture {
 protected:
  /// Runs `work` as a further call of the runner actor, interleaved with the
  /// calling one at its awaits.
  std::shared_ptr<Future<void>> Spawn(std::function<void()> work) {
    return MakeQueryCall(*CurrentActor(), 0, runner_, &callable_test::Runner::Run, std::move(work));
  }

  void SetUp() override {
    // Creates the runner, so Spawn has a target.
    RunInActor([] {});
  }
};

TEST_F(OperationSetTest, AFileHasAContextAndMutexExactlyWhileOneOfItsOperationsExists) {
  RunInActor([&] {
    OperationSet set(CurrentActor());
    {
      WriteOperation first(kFile, WriteOperation::kPut, &set);
      Mutex* mutex = first.GetMutex();
      {
        WriteOperation second(kFile, WriteOperation::kTruncate, &set);
        EXPECT_EQ(second.GetMutex(), mutex);
        EXPECT_EQ(set.GetObjectContext(kFile)->queued.size(), 2u);
      }
      EXPECT_EQ(set.GetObjectContext(kFile)->queued.size(), 1u);
    }
    const auto thrown = ThrownBy<AssertionFailedException>([&] { set.GetObjectContext(kFile); });
    EXPECT_EQ(thrown.message, "Trying to reference the ObjectContext for non-existent operation");
    // A new operation gets a new context and a new, free mutex.
    WriteOperation again(kFile, WriteOperation::kPut, &set);
    EXPECT_FALSE(again.GetMutex()->IsLocked());
  });
}

TEST_F(OperationSetTest, AFailureReachesTheNextActiveOperationAtOnceAndTheOneAfterWhenThatFinishes) {
  RunInActor([&] {
    OperationSet set(CurrentActor());
    WriteOperation first(kFile, WriteOperation::kPut, &set);
    WriteOperation second(kFile, WriteOperation::kPut, &set);
    WriteOperation third(kFile, WriteOperation::kPut, &set);
    first.Start();
    second.Start();
    third.Start();
    WriteOperation unrelated(kOther, WriteOperation::kPut, &set);
    unrelated.Start();

    const ExceptionWrapper<ObjectNotFoundException> error(ObjectNotFoundException(), "test", __FILE__, __LINE__,
                                                          "key=", "k");
    first.Complete(error);
    EXPECT_TRUE(second.GetFailure() != nullptr);
    EXPECT_TRUE(third.GetFailure() == nullptr);
    EXPECT_TRUE(unrelated.GetFailure() == nullptr);

    const std::exception_ptr cause = CauseOf([&] { second.Complete(); });
    ASSERT_TRUE(cause != nullptr);
    EXPECT_EQ(cause, first.GetFailure());
    EXPECT_TRUE(third.GetFailure() != nullptr);
    EXPECT_EQ(CauseOf([&] { third.Complete(); }), cause);
    EXPECT_NO_THROW(unrelated.Complete());

    // The recorded failure keeps the type and extra values, not the text.
    try {
      std::rethrow_exception(cause);
    } catch (const ExceptionWrapper<std::exception>& recorded) {
      EXPECT_NE(recorded.TypeName().find("ObjectNotFoundException"), std::string::npos) << recorded.TypeName();
      EXPECT_EQ(recorded.AdditionalArguments(), (std::list<std::string>{"key=", "k"}));
      EXPECT_EQ(std::string(recorded.Function()),
                "void BlockStore::WriteOperation::Complete(const std::exception&)");
    }
  });
}

TEST_F(OperationSetTest, ALaterOperationHandsItsLayoutToTheEarlierOneAndEndsWithIt) {
  for (const bool firstFails : {false, true}) {
    SCOPED_TRACE(firstFails ? "the first fails" : "the first succeeds");
    RunInActor([&] {
      OperationSet set(CurrentActor());
      auto first = std::make_unique<WriteOperation>(kFile, WriteOperation::kPut, &set);
      first->Start();
      first->GetPendingLayout()->rootPointer = RootOf(1);
      ActorEvent waiting(CurrentActor(), false);
      std::string outcome;
      auto later = Spawn([&] {
        WriteOperation second(kFile, WriteOperation::kPut, &set);
        second.Start();
        EXPECT_EQ(second.GetPendingLayout()->rootPointer, RootOf(1));
        second.GetPendingLayout()->rootPointer = RootOf(2);
        second.GetPendingLayout()->gcMarkers.emplace(RootOf(1), kFile);
        WriteOperation* previous = second.GetPreviousActive();
        ASSERT_EQ(previous, first.get());
        second.Complete();
        previous->AcceptPendingLayoutOf(&second);
        second.SetDependency(previous);
        waiting.Set();
        try {
          second.AwaitDependency();
          outcome = "returned";
        } catch (const DependentOperationException&) {
          outcome = "dependent failure";
        }
      });
      waiting.Await();
      // The earlier operation commits what the later one handed over.
      EXPECT_EQ(first->GetPendingLayout()->rootPointer, RootOf(2));
      EXPECT_EQ(first->GetPendingLayout()->gcMarkers.count(RootOf(1)), 1u);
      EXPECT_EQ(outcome, "");
      if (firstFails) {
        first->Complete(std::runtime_error("store down"));
      } else {
        first->Complete();
      }
      EXPECT_EQ(outcome, "") << "woken before the earlier operation ended";
      first.reset();
      later->Get(*CurrentActor());
      EXPECT_EQ(outcome, firstFails ? "dependent failure" : "returned");
    });
  }
}

TEST_F(OperationSetTest, APutInheritsTheEarlierLayoutButNotItsMarkersAndADeleteStartsEmpty) {
  RunInActor([&] {
    OperationSet set(CurrentActor());
    WriteOperation first(kFile, WriteOperation::kPut, &set);
    first.Start();
    PendingLayout& layout = *first.GetPendingLayout();
    layout.rootPointer = RootOf(1);
    const ObjectLayout::DescriptorId pending{RootOf(5).physId, 0};
    const ObjectLayout::DescriptorId added{RootOf(6).physId, 1};
    auto descriptor = std::make_shared<const ObjectLayout::Descriptor>(1, Version(3, 7), 0);
    layout.pendingDescriptors->emplace(pending, descriptor);
    layout.AddDescriptor(added, descriptor);
    layout.gcMarkers.emplace(RootOf(9), kFile);

    WriteOperation put(kFile, WriteOperation::kPut, &set);
    put.Start();
    EXPECT_EQ(put.GetPendingLayout()->rootPointer, RootOf(1));
    EXPECT_EQ(put.GetPendingLayout()->pendingDescriptors->size(), 2u);
    EXPECT_TRUE(put.GetPendingLayout()->gcMarkers.empty());

    WriteOperation erase(kFile, WriteOperation::kDelete, &set);
    erase.Start();
    EXPECT_EQ(erase.GetPendingLayout()->rootPointer.type, ObjectLayout::Pointer::Uninitialized);
    EXPECT_TRUE(erase.GetPendingLayout()->pendingDescriptors->empty());

    // The first one's own descriptors stay pending for later ones until its
    // commit has put them where committed descriptors are found.
    first.Complete();
    EXPECT_NE(put.GetPendingLayout()->FindPending(added), nullptr);
    layout.ReleaseCommitted();
    EXPECT_EQ(put.GetPendingLayout()->FindPending(added), nullptr);
    EXPECT_NE(put.GetPendingLayout()->FindPending(pending), nullptr);
  });
}

// Many writes of one file in flight, starting and completing in a seeded
// scramble as the log store runs them: each start adds descriptors of its
// own new object, a completion hands the ones its operation added to the
// previous one, and the first one commits. After every step each active
// operation finds pending at least what a model that erases every added
// descriptor from every later operation at its completion gives, and
// nothing but what uncommitted operations added: a committed descriptor is
// pending no more, so the pending ones never outgrow the writes in flight.
TEST_F(OperationSetTest, LaterOperationsHoldPendingWhatEarlierOnesAddedAndHaveNotCompleted) {
  using Ids = std::unordered_set<ObjectLayout::DescriptorId>;
  struct Modelled {
    std::unique_ptr<WriteOperation> operation;
    Ids pending;
    Ids added;
  };
  const auto keys = [](const BlockStore::DescriptorMap& map) {
    Ids ids;
    for (const auto& [id, descriptor] : map) {
      ids.insert(id);
    }
    return ids;
  };
  RunInActor([&] {
    OperationSet set(CurrentActor());
    auto descriptor = std::make_shared<const ObjectLayout::Descriptor>(1, Version(3, 7), 0);
    std::mt19937 random(20261228);
    std::list<Modelled> active;  // start order, as the set's own list
    std::vector<std::unique_ptr<WriteOperation>> completed;
    Ids uncommitted;
    uint32_t objects = 0;
    size_t mostInFlight = 0;
    for (int step = 0; step < 3000; ++step) {
      SCOPED_TRACE(step);
      if (active.empty() || (active.size() < 64 && random() % 2 == 0)) {
        Modelled started{std::make_unique<WriteOperation>(kFile, WriteOperation::kPut, &set), {}, {}};
        started.operation->Start();
        if (!active.empty()) {
          started.pending = active.back().pending;
          started.pending.insert(active.back().added.begin(), active.back().added.end());
        }
        boost::uuids::uuid object{};
        std::memcpy(object.data, &++objects, sizeof(objects));
        for (uint32_t index = 0; index < 1 + random() % 3; ++index) {
          const ObjectLayout::DescriptorId id{object, index};
          started.operation->GetPendingLayout()->AddDescriptor(id, descriptor);
          started.added.insert(id);
          uncommitted.insert(id);
        }
        active.push_back(std::move(started));
        mostInFlight = std::max(mostInFlight, active.size());
      } else {
        // Mostly the older ones, as uploads started earlier finish earlier.
        const size_t which = std::min<size_t>(random() % active.size(), random() % active.size());
        auto done = std::next(active.begin(), static_cast<std::ptrdiff_t>(which));
        WriteOperation* previous = done->operation->GetPreviousActive();
        done->operation->Complete();
        for (auto later = std::next(done); later != active.end(); ++later) {
          for (const auto& id : done->added) {
            later->pending.erase(id);
          }
        }
        if (previous != nullptr) {
          ASSERT_EQ(previous, std::prev(done)->operation.get());
          previous->AcceptPendingLayoutOf(done->operation.get());
          std::prev(done)->added.insert(done->added.begin(), done->added.end());
        } else {
          // The commit, as the layout writer makes it.
          for (const auto& id : done->added) {
            uncommitted.erase(id);
          }
          done->operation->GetPendingLayout()->ReleaseCommitted();
        }
        completed.push_back(std::move(done->operation));
        active.erase(done);
      }
      for (const Modelled& modelled : active) {
        const PendingLayout& layout = *modelled.operation->GetPendingLayout();
        for (const auto& id : modelled.pending) {
          ASSERT_NE(layout.FindPending(id), nullptr);
        }
        ASSERT_EQ(keys(*layout.pendingDescriptors), uncommitted);
        ASSERT_EQ(keys(layout.addedDescriptors), modelled.added);
      }
    }
    EXPECT_GE(mostInFlight, 32u);
  });
}

TEST_F(OperationSetTest, CountsAddUpOverFilesAndAwaitAllEndsWithTheLastOperation) {
  RunInActor([&] {
    OperationSet set(CurrentActor());
    set.AwaitAll();  // empty: returns at once
    std::vector<std::unique_ptr<WriteOperation>> operations;
    for (int i = 0; i < 3; ++i) {
      operations.push_back(std::make_unique<WriteOperation>(kFile, WriteOperation::kPut, &set));
    }
    operations[2]->Start();
    for (int i = 0; i < 3; ++i) {
      auto operation = std::make_unique<WriteOperation>(kOther, WriteOperation::kPut, &set);
      operation->Start();
      operation->Complete();
      operations.push_back(std::move(operation));
    }
    uint64_t queued = 0;
    uint64_t active = 0;
    uint64_t pending = 0;
    set.GetCounts(queued, active, pending);
    EXPECT_EQ(queued, 2u);
    EXPECT_EQ(active, 1u);
    EXPECT_EQ(pending, 3u);

    bool allDone = false;
    auto waiter = Spawn([&] {
      set.AwaitAll();
      allDone = true;
    });
    while (operations.size() > 1) {
      operations.erase(operations.begin());
      Spawn([] {})->Get(*CurrentActor());  // lets the waiter run
      EXPECT_FALSE(allDone);
    }
    // An operation that arrives while the waiter waits is waited for too.
    auto late = std::make_unique<WriteOperation>(kOther, WriteOperation::kPut, &set);
    operations.clear();
    Spawn([] {})->Get(*CurrentActor());
    EXPECT_FALSE(allDone);
    late.reset();
    waiter->Get(*CurrentActor());
    EXPECT_TRUE(allDone);
  });
}

}  // namespace
