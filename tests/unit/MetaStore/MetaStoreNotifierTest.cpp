// The notifier of remote updates on a real actor system: a metadata-store
// actor owns the notifier and serves the registrations; observer actors
// record what they are told. After each notification the test asks every
// observer what it heard: that question reaches the observer's mailbox after
// any message the notification sent it, at the same priority, so the answer
// includes every delivery and "nothing heard" is a real answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallableActor.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Actors/WaiterList.h"
#include "BoundedCall.h"
#include "Common/Exceptions.h"
#include "Common/Utils/ScopedAction.h"
#include "LogCapture.h"
#include "MetaStore/Common/MetaStoreUpdates.h"
#include "MetaStore/MetaStore/MetaStoreNotifier.h"
#include "ThrownBy.h"
#include "BoxedTestSupport.h"
#include "TestDeadline.h"

using MetaStoreCommonTest::T;

namespace {

using Transaction = MetaStoreObserver::MetaStoreTransaction;
using UpdateList = MetaStoreNotifierBase::UpdateList;

// The test's way into the metadata-store actor.
class NotifyDriver {
 public:
  virtual ~NotifyDriver() = default;
  virtual void Notify(UpdateList allKeys, UpdateList cachedKeys) = 0;
  virtual std::pair<uint64_t, uint64_t> Counts() = 0;
  /// Returns once every message is handed to its observer, with the
  /// counters as they are then.
  virtual MetaStoreDeliveryStats AwaitDelivered() = 0;
  virtual MetaStoreDeliveryStats Deliveries() = 0;
};

// Owns the notifier and uses it on its own turns only, as the metadata-store
// actor does.
class StoreActor final : public CallableActor<MetaStoreObservable, NotifyDriver> {
 public:
  explicit StoreActor(std::chrono::milliseconds deliveryBound = MetaStoreNotifier::kDefaultDeliveryBound)
      : notifier_(deliveryBound) {}
  uint32_t RegisterObserver(const KeyFilter& filter, ActorRef observer, Scope scope) override {
    return notifier_.RegisterObserver(filter, std::move(observer), scope);
  }
  void DeregisterObserver(uint32_t id) override { notifier_.DeregisterObserver(id); }
  std::shared_ptr<const MetaStoreObserverProgress> GetObserverProgress(uint32_t id) override {
    return notifier_.GetObserverProgress(id);
  }
  void Notify(UpdateList allKeys, UpdateList cachedKeys) override {
    notifier_.NotifyRemoteUpdates(allKeys, cachedKeys);
  }
  std::pair<uint64_t, uint64_t> Counts() override { return notifier_.GetNotificationCounts(); }
  MetaStoreDeliveryStats AwaitDelivered() override {
    notifier_.AwaitDelivered();
    return notifier_.GetDeliveryStats();
  }
  MetaStoreDeliveryStats Deliveries() override { return notifier_.GetDeliveryStats(); }

 private:
  MetaStoreNotifier notifier_;
};

class ObserverProbe {
 public:
  virtual ~ObserverProbe() = default;
  virtual std::vector<Transaction> Heard() = 0;
};

class ObserverActor final : public CallableActor<MetaStoreObserver, ObserverProbe> {
 public:
  void OnRemoteUpdates(Transaction transaction) override { heard_.push_back(std::move(transaction)); }
  std::vector<Transaction> Heard() override { return heard_; }

 private:
  std::vector<Transaction> heard_;
};

class ObserverGate {
 public:
  virtual ~ObserverGate() = default;
  /// Lets every held call end, and the later ones through.
  virtual void Open() = 0;
  /// Lets one held call end, or the next one through.
  virtual void LetOneThrough() = 0;
};

// Records what it is told, then holds the call (parked) until the gate
// opens: an observer that holds its answers back.
class HoldingObserverActor final : public CallableActor<MetaStoreObserver, ObserverProbe, ObserverGate> {
 public:
  void OnRemoteUpdates(Transaction transaction) override {
    heard_.push_back(std::move(transaction));
    while (!open_ && passes_ == 0) {
      gate_.Wait();
    }
    if (!open_) {
      --passes_;
    }
  }
  std::vector<Transaction> Heard() override { return heard_; }
  void Open() override {
    open_ = true;
    gate_.NotifyAll();
  }
  void LetOneThrough() override {
    ++passes_;
    gate_.NotifyOne();
  }

 private:
  std::vector<Transaction> heard_;
  bool open_ = false;
  int passes_ = 0;
  WaiterList gate_;
};

// Which of the store's filters and the first observer's counts comes first,
// with nothing between the threads that orders them for the sanitizer: the
// waits are on relaxed atomics, which order nothing.
struct CountRace {
  std::atomic<bool> observerStarted{false};
  std::atomic<int> filtersRun{0};
};

// Counts the elements of every tuple it is told of, on its own thread, as
// the observers that decode keys do: once the store's thread has run
// `expectedFilters` filters, which wait for this observer to have started.
class CountingObserverActor final : public CallableActor<MetaStoreObserver, ObserverProbe> {
 public:
  CountingObserverActor(CountRace& race, int expectedFilters) : race_(race), expectedFilters_(expectedFilters) {}

  void OnRemoteUpdates(Transaction transaction) override {
    race_.observerStarted.store(true, std::memory_order_relaxed);
    const auto deadline = std::chrono::steady_clock::now() + test_support::kDeadline;
    while (race_.filtersRun.load(std::memory_order_relaxed) < expectedFilters_ &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    for (const auto& update : transaction) {
      update->key.Size();
      if (update->value) {
        update->value->Size();
      }
    }
    heard_.push_back(std::move(transaction));
  }
  std::vector<Transaction> Heard() override { return heard_; }

 private:
  CountRace& race_;
  const int expectedFilters_;
  std::vector<Transaction> heard_;
};

std::shared_ptr<MetaStoreUpdate> Put(const std::string& key, const std::string& value) {
  return std::make_shared<MetaStoreUpdate>(
      MetaStoreUpdate::Put(BoxedKey(BoxedIndex::App, T(key)), BoxedValue(T(value))));
}

std::shared_ptr<MetaStoreUpdate> Delete(const std::string& key, std::optional<BoxedValue> previous) {
  return std::make_shared<MetaStoreUpdate>(
      MetaStoreUpdate::Delete(BoxedKey(BoxedIndex::App, T(key)), BoxedValue(), std::move(previous)));
}

MetaStoreObservable::KeyFilter Accepts(std::vector<std::string> keys) {
  return [keys](const ConstTuple& key) {
    for (const std::string& wanted : keys) {
      if (ConstTuple::Compare(key, T(wanted), true) == 0) {
        return true;
      }
    }
    return false;
  };
}

// The plain keys of each transaction heard.
std::vector<std::vector<std::string>> Keys(const std::vector<Transaction>& heard) {
  std::vector<std::vector<std::string>> keys;
  for (const Transaction& transaction : heard) {
    keys.emplace_back();
    for (const auto& update : transaction) {
      keys.back().push_back(update->key.Get(0).TextAsString());
    }
  }
  return keys;
}

struct NotifierSystem {
  ActorSystem system{std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2)};
  ActorRef store = system.CreateActorOf(system.GetDispatcher(), "MetaStore", [] { return new StoreActor; });
  int observers = 0;

  ~NotifierSystem() { system.Stop(test_support::kDeadline); }

  ActorRef AddObserver() {
    return system.CreateActorOf(system.GetDispatcher(), "Observer" + std::to_string(++observers),
                                [] { return new ObserverActor; });
  }
  uint32_t Register(const ActorRef& observer, MetaStoreObservable::KeyFilter filter, uint8_t scope) {
    return CallExternal(0, store, &MetaStoreObservable::RegisterObserver, std::move(filter), observer,
                        static_cast<MetaStoreObservable::Scope>(scope));
  }
  void Notify(UpdateList allKeys, UpdateList cachedKeys) {
    CallExternal(0, store, &NotifyDriver::Notify, std::move(allKeys), std::move(cachedKeys));
  }
  std::pair<uint64_t, uint64_t> Counts() { return CallExternal(0, store, &NotifyDriver::Counts); }
  MetaStoreDeliveryStats Deliveries() { return CallExternal(0, store, &NotifyDriver::Deliveries); }
  std::vector<Transaction> Heard(const ActorRef& observer) {
    return CallExternal(0, observer, &ObserverProbe::Heard);
  }
};

}  // namespace

TEST(MetaStoreNotifier, IdsCountUpAndAreNotReused) {
  MetaStoreNotifier notifier;
  EXPECT_EQ(notifier.RegisterObserver(Accepts({}), nullptr, MetaStoreObservable::Scope::AllKeys), 1u);
  EXPECT_EQ(notifier.RegisterObserver(Accepts({}), nullptr, MetaStoreObservable::Scope::AllKeys), 2u);
  notifier.DeregisterObserver(1);
  EXPECT_EQ(notifier.RegisterObserver(Accepts({}), nullptr, MetaStoreObservable::Scope::CachedKeys), 3u);
  notifier.DeregisterObserver(3);
  notifier.DeregisterObserver(2);
}

TEST(MetaStoreNotifier, AnUnknownIdIsRefusedAndTheRegistrationsStay) {
  MetaStoreNotifier notifier;
  notifier.RegisterObserver(Accepts({}), nullptr, MetaStoreObservable::Scope::AllKeys);
  const Thrown thrown = ThrownBy<InvalidArgumentException>([&] { notifier.DeregisterObserver(7); });
  EXPECT_TRUE(thrown.wrapped);
  EXPECT_EQ(thrown.message, "Invalid registration id");
  EXPECT_EQ(thrown.extras, std::vector<std::string>{"7"});
  notifier.DeregisterObserver(1);
  EXPECT_EQ(ThrownBy<InvalidArgumentException>([&] { notifier.DeregisterObserver(1); }).message,
            "Invalid registration id");
}

TEST(MetaStoreNotifier, AllKeysObserversHearTheFirstListThroughTheirFilters) {
  NotifierSystem fixture;
  const ActorRef wantsA = fixture.AddObserver();
  const ActorRef wantsB = fixture.AddObserver();
  const ActorRef wantsNothing = fixture.AddObserver();
  const ActorRef cached = fixture.AddObserver();
  fixture.Register(wantsA, Accepts({"a", "c"}), 0);
  fixture.Register(wantsB, Accepts({"b"}), 0);
  fixture.Register(wantsNothing, Accepts({}), 0);
  fixture.Register(cached, Accepts({"a", "b", "c"}), 1);

  fixture.Notify({Put("a", "1"), Put("b", "2"), Delete("c", std::nullopt)}, {});

  const std::vector<Transaction> heardA = fixture.Heard(wantsA);
  EXPECT_EQ(Keys(heardA), (std::vector<std::vector<std::string>>{{"a", "c"}}));
  const std::vector<Transaction> heardB = fixture.Heard(wantsB);
  EXPECT_EQ(Keys(heardB), (std::vector<std::vector<std::string>>{{"b"}}));
  EXPECT_TRUE(fixture.Heard(wantsNothing).empty());
  EXPECT_TRUE(fixture.Heard(cached).empty());
  EXPECT_EQ(fixture.Counts(), (std::pair<uint64_t, uint64_t>(0, 2)));

  const MetaStoreRemoteUpdate& put = *heardA[0][0];
  EXPECT_EQ(put.operation, UpdateOperation::Put);
  EXPECT_EQ(put.key.ToString(), T("a").ToString());
  ASSERT_TRUE(put.value.has_value());
  EXPECT_EQ(put.value->ToString(), T("1").ToString());
  EXPECT_FALSE(put.previousValue.has_value());
  EXPECT_FALSE(put.previousState.has_value());
  const MetaStoreRemoteUpdate& deleted = *heardA[0][1];
  EXPECT_EQ(deleted.operation, UpdateOperation::Delete);
  EXPECT_FALSE(deleted.value.has_value());
}

TEST(MetaStoreNotifier, CachedKeysObserversHearTheSecondListWithPreviousValuesAndStates) {
  NotifierSystem fixture;
  const ActorRef all = fixture.AddObserver();
  const ActorRef cached = fixture.AddObserver();
  const ActorRef scopeTwo = fixture.AddObserver();
  fixture.Register(all, Accepts({"k", "m"}), 0);
  fixture.Register(cached, Accepts({"k", "m"}), 1);
  fixture.Register(scopeTwo, Accepts({"m"}), 2);  // every non-zero scope is CachedKeys

  BoxedValue withState(T("old"));
  withState.SetFourthElementByte(1);
  fixture.Notify({}, {Delete("k", withState), Delete("m", BoxedValue(T("plain")))});

  EXPECT_TRUE(fixture.Heard(all).empty());
  const std::vector<Transaction> heard = fixture.Heard(cached);
  ASSERT_EQ(Keys(heard), (std::vector<std::vector<std::string>>{{"k", "m"}}));
  const MetaStoreRemoteUpdate& k = *heard[0][0];
  EXPECT_EQ(k.operation, UpdateOperation::Delete);
  EXPECT_FALSE(k.value.has_value());
  ASSERT_TRUE(k.previousValue.has_value());
  EXPECT_EQ(k.previousValue->ToString(), T("old").ToString());
  EXPECT_EQ(k.previousState, std::optional<uint8_t>(1));
  const MetaStoreRemoteUpdate& m = *heard[0][1];
  ASSERT_TRUE(m.previousValue.has_value());
  EXPECT_EQ(m.previousValue->ToString(), T("plain").ToString());
  EXPECT_FALSE(m.previousState.has_value());
  EXPECT_EQ(Keys(fixture.Heard(scopeTwo)), (std::vector<std::vector<std::string>>{{"m"}}));
  EXPECT_EQ(fixture.Counts(), (std::pair<uint64_t, uint64_t>(2, 0)));
}

TEST(MetaStoreNotifier, ObserversShareOneCopyOfEachUpdateAndCountsAddUp) {
  NotifierSystem fixture;
  const ActorRef first = fixture.AddObserver();
  const ActorRef second = fixture.AddObserver();
  const ActorRef cached = fixture.AddObserver();
  fixture.Register(first, Accepts({"a"}), 0);
  fixture.Register(second, Accepts({"a"}), 0);
  fixture.Register(cached, Accepts({"a"}), 1);
  fixture.Notify({Put("a", "1")}, {Put("a", "1")});
  fixture.Notify({Put("a", "2")}, {});
  fixture.Notify({Put("z", "3")}, {Put("z", "3")});  // no filter keeps it: no message, no count

  const std::vector<Transaction> heardFirst = fixture.Heard(first);
  const std::vector<Transaction> heardSecond = fixture.Heard(second);
  ASSERT_EQ(heardFirst.size(), 2u);
  ASSERT_EQ(heardSecond.size(), 2u);
  EXPECT_EQ(heardFirst[0][0].get(), heardSecond[0][0].get());
  EXPECT_EQ(heardFirst[1][0]->value->ToString(), T("2").ToString());
  const std::vector<Transaction> heardCached = fixture.Heard(cached);
  ASSERT_EQ(heardCached.size(), 1u);
  EXPECT_NE(heardCached[0][0].get(), heardFirst[0][0].get());  // the second list is its own copy
  EXPECT_EQ(fixture.Counts(), (std::pair<uint64_t, uint64_t>(1, 4)));
}

// The first observer counts the shared tuples' elements on its thread after
// the store's thread has run the later observers' filters over them, which
// count them too: a count cached in the shared tuple by whichever counts
// first would be written on one thread and read on the other with nothing
// between them (ThreadSanitizer tells).
TEST(MetaStoreNotifier, ObserversCountTheSharedTuplesThatLaterFiltersCountToo) {
  constexpr int kFiltered = 8;
  constexpr int kUpdates = 50;
  CountRace race;
  NotifierSystem fixture;
  const ActorRef counting = fixture.system.CreateActorOf(fixture.system.GetDispatcher(), "Counting", [&] {
    return new CountingObserverActor(race, kFiltered * kUpdates);
  });
  fixture.Register(
      counting, [](const ConstTuple&) { return true; }, 0);
  std::vector<ActorRef> filtered;
  for (int i = 0; i < kFiltered; ++i) {
    filtered.push_back(fixture.AddObserver());
    fixture.Register(
        filtered.back(),
        [&race](const ConstTuple& key) {
          const auto deadline = std::chrono::steady_clock::now() + test_support::kDeadline;
          while (!race.observerStarted.load(std::memory_order_relaxed) &&
                 std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
          }
          const bool wanted = key.Size() == 1;
          race.filtersRun.fetch_add(1, std::memory_order_relaxed);
          return wanted;
        },
        0);
  }
  UpdateList updates;
  for (int i = 0; i < kUpdates; ++i) {
    updates.push_back(Put("k" + std::to_string(i), "v"));
  }
  fixture.Notify(updates, {});

  const std::vector<Transaction> heard = fixture.Heard(counting);
  ASSERT_EQ(heard.size(), 1u);
  ASSERT_EQ(heard[0].size(), static_cast<size_t>(kUpdates));
  for (const ActorRef& observer : filtered) {
    const std::vector<Transaction> heardHere = fixture.Heard(observer);
    ASSERT_EQ(heardHere.size(), 1u);
    EXPECT_EQ(heardHere[0], heard[0]);  // the same shared updates, each kept
  }
  for (const auto& update : heard[0]) {
    EXPECT_EQ(update->key.Size(), 1u);
    EXPECT_EQ(update->value->Size(), 1u);
  }
}

TEST(MetaStoreNotifier, DeregisteredAndStoppedObserversDoNotDisturbTheOthers) {
  NotifierSystem fixture;
  const ActorRef gone = fixture.AddObserver();
  const ActorRef left = fixture.AddObserver();
  const ActorRef stays = fixture.AddObserver();
  fixture.Register(gone, Accepts({"a"}), 0);
  const uint32_t leftId = fixture.Register(left, Accepts({"a"}), 0);
  fixture.Register(stays, Accepts({"a"}), 0);
  CallExternal(0, fixture.store, &MetaStoreObservable::DeregisterObserver, leftId);
  fixture.system.StopActor(gone, test_support::kDeadline);

  fixture.Notify({Put("a", "1")}, {});
  EXPECT_EQ(Keys(fixture.Heard(stays)), (std::vector<std::vector<std::string>>{{"a"}}));
  EXPECT_TRUE(fixture.Heard(left).empty());
  // The message to the stopped observer was sent; its failure stays there.
  EXPECT_EQ(fixture.Counts(), (std::pair<uint64_t, uint64_t>(0, 2)));
}

TEST(MetaStoreNotifier, AFailingFilterStopsTheNotificationAtItsObserver) {
  NotifierSystem fixture;
  const ActorRef before = fixture.AddObserver();
  const ActorRef failing = fixture.AddObserver();
  const ActorRef after = fixture.AddObserver();
  fixture.Register(before, Accepts({"a"}), 0);
  fixture.Register(
      failing, [](const ConstTuple&) -> bool { throw std::runtime_error("filter failed"); }, 0);
  fixture.Register(after, Accepts({"a"}), 0);
  EXPECT_THROW(fixture.Notify({Put("a", "1")}, {}), std::runtime_error);
  EXPECT_EQ(fixture.Heard(before).size(), 1u);
  EXPECT_TRUE(fixture.Heard(after).empty());
  EXPECT_EQ(fixture.Counts(), (std::pair<uint64_t, uint64_t>(0, 1)));
}

TEST(MetaStoreNotifier, NotifyingOutsideAResumableActorFailsAtTheFirstObserverWithSomethingToHear) {
  NotifierSystem fixture;
  const ActorRef observer = fixture.AddObserver();
  MetaStoreNotifier notifier;
  notifier.RegisterObserver(Accepts({"a"}), observer, MetaStoreObservable::Scope::AllKeys);
  notifier.NotifyRemoteUpdates({Put("z", "1")}, {});  // nothing to send, nothing fails
  const Thrown thrown = ThrownBy<InternalErrorException>([&] { notifier.NotifyRemoteUpdates({Put("a", "1")}, {}); });
  EXPECT_EQ(thrown.message, "Async/Await call outside the context of a resumable actor.");
  EXPECT_EQ(notifier.GetNotificationCounts(), (std::pair<uint64_t, uint64_t>(0, 0)));
  EXPECT_TRUE(fixture.Heard(observer).empty());
}

TEST(MetaStoreNotifier, AnObserverThatHoldsItsAnswersIsSentNoMoreAndTheStoreWaitsForTheRest) {
  constexpr int kTransactions = 10;
  NotifierSystem fixture;
  const ActorRef held =
      fixture.system.CreateActorOf(fixture.system.GetDispatcher(), "Held", [] { return new HoldingObserverActor; });
  const ActorRef other = fixture.AddObserver();
  const uint32_t otherId = fixture.Register(
      other, [](const ConstTuple&) { return true; }, 0);
  const uint32_t heldId = fixture.Register(
      held, [](const ConstTuple& key) { return key.Get(0).TextAsString().starts_with('k'); }, 0);
  const auto meant = [&](uint32_t id) {
    return CallExternal(0, fixture.store, &MetaStoreObservable::GetObserverProgress, id)->meant.load();
  };
  // A message the filter keeps nothing of is meant for nobody.
  fixture.Notify({Put("x", "v")}, {});
  EXPECT_EQ(meant(heldId), 0u);
  EXPECT_EQ(meant(otherId), 1u);
  for (int n = 0; n < kTransactions; ++n) {
    fixture.Notify({Put("k" + std::to_string(n), "v"), Put("x" + std::to_string(n), "v")}, {});
    // The answering observer has heard this one, so its answer waits in the
    // store's mailbox before the next notification does: a test faster than
    // that observer would see it held back too.
    EXPECT_EQ(fixture.Heard(other).size(), static_cast<size_t>(n + 2));
  }
  // Those waiting behind the unanswered ones count too: the observer has
  // yet to take them.
  EXPECT_EQ(meant(heldId), static_cast<uint64_t>(kTransactions));
  EXPECT_EQ(meant(otherId), static_cast<uint64_t>(kTransactions + 1));
  EXPECT_EQ(CallExternal(0, fixture.store, &MetaStoreObservable::GetObserverProgress, 99u), nullptr);
  // The held observer has its first few; the rest wait at the store. The
  // observer that answers is not held up by it.
  EXPECT_EQ(fixture.Heard(held).size(), MetaStoreNotifier::kMaxUnanswered);
  EXPECT_EQ(fixture.Heard(other).size(), static_cast<size_t>(kTransactions + 1));
  MetaStoreDeliveryStats stats = fixture.Deliveries();
  const uint64_t waiting = kTransactions - MetaStoreNotifier::kMaxUnanswered;
  EXPECT_EQ(stats.waitingUpdates, waiting);
  EXPECT_EQ(stats.waitingHighWater, waiting);
  EXPECT_EQ(fixture.Counts(), (std::pair<uint64_t, uint64_t>(0, 2 * kTransactions + 1)));

  // The store's wait parks (the question after it is answered meanwhile)
  // and ends once the observer has taken the rest.
  std::future<MetaStoreDeliveryStats> delivered = MakeExternalCall(0, fixture.store, &NotifyDriver::AwaitDelivered);
  stats = fixture.Deliveries();
  EXPECT_EQ(stats.heldBack, 1u);
  EXPECT_EQ(stats.waitingUpdates, waiting);
  CallExternal(0, held, &ObserverGate::Open);
  stats = delivered.get();
  EXPECT_EQ(stats.waitingUpdates, 0u);
  EXPECT_EQ(stats.heldBack, 1u);
  // In order, none lost.
  const std::vector<std::vector<std::string>> keys = Keys(fixture.Heard(held));
  ASSERT_EQ(keys.size(), static_cast<size_t>(kTransactions));
  for (int n = 0; n < kTransactions; ++n) {
    EXPECT_EQ(keys[n], (std::vector<std::string>{"k" + std::to_string(n)}));
  }
  EXPECT_EQ(meant(heldId), static_cast<uint64_t>(kTransactions));
}

TEST(MetaStoreNotifier, ADeregisteredObserversWaitingMessagesAreDroppedAndReleaseTheWait) {
  NotifierSystem fixture;
  const ActorRef held =
      fixture.system.CreateActorOf(fixture.system.GetDispatcher(), "Held", [] { return new HoldingObserverActor; });
  const uint32_t id = fixture.Register(
      held, [](const ConstTuple&) { return true; }, 0);
  for (int n = 0; n < 6; ++n) {
    fixture.Notify({Put("k" + std::to_string(n), "v")}, {});
  }
  EXPECT_EQ(fixture.Deliveries().waitingUpdates, 2u);
  std::future<MetaStoreDeliveryStats> delivered = MakeExternalCall(0, fixture.store, &NotifyDriver::AwaitDelivered);
  EXPECT_EQ(fixture.Deliveries().heldBack, 1u);
  const std::shared_ptr<const MetaStoreObserverProgress> progress =
      CallExternal(0, fixture.store, &MetaStoreObservable::GetObserverProgress, id);
  EXPECT_EQ(progress->meant.load(), 6u);
  CallExternal(0, fixture.store, &MetaStoreObservable::DeregisterObserver, id);
  EXPECT_EQ(delivered.get().waitingUpdates, 0u);
  // The dropped ones will never reach it: nothing waits for them.
  EXPECT_EQ(progress->meant.load(), static_cast<uint64_t>(MetaStoreNotifier::kMaxUnanswered));
  CallExternal(0, held, &ObserverGate::Open);
  EXPECT_EQ(fixture.Heard(held).size(), MetaStoreNotifier::kMaxUnanswered);
}

// An observer that works through a long backlog answers slowly on a loaded
// machine, but steadily: the store's wait goes on past its bound as long as
// each bound saw an answer let a waiting message go, and ends once the last
// one is taken. The observer here lets one message through at a time, each
// only once the store's wait has gone past another bound.
TEST(MetaStoreNotifier, AWaitForAnObserverThatKeepsAnsweringGoesOnPastItsBound) {
  NotifierSystem fixture;
  const ActorRef store = fixture.system.CreateActorOf(fixture.system.GetDispatcher(), "SteppedStore",
                                                      [] { return new StoreActor(std::chrono::milliseconds(200)); });
  const ActorRef held =
      fixture.system.CreateActorOf(fixture.system.GetDispatcher(), "Held", [] { return new HoldingObserverActor; });
  CallExternal(0, store, &MetaStoreObservable::RegisterObserver,
               MetaStoreObservable::KeyFilter([](const ConstTuple&) { return true; }), held,
               MetaStoreObservable::Scope::AllKeys);
  constexpr int kWaiting = 3;
  for (int n = 0; n < static_cast<int>(MetaStoreNotifier::kMaxUnanswered) + kWaiting; ++n) {
    CallExternal(0, store, &NotifyDriver::Notify, UpdateList{Put("k" + std::to_string(n), "v")}, UpdateList{});
  }
  // Whatever the wait did, the held calls end before the system stops.
  const ScopedAction opened([&] { CallExternal(0, held, &ObserverGate::Open); });
  std::future<MetaStoreDeliveryStats> delivered = MakeExternalCall(0, store, &NotifyDriver::AwaitDelivered);
  const auto deliveries = [&] { return CallExternal(0, store, &NotifyDriver::Deliveries); };
  for (uint64_t step = 1; step <= kWaiting; ++step) {
    SCOPED_TRACE(step);
    // The wait has parked once more since the last message went: the bound
    // passed with an answer in it, or the wait began.
    ASSERT_TRUE(test_support::PollFor([&] {
      return deliveries().heldBack >= step ||
             delivered.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    ASSERT_NE(delivered.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "the wait ended while the observer kept answering";
    EXPECT_EQ(deliveries().waitingUpdates, static_cast<uint64_t>(kWaiting) - (step - 1));
    CallExternal(0, held, &ObserverGate::LetOneThrough);
  }
  EXPECT_EQ(test_support::FinishCall(
                std::move(delivered), "The store's wait", "an observer that keeps answering",
                [&] {
                  CallExternal(0, held, &ObserverGate::Open);
                  return true;
                },
                __FILE__, __LINE__)
                .waitingUpdates,
            0u);
  CallExternal(0, held, &ObserverGate::Open);
  EXPECT_EQ(fixture.Heard(held).size(), MetaStoreNotifier::kMaxUnanswered + kWaiting);
}

// An observer that never answers must not hold the store's wait, and with
// it the synchronisation cycle and every caller waiting for that, for good.
TEST(MetaStoreNotifier, AWaitForAnObserverThatNeverAnswersEndsAtItsBoundAndNamesTheObserver) {
  NotifierSystem fixture;
  const ActorRef store = fixture.system.CreateActorOf(fixture.system.GetDispatcher(), "BoundedStore",
                                                      [] { return new StoreActor(std::chrono::milliseconds(200)); });
  const ActorRef other = fixture.AddObserver();
  const ActorRef held =
      fixture.system.CreateActorOf(fixture.system.GetDispatcher(), "Held", [] { return new HoldingObserverActor; });
  for (const ActorRef& observer : {other, held}) {
    CallExternal(0, store, &MetaStoreObservable::RegisterObserver,
                 MetaStoreObservable::KeyFilter([](const ConstTuple&) { return true; }), observer,
                 MetaStoreObservable::Scope::AllKeys);
  }
  constexpr int kTransactions = 6;
  for (int n = 0; n < kTransactions; ++n) {
    CallExternal(0, store, &NotifyDriver::Notify, UpdateList{Put("k" + std::to_string(n), "v")}, UpdateList{});
  }
  LogCapture log("MetaStore.Notifier");
  const auto open = [&] {
    CallExternal(0, held, &ObserverGate::Open);
    return true;
  };
  const Thrown thrown = ThrownBy<TimeoutException>([&] {
    test_support::FinishCall(MakeExternalCall(0, store, &NotifyDriver::AwaitDelivered), "The store's wait",
                             "an observer that never answers", open, __FILE__, __LINE__);
  });
  EXPECT_EQ(thrown.message, "Remote updates were not handed to their observers within 200 ms: Held");
  EXPECT_EQ(log.Count(4,
                      "Observer Held (registration 2) has not answered 4 messages for 200 ms; 2 remote "
                      "updates wait for it"),
            1)
      << log.Joined();
  EXPECT_EQ(log.Lines().size(), 1u) << "the observer that answers held nothing: " << log.Joined();

  // Nothing was lost: once the observer answers, the rest goes to it.
  open();
  EXPECT_TRUE(
      test_support::PollFor([&] { return CallExternal(0, store, &NotifyDriver::Deliveries).waitingUpdates == 0; }));
  EXPECT_EQ(fixture.Heard(held).size(), static_cast<size_t>(kTransactions));
  EXPECT_EQ(CallExternal(0, store, &NotifyDriver::AwaitDelivered).waitingUpdates, 0u);
}
